// Batches: calls queued with their requests built at once, sent together
// on the client's connection, and their replies read into outcomes.
#include <new>
#include <vector>

#include "client_handle.h"
#include "procedure_calls.h"

using varstore::client::MessageList;
using varstore::client::Outcome;
using varstore::client::Procedure;

// Collects calls in a batch, sends them in one exchange and keeps an outcome for each. The
// varc_batch_* queueing functions all go through queue(), which adds an entry and has a builder
// write its request into the shared list; the entry's position is the index handed to the caller.
// varc_run_batch sends the list through run(), which fills the outcomes, and the getters then look
// them up by that index. Entries and requests must stay in the same relative order, since replies
// are matched to entries by counting alone.
struct varc_batch {
  struct Entry {
    Procedure procedure;
    int refused = VAR_OK;  // VAR_ERR_PARAM: the arguments cannot travel; never sent
    std::int32_t id = 0;   // get_var_info: the id asked for
    Outcome outcome;
  };
  std::vector<Entry> entries;
  // The requests of the entries that travel, in their order: one buffer for
  // the whole batch.
  MessageList requests;
  MessageList replies;
};

namespace {

// Queues a call; a builder that refuses the arguments still takes a place.
template <typename Build>
int queue(varc_batch *batch, Procedure procedure, Build build, std::int32_t id = 0) {
  if (batch == nullptr) return VAR_ERR_PARAM;
  try {
    batch->entries.push_back(varc_batch::Entry{procedure, VAR_OK, id, Outcome{}});
    varc_batch::Entry &entry = batch->entries.back();
    // A refusal is stored, not returned: the caller still gets an index and sees the code through
    // varc_batch_result once the batch has run. A builder that refuses must leave no request
    // behind, or every later reply would be paired with the wrong entry.
    entry.refused = build(batch->requests);
    return static_cast<int>(batch->entries.size() - 1);
  } catch (const std::bad_alloc &) {
    // Nothing of the call stays: neither its place nor half its request.
    batch->requests.drop_open();
    batch->entries.pop_back();
    return VARC_ERR_SYSTEM;
  }
}

// Gives null for a null batch, a negative index or one past the end; the getters turn that into
// VAR_ERR_PARAM or a null pointer.
const varc_batch::Entry *entry_at(const varc_batch *batch, int index) {
  if (batch == nullptr || index < 0 || static_cast<std::size_t>(index) >= batch->entries.size()) {
    return nullptr;
  }
  return &batch->entries[static_cast<std::size_t>(index)];
}

// Sends the calls that can travel and reads their replies; returns the
// failure that stopped the exchange, or VAR_OK.
int run(varc_client *client, varc_batch *batch, std::size_t window) {
  MessageList &replies = batch->replies;
  replies.clear();
  // With nothing to send, because the batch is empty or every call was refused, the connection is
  // not touched and the run counts as VAR_OK.
  const int rc = batch->requests.empty()
                     ? VAR_OK
                     : client->connection->call_many(batch->requests, window, replies);
  bool malformed = false;
  std::size_t sent = 0;  // requests passed, and so replies
  for (varc_batch::Entry &e : batch->entries) {
    Outcome &outcome = e.outcome;
    if (e.refused != VAR_OK) {
      outcome = Outcome{};
      outcome.code = e.refused;
      continue;
    }
    // Refused entries do not advance this counter. With entries 0, 1, 2 and entry 1 refused, two
    // requests go out: reply 0 belongs to entry 0 and reply 1 to entry 2.
    const std::size_t i = sent++;
    // The exchange stopped before this reply came, so the entry takes the exchange's code. Entries
    // whose replies did arrive keep their own results.
    if (i >= replies.size()) {
      outcome = Outcome{};
      outcome.code = rc;
      continue;
    }
    if (read_reply(e.procedure, replies.at(i), outcome) == VARC_ERR_PROTOCOL && !malformed &&
        rc == VAR_OK) {
      // Only the first malformed reply is reported, and only if the exchange itself succeeded. The
      // run still returns VAR_OK then, so callers have to check each entry's result.
      malformed = true;
      varstore::client::malformed(client, e.procedure);
    }
  }
  return rc;
}

}  // namespace

