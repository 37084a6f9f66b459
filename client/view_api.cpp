// The C entries of the shared view (varstore/client.h) over ViewReader.
#include <cstring>
#include <memory>
#include <new>

#include "client_handle.h"
#include "common/endpoint_rule.h"
#include "common/value_text.h"
#include "endpoint_choice.h"
#include "folder_guard.h"
#include "platform/text.h"
#include "view_reader.h"

namespace {

using varstore::client::SlotCopy;

// number holds the bits of the real, so they are copied, not converted. Call this for
// VAR_TYPE_DOUBLE slots only.
double real_of(const SlotCopy &copy) {
  double value;
  std::memcpy(&value, &copy.number, sizeof value);
  return value;
}

// The value as the library's getters give it.
int32_t int_of(const SlotCopy &copy) {
  // A type that is neither int nor real gives 0 and no error; varc_view_get() hands out the type
  // to tell that from a stored 0.
  if (copy.type == VAR_TYPE_INT) return static_cast<int32_t>(copy.number);
  if (copy.type == VAR_TYPE_DOUBLE) return varstore::common::real_to_int(real_of(copy));
  return 0;
}
double double_of(const SlotCopy &copy) {
  // Going through int32_t keeps the sign: low bits 0xFFFFFFFF become -1.0, not 4294967295.0.
  if (copy.type == VAR_TYPE_INT) return static_cast<double>(static_cast<int32_t>(copy.number));
  if (copy.type == VAR_TYPE_DOUBLE) return real_of(copy);
  return 0.0;
}
// buf must have room for VAR_TEXT_SIZE bytes whatever the type. The last branch copies that many
// even for a short text, and relies on the slot having been read with its text.
void text_of(const SlotCopy &copy, char *buf) {
  if (copy.type == VAR_TYPE_INT) {
    varstore::platform::format_int(buf, VAR_TEXT_SIZE, static_cast<int32_t>(copy.number));
  } else if (copy.type == VAR_TYPE_DOUBLE) {
    varstore::platform::format_real(buf, VAR_TEXT_SIZE, real_of(copy));
  } else {
    std::memcpy(buf, copy.text, VAR_TEXT_SIZE);
  }
}

// A get of one number: the value as `convert` makes it from the slot.
template <typename T>
int read_number(varc_view *view, varc_view_var *var, T *value, uint64_t *version,
                T (*convert)(const SlotCopy &)) try {
  if (view == nullptr || var == nullptr || value == nullptr) return VAR_ERR_PARAM;
  SlotCopy copy;
  // The text is left out of this copy, so convert may use just the type and the number.
  const int rc = view->reader.read(var, &copy, false);
  if (rc != VAR_OK) return rc;
  *value = convert(copy);
  if (version != nullptr) *version = copy.version;
  return VAR_OK;
} catch (const std::bad_alloc &) {  // finding a variable again builds the index
  return VARC_ERR_SYSTEM;
}

}  // namespace

