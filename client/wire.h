// Request and reply items of the remote-call wire format: an int32 is 4
// bytes little-endian, a text is 0 to 255 bytes without NUL, a text block is
// exactly 256 bytes holding a NUL-terminated text.
//
// Messages are kept packed, many to one buffer, each frame behind the local
// framing's header (common/local_frames.h): a batch of calls is one
// allocation however many calls it holds, the local transport writes and
// reads the buffer as it is, and ZeroMQ sends and takes the frames one by
// one.
#ifndef VARSTORE_CLIENT_WIRE_H
#define VARSTORE_CLIENT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire_format.h"

namespace varstore::client {

using common::kMaxTextLength;
using common::kTextBlockSize;

// Whole messages one after the other in one buffer: message i is
// bytes[end(i - 1), end(i)).
class MessageList {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // The bytes of messages [first, last).
  std::string_view span(std::size_t first, std::size_t last) const {
    const std::size_t begin = first == 0 ? 0 : ends_[first - 1];
    const std::size_t end = last == 0 ? 0 : ends_[last - 1];
    return std::string_view(bytes_).substr(begin, end - begin);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void reserve(std::size_t messages) { ends_.reserve(messages); }

  // Building: frames are appended to bytes() and end_message() closes them
  // into a message; drop_open() takes back frames not closed yet.
  std::string &bytes() { return bytes_; }
  const std::string &bytes() const { return bytes_; }
  void end_message() { ends_.push_back(bytes_.size()); }
  // Closes a message that ends at `end` of bytes() (a reader's buffer may
  // hold the start of the next one already).
  void end_message_at(std::size_t end) { ends_.push_back(end); }
  void drop_open() { bytes_.resize(ends_.empty() ? 0 : ends_.back()); }
  // The bytes after the last whole message (a reply not yet whole).
  std::size_t closed_bytes() const { return ends_.empty() ? 0 : ends_.back(); }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

// The frames of one packed message, in order.
class FrameCursor {
 public:
  explicit FrameCursor(std::string_view message) : rest_(message) {}
  // The next frame; false at the end.
  bool next(std::string_view &frame);
  // How many frames the message holds.
  static std::size_t count(std::string_view message);

 private:
  std::string_view rest_;
};

// Builds a request into a message list: frame 0 is the procedure name, one
// frame per item; done() closes it.
class Request {
 public:
  Request(MessageList &out, std::string_view procedure);

  Request &int32(std::int32_t value);
  Request &text(std::string_view text);
  Request &text_block(std::string_view text);
  void done() { out_.end_message(); }

 private:
  std::string &frame_header(std::size_t length);

  MessageList &out_;
  std::size_t last_header_;
};

// Reads the items of a reply after its status frame, checking each item's
// size; any mismatch makes the reader fail for good.
class ReplyReader {
 public:
  explicit ReplyReader(std::string_view reply);

  bool int32(std::int32_t &value);
  // Takes a text into a field of `size` bytes (NUL included).
  bool text(char *out, std::size_t size);
  // Takes a definition's field of `size` bytes: a text that fills the whole
  // field without a NUL (a record loaded from a file may hold one) is the
  // field's bytes.
  bool field(char *out, std::size_t size);
  // True when every frame has been read and nothing failed.
  bool finished();
  bool good() const { return good_; }

 private:
  bool take(std::string_view &item);

  FrameCursor frames_;
  bool good_ = true;
};

// True when the text may travel as a text item (no NUL, at most 255 bytes)
// and fits a field of `size` bytes.
bool fits(const char *text, std::size_t size);

// The int32 of a 4-byte item.
std::int32_t decode_int32(std::string_view bytes);

}  // namespace varstore::client

#endif