extern "C" {

VARC_API varc_batch *varc_batch_new(void) {
  // Gives null when memory runs out; the other batch functions accept a null batch.
  return new (std::nothrow) varc_batch();
}

VARC_API void varc_batch_free(varc_batch *batch) {
  delete batch;
}

VARC_API void varc_batch_clear(varc_batch *batch) {
  if (batch == nullptr) return;
  // Entries and requests go together to keep them matched. Indexes start again at 0, so earlier
  // ones no longer apply.
  batch->entries.clear();
  batch->requests.clear();
  batch->replies.clear();
}

VARC_API int varc_batch_size(const varc_batch *batch) {
  // Refused calls count too, as each holds an index.
  return batch != nullptr ? static_cast<int>(batch->entries.size()) : 0;
}

using varstore::client::Procedure;

VARC_API int varc_batch_create_var(varc_batch *batch, const var_info *info) {
  return queue(batch, Procedure::kCreateVar,
               [&](MessageList &c) { return create_var_call(info, c); });
}

VARC_API int varc_batch_update_var(varc_batch *batch, const var_info *info) {
  return queue(batch, Procedure::kUpdateVar,
               [&](MessageList &c) { return update_var_call(info, c); });
}

VARC_API int varc_batch_get_var_info(varc_batch *batch, int32_t id) {
  // The id is passed twice: to the builder for the request, and to the entry so that
  // varc_batch_info can put it into the result.
  return queue(
      batch, Procedure::kGetVarInfo, [&](MessageList &c) { return get_var_info_call(id, c); }, id);
}

VARC_API int varc_batch_get_var_list(varc_batch *batch) {
  return queue(batch, Procedure::kGetVarList, [&](MessageList &c) { return get_var_list_call(c); });
}

VARC_API int varc_batch_get_var_id(varc_batch *batch, const char *name) {
  return queue(batch, Procedure::kGetVarId,
               [&](MessageList &c) { return get_var_id_call(name, c); });
}

VARC_API int varc_batch_set_var(varc_batch *batch, const char *name, const char *value) {
  return queue(batch, Procedure::kSetVar,
               [&](MessageList &c) { return set_var_call(name, value, c); });
}

VARC_API int varc_batch_get_var(varc_batch *batch, const char *name) {
  return queue(batch, Procedure::kGetVar, [&](MessageList &c) { return get_var_call(name, c); });
}

VARC_API int varc_batch_wait_int_var(varc_batch *batch, const char *name, int32_t expected) {
  return queue(batch, Procedure::kWaitIntVar,
               [&](MessageList &c) { return wait_int_var_call(name, expected, c); });
}

VARC_API int varc_batch_setd_var(varc_batch *batch, int32_t id, const char *value) {
  return queue(batch, Procedure::kSetdVar,
               [&](MessageList &c) { return setd_var_call(id, value, c); });
}

VARC_API int varc_batch_getd_var(varc_batch *batch, int32_t id) {
  return queue(batch, Procedure::kGetdVar, [&](MessageList &c) { return getd_var_call(id, c); });
}

VARC_API int varc_batch_waitd_int_var(varc_batch *batch, int32_t id, int32_t expected) {
  return queue(batch, Procedure::kWaitdIntVar,
               [&](MessageList &c) { return waitd_int_var_call(id, expected, c); });
}

VARC_API int varc_run_batch(varc_client *client, varc_batch *batch, int window) {
  if (client == nullptr || batch == nullptr || window < 0 || window > VARC_MAX_WINDOW) {
    return VAR_ERR_PARAM;
  }
  try {
    // A window of 0 selects VARC_DEFAULT_WINDOW.
    return run(client, batch, static_cast<std::size_t>(window > 0 ? window : VARC_DEFAULT_WINDOW));
  } catch (const std::bad_alloc &) {
    // Every outcome is overwritten, even those already read and those of refused calls, so no
    // result of a half-finished run remains. The exception is caught here so that it does not
    // cross the C interface.
    for (varc_batch::Entry &e : batch->entries) {
      e.outcome = Outcome{};
      e.outcome.code = VARC_ERR_SYSTEM;
    }
    return client->connection->fail(VARC_ERR_SYSTEM, "out of memory");
  }
}

VARC_API int varc_batch_result(const varc_batch *batch, int index) {
  const varc_batch::Entry *e = entry_at(batch, index);
  return e != nullptr ? e->outcome.code : VAR_ERR_PARAM;
}

VARC_API int varc_batch_id(const varc_batch *batch, int index, int32_t *id) {
  const varc_batch::Entry *e = entry_at(batch, index);
  if (e == nullptr || id == nullptr) return VAR_ERR_PARAM;
  const Procedure p = e->procedure;
  // VAR_ERR_PARAM can mean a wrong index, a call of another kind or a call whose arguments were
  // refused.
  if (p != Procedure::kCreateVar && p != Procedure::kGetVarId) return VAR_ERR_PARAM;
  // The caller's id is left unchanged unless the call succeeded.
  if (e->outcome.code == VAR_OK) *id = e->outcome.number;
  return e->outcome.code;
}

VARC_API const char *varc_batch_value(const varc_batch *batch, int index) {
  const varc_batch::Entry *e = entry_at(batch, index);
  if (e == nullptr || e->outcome.code != VAR_OK) return nullptr;
  const Procedure p = e->procedure;
  // The text belongs to the entry. Queueing another call can move the entries, and a new run, a
  // clear or a free replaces or destroys them, so callers should copy the text first.
  return p == Procedure::kGetVar || p == Procedure::kGetdVar ? e->outcome.text.c_str() : nullptr;
}

VARC_API int varc_batch_info(const varc_batch *batch, int index, var_info *info) {
  const varc_batch::Entry *e = entry_at(batch, index);
  if (e == nullptr || info == nullptr || e->procedure != Procedure::kGetVarInfo) {
    return VAR_ERR_PARAM;
  }
  if (e->outcome.code == VAR_OK) {
    *info = e->outcome.records.front();
    // The id comes from the request, replacing whatever the record read from the reply holds.
    info->id = e->id;
  }
  return e->outcome.code;
}

VARC_API int varc_batch_list(const varc_batch *batch, int index, const var_info **list,
                             int32_t *count) {
  const varc_batch::Entry *e = entry_at(batch, index);
  if (e == nullptr || list == nullptr || count == nullptr ||
      e->procedure != Procedure::kGetVarList) {
    return VAR_ERR_PARAM;
  }
  // The list stays owned by the batch and must not be used after the next run, clear or free. An
  // empty list gives a null pointer and a count of 0; on failure neither output is written.
  if (e->outcome.code == VAR_OK) {
    *list = e->outcome.records.empty() ? nullptr : e->outcome.records.data();
    *count = static_cast<int32_t>(e->outcome.records.size());
  }
  return e->outcome.code;
}

}  // extern "C"
