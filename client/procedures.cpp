// The remote procedures, one call at a time: each builds its
// request, exchanges it and hands out what the reply holds.
#include <cstdlib>
#include <cstring>
#include <new>

#include "client_handle.h"
#include "procedure_calls.h"

using varstore::client::MessageList;
using varstore::client::Outcome;
using varstore::client::Procedure;

namespace {

// Sends the call and reads its reply.  Nothing may cross the C interface
// as an exception, so an exhausted heap becomes a result code.
template <typename Build>
int run(varc_client *client, Procedure procedure, Outcome &outcome, Build build) {
  // A NULL client is refused before a request is built, so the builders run only for a call that
  // has somewhere to go.
  if (client == nullptr) return VAR_ERR_PARAM;
  try {
    MessageList request;
    const int rc = build(request);
    // An argument the builder refuses ends the call here: nothing is sent, and outcome still holds
    // VARC_ERR_NOT_RUN and no values.
    if (rc != VAR_OK) return rc;
    return varstore::client::run_call(client, procedure, request, outcome);
  } catch (const std::bad_alloc &) {
    return VARC_ERR_SYSTEM;
  }
}

// No buffer size is passed in, so buf must have room for the whole text and its NUL: a value of 11
// bytes writes 12.
void copy_text(const Outcome &outcome, char *buf) {
  std::memcpy(buf, outcome.text.c_str(), outcome.text.size() + 1);
}

}  // namespace

extern "C" {

VARC_API int varc_create_var(varc_client *client, const var_info *info, int32_t *id) {
  // Checked before the request goes out; otherwise the server could create a variable whose id the
  // caller has no place to receive.
  if (id == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kCreateVar, outcome,
                     [&](MessageList &c) { return create_var_call(info, c); });
  // On a failure *id keeps whatever the caller had in it.
  if (rc == VAR_OK) *id = outcome.number;
  return rc;
}

VARC_API int varc_update_var(varc_client *client, const var_info *info) {
  Outcome outcome;
  return run(client, Procedure::kUpdateVar, outcome,
             [&](MessageList &c) { return update_var_call(info, c); });
}

VARC_API int varc_get_var_info(varc_client *client, int32_t id, var_info *info) {
  if (info == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kGetVarInfo, outcome,
                     [&](MessageList &c) { return get_var_info_call(id, c); });
  // front() needs a record to be there; VAR_OK for this procedure stands for exactly one.
  if (rc == VAR_OK) {
    *info = outcome.records.front();
    // The id asked for replaces whatever the copied record holds in that field.
    info->id = id;
  }
  return rc;
}

VARC_API int varc_get_var_list(varc_client *client, var_info **list, int32_t *count) {
  if (list == nullptr || count == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kGetVarList, outcome,
                     [&](MessageList &c) { return get_var_list_call(c); });
  if (rc != VAR_OK) return rc;
  // An empty list is a success with a NULL pointer and a count of 0, so NULL here does not mean
  // the heap ran out.
  var_info *records = nullptr;
  if (!outcome.records.empty()) {
    // The block comes from malloc because varc_free_list hands it to free. The records are copied
    // as raw bytes, so var_info must stay trivially copyable.
    records = static_cast<var_info *>(std::malloc(outcome.records.size() * sizeof(var_info)));
    if (records == nullptr) return VARC_ERR_SYSTEM;
    std::memcpy(records, outcome.records.data(), outcome.records.size() * sizeof(var_info));
  }
  *list = records;
  *count = static_cast<int32_t>(outcome.records.size());
  return VAR_OK;
}

// The list is one block without separate parts, so one free releases it. NULL, as given for an
// empty list, is accepted.
VARC_API void varc_free_list(var_info *list) {
  std::free(list);
}

VARC_API int varc_get_status(varc_client *client, varc_status_item **items, int32_t *count) {
  if (items == nullptr || count == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kGetStatus, outcome,
                     [&](MessageList &c) { return get_status_call(c); });
  if (rc != VAR_OK) return rc;
  // Keys and values alternate, so 6 texts make 3 items; the division would leave out a last key
  // without a value.
  const std::size_t n = outcome.texts.size() / 2;
  varc_status_item *out = nullptr;
  if (n > 0) {
    out = static_cast<varc_status_item *>(std::calloc(n, sizeof(varc_status_item)));
    if (out == nullptr) return VARC_ERR_SYSTEM;
    // Item i takes texts 2i and 2i + 1: item 1 gets its key from texts[2] and its value from
    // texts[3].
    for (std::size_t i = 0; i < n; ++i) {
      // Texts of at most 255 bytes, as the reply reader checked.
      std::memcpy(out[i].key, outcome.texts[2 * i].c_str(), outcome.texts[2 * i].size() + 1);
      std::memcpy(out[i].value, outcome.texts[2 * i + 1].c_str(),
                  outcome.texts[2 * i + 1].size() + 1);
    }
  }
  *items = out;
  *count = static_cast<int32_t>(n);
  return VAR_OK;
}

// Releases the array of varc_get_status, which calloc made as one block; NULL does nothing.
VARC_API void varc_free_status(varc_status_item *items) {
  std::free(items);
}

VARC_API int varc_get_var_id(varc_client *client, const char *name, int32_t *id) {
  if (id == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kGetVarId, outcome,
                     [&](MessageList &c) { return get_var_id_call(name, c); });
  // VAR_OK may come with an id of 0, so a caller has to look at *id as well as at the result.
  if (rc == VAR_OK) *id = outcome.number;
  return rc;
}

// Name and value are not checked here: the builder refuses NULL or a text too long, and run hands
// its code back.
VARC_API int varc_set_var(varc_client *client, const char *name, const char *value) {
  Outcome outcome;
  return run(client, Procedure::kSetVar, outcome,
             [&](MessageList &c) { return set_var_call(name, value, c); });
}

VARC_API int varc_get_var(varc_client *client, const char *name, char *buf) {
  if (buf == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kGetVar, outcome,
                     [&](MessageList &c) { return get_var_call(name, c); });
  // buf is written only on success, so after a failure it holds what it held before.
  if (rc == VAR_OK) copy_text(outcome, buf);
  return rc;
}

VARC_API int varc_wait_int_var(varc_client *client, const char *name, int32_t expected) {
  Outcome outcome;
  return run(client, Procedure::kWaitIntVar, outcome,
             [&](MessageList &c) { return wait_int_var_call(name, expected, c); });
}

VARC_API int varc_setd_var(varc_client *client, int32_t id, const char *value) {
  Outcome outcome;
  return run(client, Procedure::kSetdVar, outcome,
             [&](MessageList &c) { return setd_var_call(id, value, c); });
}

VARC_API int varc_getd_var(varc_client *client, int32_t id, char *buf) {
  if (buf == nullptr) return VAR_ERR_PARAM;
  Outcome outcome;
  const int rc = run(client, Procedure::kGetdVar, outcome,
                     [&](MessageList &c) { return getd_var_call(id, c); });
  if (rc == VAR_OK) copy_text(outcome, buf);
  return rc;
}

// The result code is the whole answer of this call; outcome is filled by the reply reader and then
// dropped.
VARC_API int varc_waitd_int_var(varc_client *client, int32_t id, int32_t expected) {
  Outcome outcome;
  return run(client, Procedure::kWaitdIntVar, outcome,
             [&](MessageList &c) { return waitd_int_var_call(id, expected, c); });
}

}  // extern "C"
