/*
 * Answers a request for the shared view with three int32 frames (0, the result, the number of
 * descriptors) and puts the descriptors themselves into fds. The checks run in order and the first
 * failure is the one reported: a bad index, then a peer without the right, then busy.
 */
#include "local_view.h"

#include <unistd.h>

#include <cstdint>

#include "common/local_frames.h"
#include "common/view_layout.h"
#include "common/wire_format.h"
#include "peer_rule.h"
#include "varstore/varstore.h"

namespace varstore::vard::local {

namespace {

void append_int(std::string &out, std::int32_t value, bool more) {
  unsigned char bytes[common::kInt32Size];
  common::encode_int32_le(value, bytes);
  common::append_local_frame(
      out, std::string_view(reinterpret_cast<const char *>(bytes), sizeof bytes), more);
}

}  // namespace

bool reads_everything(const PeerRule &view_rule, const platform::PeerCredentials &peer) {
  // admits() lets in the server's own user and those the rule names.
  return admits(view_rule, peer);
}

void answer_view(const StreamEntries &entries, bool allowed, bool busy, const rpc_item *items,
                 int count, std::string &out, std::vector<int> &fds) {
  std::int32_t result = VAR_OK;
  std::int32_t first = 0;
  if (count > 0) {
    // The size is checked first so that the decode reads a whole int32; without an item, first
    // stays 0.
    if (items[0].size != static_cast<int>(common::kInt32Size)) {
      result = VAR_ERR_PARAM;
    } else {
      first = common::decode_int32_le(static_cast<const unsigned char *>(items[0].data));
      if (first < 0 || first >= static_cast<std::int32_t>(common::kMaxViewSegments))
        result = VAR_ERR_PARAM;
    }
  }
  if (result == VAR_OK && !allowed) result = VAR_ERR_DENIED;
  if (result == VAR_OK && busy) result = VAR_ERR_UNAVAILABLE;
  if (result == VAR_OK) {
    // Stops at the first gap: from 0, if segments 0 and 1 give descriptors and 2 gives -1, the
    // count is 2.
    for (std::int32_t i = first; i < static_cast<std::int32_t>(common::kMaxViewSegments); ++i) {
      const int fd = entries.view_segment != nullptr ? entries.view_segment(i) : -1;
      if (fd < 0) break;
      fds.push_back(fd);
    }
    // Finding nothing from a later start is VAR_OK with count 0.
    if (fds.empty() && first == 0) result = VAR_ERR_UNAVAILABLE;
  }
  append_int(out, 0, true);
  append_int(out, result, true);
  append_int(out, static_cast<std::int32_t>(fds.size()), false);
}

}  // namespace varstore::vard::local
