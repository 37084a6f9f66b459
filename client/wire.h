// Request and reply items of the remote-call wire format: an int32 is 4
// bytes little-endian, a text is 0 to 255 bytes without NUL, a text block is
// exactly 256 bytes holding a NUL-terminated text.
#ifndef VARSTORE_CLIENT_WIRE_H
#define VARSTORE_CLIENT_WIRE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire_format.h"

namespace varstore::client {

using Frames = std::vector<std::string>;

using common::kMaxTextLength;
using common::kTextBlockSize;

// Builds a request: frame 0 is the procedure name, one frame per item.
class Request {
 public:
  explicit Request(std::string_view procedure) { frames_.emplace_back(procedure); }

  Request &int32(std::int32_t value);
  Request &text(std::string_view text);
  Request &text_block(std::string_view text);

  const Frames &frames() const { return frames_; }

 private:
  Frames frames_;
};

// Reads the items of a reply after its status frame, checking each item's
// size; any mismatch makes the reader fail for good.
class ReplyReader {
 public:
  explicit ReplyReader(const Frames &frames) : frames_(frames) {}

  bool int32(std::int32_t &value);
  // Takes a text into a field of `size` bytes (NUL included).
  bool text(char *out, std::size_t size);
  // Takes a definition's field of `size` bytes: a text that fills the whole
  // field without a NUL (a record loaded from a file may hold one) is the
  // field's bytes.
  bool field(char *out, std::size_t size);
  // True when every frame has been read and nothing failed.
  bool finished() const { return good_ && next_ == frames_.size(); }
  bool good() const { return good_; }

 private:
  const Frames &frames_;
  std::size_t next_ = 1;
  bool good_ = true;
};

// True when the text may travel as a text item (no NUL, at most 255 bytes)
// and fits a field of `size` bytes.
bool fits(const char *text, std::size_t size);

// The int32 of a 4-byte item.
std::int32_t decode_int32(std::string_view bytes);

}  // namespace varstore::client

#endif
