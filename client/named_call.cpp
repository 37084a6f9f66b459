// varc_call: a procedure by name with items as they travel, for procedures
// that have no call of their own in the client (vard's own).
#include <cstdint>
#include <cstring>
#include <new>

#include "client_handle.h"
#include "common/wire_format.h"

namespace {

constexpr int kMostItems = 64;

}  // namespace

extern "C" {

VARC_API int varc_call(varc_client *client, const char *procedure, const varc_item *request,
                       int count, varc_reply_fn reply, void *ctx) {
  if (client == nullptr || procedure == nullptr || count < 0 || count > kMostItems ||
      (count > 0 && request == nullptr) ||
      std::strlen(procedure) > varstore::common::kMaxTextLength || procedure[0] == '\0') {
    return VAR_ERR_PARAM;
  }
  try {
    varstore::client::Frames frames;
    frames.emplace_back(procedure);
    for (int i = 0; i < count; ++i) {
      if (request[i].size < 0 || (request[i].size > 0 && request[i].data == nullptr))
        return VAR_ERR_PARAM;
      frames.emplace_back(static_cast<const char *>(request[i].data),
                          static_cast<std::size_t>(request[i].size));
    }
    varstore::client::Frames answer;
    const int rc = client->connection->call(frames, answer);
    if (rc != VAR_OK) return rc;
    if (answer.empty() || answer[0].size() != varstore::common::kInt32Size) {
      return client->connection->fail(VARC_ERR_PROTOCOL, std::string("malformed reply to ") +
                                                             procedure + " from " +
                                                             client->connection->endpoint());
    }
    const std::int32_t status = varstore::common::decode_int32_le(
        reinterpret_cast<const unsigned char *>(answer[0].data()));
    if (status == 0 && reply != nullptr) {
      for (std::size_t i = 1; i < answer.size(); ++i) {
        reply(ctx, answer[i].data(), static_cast<int>(answer[i].size()));
      }
    }
    return status;
  } catch (const std::bad_alloc &) {
    return VARC_ERR_SYSTEM;
  }
}

}  // extern "C"