extern "C" {

VARC_API int varc_view_open(const varc_options *options, varc_view **view) try {
  using varstore::client::open_failed;
  // Each return goes through open_failed(), since there is no view yet to keep the reason. *view
  // is nulled before the other checks, so a failed open leaves null there.
  if (view == nullptr) return open_failed(VAR_ERR_PARAM, "no place for the view given");
  *view = nullptr;
  const varc_options none{};
  const varc_options &o = options != nullptr ? *options : none;
  if (o.timeout_ms < 0) return open_failed(VAR_ERR_PARAM, "the timeout is negative");
  varstore::client::EndpointChoice choice;
  if (!varstore::client::choose_endpoint(o.endpoint, false, choice))
    return open_failed(VARC_ERR_ENDPOINT, "the default endpoint is too long");
  if (!choice.local) {
    // A caller who named an endpoint of another kind made a wrong choice; one who named none
    // merely found no local server. The two codes keep these cases apart.
    if (o.endpoint != nullptr && o.endpoint[0] != '\0')
      return open_failed(VARC_ERR_ENDPOINT,
                         "the view is handed over on a local endpoint "
                         "(unix://PATH) only, not on " +
                             choice.endpoint);
    return open_failed(VARC_ERR_REFUSED,
                       "no server offers a local endpoint here (looked for it "
                       "beside " +
                           choice.endpoint + ")");
  }
  // The folder is checked before the reader connects, so nothing is sent to a server whose folder
  // fails the check.
  std::string reason;
  if (varstore::client::check_guarded_folder(choice.guarded_folder, choice.endpoint, reason) !=
      VAR_OK)
    return open_failed(VARC_ERR_NOT_PRIVATE, reason);
  const int timeout_ms = o.timeout_ms > 0 ? o.timeout_ms : VARC_DEFAULT_TIMEOUT_MS;
  // The reader cannot be copied, so it is built in place inside the new varc_view. The unique_ptr
  // owns it until open() succeeds; on failure it drops the mappings and the connection.
  auto made = std::unique_ptr<varc_view>(new varc_view{varstore::client::ViewReader(
      varstore::common::local_path(choice.endpoint), timeout_ms, choice.own_user_only)});
  const int rc = made->reader.open();
  if (rc != VAR_OK) return open_failed(rc, made->reader.error());
  *view = made.release();
  return open_failed(VAR_OK, "");
} catch (const std::bad_alloc &) {
  return varstore::client::open_failed(VARC_ERR_SYSTEM, "out of memory");
}

VARC_API void varc_view_close(varc_view *view) {
  delete view;
}

// The pointer leads into the reader's own string: a later failing call replaces the text and
// varc_view_close() ends it. A success does not clear it.
VARC_API const char *varc_view_error(const varc_view *view) {
  return view != nullptr ? view->reader.error().c_str() : "";
}

// The name must end within VAR_NAME_SIZE bytes, its NUL included: VAR_NAME_SIZE - 1 characters
// pass, VAR_NAME_SIZE are refused before the reader is asked.
VARC_API int varc_view_find(varc_view *view, const char *name, varc_view_var *var) try {
  if (view == nullptr || name == nullptr || var == nullptr ||
      strnlen(name, VAR_NAME_SIZE) >= VAR_NAME_SIZE)
    return VAR_ERR_PARAM;
  return view->reader.find(name, var);
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

VARC_API int varc_view_find_id(varc_view *view, int32_t id, varc_view_var *var) try {
  if (view == nullptr || var == nullptr) return VAR_ERR_PARAM;
  return view->reader.find_id(id, var);
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

VARC_API int varc_view_geti(varc_view *view, varc_view_var *var, int32_t *value,
                            uint64_t *version) {
  return read_number(view, var, value, version, int_of);
}

VARC_API int varc_view_getd(varc_view *view, varc_view_var *var, double *value, uint64_t *version) {
  return read_number(view, var, value, version, double_of);
}

VARC_API int varc_view_gets(varc_view *view, varc_view_var *var, char *buf, uint64_t *version) try {
  if (view == nullptr || var == nullptr || buf == nullptr) return VAR_ERR_PARAM;
  SlotCopy copy;
  const int rc = view->reader.read(var, &copy, true);
  if (rc != VAR_OK) return rc;
  text_of(copy, buf);
  if (version != nullptr) *version = copy.version;
  return VAR_OK;
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

VARC_API int varc_view_get(varc_view *view, varc_view_var *var, varc_view_value *value) try {
  if (view == nullptr || var == nullptr || value == nullptr) return VAR_ERR_PARAM;
  SlotCopy copy;
  // Everything below is filled from this one copy, so number, text and version describe the same
  // state of the variable even while the server goes on changing it.
  const int rc = view->reader.read(var, &copy, true);
  if (rc != VAR_OK) return rc;
  value->type = copy.type;
  value->id = copy.id;
  value->int_value = int_of(copy);
  value->reserved = 0;
  value->real_value = double_of(copy);
  value->version = copy.version;
  std::memcpy(value->name, copy.name, sizeof value->name);
  text_of(copy, value->text);
  return VAR_OK;
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

VARC_API int varc_view_check(varc_view *view) {
  if (view == nullptr) return VAR_ERR_PARAM;
  return view->reader.check();
}

// Handles found earlier stay usable: their next read looks the variable up again in the new view.
VARC_API int varc_view_reopen(varc_view *view) try {
  if (view == nullptr) return VAR_ERR_PARAM;
  return view->reader.reopen();
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

}  // extern "C"
