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
  // The null test must stand before strlen, which needs a real string. request may be null when
  // count is 0, and a count of 64 still passes.
  if (client == nullptr || procedure == nullptr || count < 0 || count > kMostItems ||
      (count > 0 && request == nullptr) ||
      std::strlen(procedure) > varstore::common::kMaxTextLength || procedure[0] == '\0') {
    return VAR_ERR_PARAM;
  }
  try {
    varstore::client::MessageList request_list;
    varstore::client::Request made(request_list, procedure);
    for (int i = 0; i < count; ++i) {
      // A size of 0 may come with null data and travels as an empty item. A bad item ends the call
      // before anything is sent.
      if (request[i].size < 0 || (request[i].size > 0 && request[i].data == nullptr))
        return VAR_ERR_PARAM;
      // Each item as it travels, whatever its kind.
      made.text(std::string_view(static_cast<const char *>(request[i].data),
                                 static_cast<std::size_t>(request[i].size)));
    }
    made.done();
    varstore::client::MessageList replies;
    const int rc = client->connection->call_many(request_list, 1, replies);
    if (rc != VAR_OK) return rc;
    varstore::client::FrameCursor frames(replies.at(0));
    std::string_view status_frame;
    if (!frames.next(status_frame) || status_frame.size() != varstore::common::kInt32Size) {
      return client->connection->fail(VARC_ERR_PROTOCOL, std::string("malformed reply to ") +
                                                             procedure + " from " +
                                                             client->connection->endpoint());
    }
    // Returned to the caller as it came; unlike read_reply, this call does not turn the
    // unknown-procedure status into a client error.
    const std::int32_t status = varstore::client::decode_int32(status_frame);
    std::string_view item;
    while (status == 0 && reply != nullptr && frames.next(item)) {
      // item points into replies, which ends with this call, so the callback must copy what it
      // wants to keep. After a status other than 0 it is not called.
      reply(ctx, item.data(), static_cast<int>(item.size()));
    }
    return status;
  } catch (const std::bad_alloc &) {
    // An exception must not pass through the C interface into its caller.
    return VARC_ERR_SYSTEM;
  }
}

}  // extern "C"
