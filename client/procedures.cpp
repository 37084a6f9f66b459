// The eleven remote procedures: each builds its request, exchanges it and
// checks that the reply holds exactly the items that the procedure puts.
#include <cstdlib>
#include <cstring>
#include <new>

#include "client_handle.hpp"

using varstore::client::exchange;
using varstore::client::fits;
using varstore::client::Frames;
using varstore::client::malformed;
using varstore::client::ReplyReader;
using varstore::client::Request;

namespace {

// Runs a call, turning an exhausted heap into a result code: nothing may
// cross the C interface as an exception.
template <typename Call>
int guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    return VARC_ERR_SYSTEM;
  }
}

// A reply that holds the procedure's result and nothing else.
int result_only(varc_client *client, const Request &request) {
  Frames reply;
  const int status = exchange(client, request, reply);
  if (status != VAR_OK) return status;
  ReplyReader reader(reply);
  std::int32_t result = 0;
  if (!reader.int32(result) || !reader.finished()) {
    return malformed(client, request.frames()[0].c_str());
  }
  return result;
}

// A reply that holds the result and, after VAR_OK, the value text.
int result_and_text(varc_client *client, const Request &request, char *buf) {
  Frames reply;
  const int status = exchange(client, request, reply);
  if (status != VAR_OK) return status;
  ReplyReader reader(reply);
  std::int32_t result = 0;
  char value[VAR_TEXT_SIZE];
  if (!reader.int32(result) || (result == VAR_OK && !reader.text(value, sizeof(value))) ||
      !reader.finished()) {
    return malformed(client, request.frames()[0].c_str());
  }
  if (result == VAR_OK) std::memcpy(buf, value, sizeof(value));
  return result;
}

bool definition_fits(const var_info *info) {
  return info != nullptr && fits(info->name, sizeof(info->name)) &&
         fits(info->desc, sizeof(info->desc)) && fits(info->initval, sizeof(info->initval));
}

}  // namespace

extern "C" {

VARC_API int varc_create_var(varc_client *client, const var_info *info, int32_t *id) {
  if (client == nullptr || id == nullptr || !definition_fits(info)) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("create_var");
    request.text(info->name).text(info->desc).text(info->initval).int32(info->persist);
    Frames reply;
    const int status = exchange(client, request, reply);
    if (status != VAR_OK) return status;
    ReplyReader reader(reply);
    std::int32_t result = 0;
    std::int32_t new_id = 0;
    if (!reader.int32(result) || (result == VAR_OK && !reader.int32(new_id)) ||
        !reader.finished()) {
      return malformed(client, "create_var");
    }
    if (result == VAR_OK) *id = new_id;
    return static_cast<int>(result);
  });
}

VARC_API int varc_update_var(varc_client *client, const var_info *info) {
  if (client == nullptr || !definition_fits(info)) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("update_var");
    request.int32(info->id)
        .text(info->name)
        .text(info->desc)
        .text(info->initval)
        .int32(info->persist);
    return result_only(client, request);
  });
}

VARC_API int varc_get_var_info(varc_client *client, int32_t id, var_info *info) {
  if (client == nullptr || info == nullptr) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("get_var_info");
    request.int32(id);
    Frames reply;
    const int status = exchange(client, request, reply);
    if (status != VAR_OK) return status;
    ReplyReader reader(reply);
    std::int32_t result = 0;
    var_info got{};
    if (!reader.int32(result) ||
        (result == VAR_OK &&
         !(reader.field(got.name, sizeof(got.name)) && reader.field(got.desc, sizeof(got.desc)) &&
           reader.field(got.initval, sizeof(got.initval)) && reader.int32(got.persist))) ||
        !reader.finished()) {
      return malformed(client, "get_var_info");
    }
    if (result == VAR_OK) {
      got.id = id;
      *info = got;
    }
    return static_cast<int>(result);
  });
}

VARC_API int varc_get_var_list(varc_client *client, var_info **list, int32_t *count) {
  if (client == nullptr || list == nullptr || count == nullptr) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("get_var_list");
    Frames reply;
    const int status = exchange(client, request, reply);
    if (status != VAR_OK) return status;
    ReplyReader reader(reply);
    std::int32_t n = 0;
    constexpr std::size_t kFramesPerRecord = 5;
    // The count must match the frames that came, before it sizes anything.
    if (!reader.int32(n) || n < 0 ||
        reply.size() != 2 + kFramesPerRecord * static_cast<std::size_t>(n)) {
      return malformed(client, "get_var_list");
    }
    var_info *records = nullptr;
    if (n > 0) {
      records = static_cast<var_info *>(std::calloc(static_cast<std::size_t>(n), sizeof(var_info)));
      if (records == nullptr) return VARC_ERR_SYSTEM;
    }
    for (std::int32_t i = 0; i < n; ++i) {
      var_info &r = records[i];
      if (!(reader.field(r.name, sizeof(r.name)) && reader.field(r.desc, sizeof(r.desc)) &&
            reader.field(r.initval, sizeof(r.initval)) && reader.int32(r.id) &&
            reader.int32(r.persist))) {
        break;
      }
    }
    if (!reader.finished()) {
      std::free(records);
      return malformed(client, "get_var_list");
    }
    *list = records;
    *count = n;
    return VAR_OK;
  });
}

VARC_API void varc_free_list(var_info *list) {
  std::free(list);
}

VARC_API int varc_get_var_id(varc_client *client, const char *name, int32_t *id) {
  if (client == nullptr || id == nullptr || !fits(name, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("get_var_id");
    request.text(name);
    Frames reply;
    const int status = exchange(client, request, reply);
    if (status != VAR_OK) return status;
    ReplyReader reader(reply);
    std::int32_t found = 0;
    if (!reader.int32(found) || !reader.finished()) return malformed(client, "get_var_id");
    *id = found;
    return VAR_OK;
  });
}

VARC_API int varc_set_var(varc_client *client, const char *name, const char *value) {
  if (client == nullptr || !fits(name, VAR_TEXT_SIZE) || !fits(value, VAR_TEXT_SIZE)) {
    return VAR_ERR_PARAM;
  }
  return guarded([&] {
    Request request("set_var");
    request.text(name).text(value);
    return result_only(client, request);
  });
}

VARC_API int varc_get_var(varc_client *client, const char *name, char *buf) {
  if (client == nullptr || buf == nullptr || !fits(name, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("get_var");
    request.text(name);
    return result_and_text(client, request, buf);
  });
}

VARC_API int varc_wait_int_var(varc_client *client, const char *name, int32_t expected) {
  if (client == nullptr || !fits(name, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("wait_int_var");
    request.text_block(name).int32(expected);
    return result_only(client, request);
  });
}

VARC_API int varc_setd_var(varc_client *client, int32_t id, const char *value) {
  if (client == nullptr || !fits(value, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("setd_var");
    request.int32(id).text_block(value);
    return result_only(client, request);
  });
}

VARC_API int varc_getd_var(varc_client *client, int32_t id, char *buf) {
  if (client == nullptr || buf == nullptr) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("getd_var");
    request.int32(id);
    return result_and_text(client, request, buf);
  });
}

VARC_API int varc_waitd_int_var(varc_client *client, int32_t id, int32_t expected) {
  if (client == nullptr) return VAR_ERR_PARAM;
  return guarded([&] {
    Request request("waitd_int_var");
    request.int32(id).int32(expected);
    return result_only(client, request);
  });
}

}  // extern "C"
