/*
 * Packs requests into a message list and takes replies apart frame by frame. Request appends each
 * frame as the last one and marks the frame before it as continued; ReplyReader walks a reply
 * through FrameCursor, and one failed step makes the later ones fail. The frames handed out are
 * views into the message, which must outlive them.
 */
#include "wire.h"

#include <cstring>

#include "common/local_frames.h"

namespace varstore::client {

using common::kLocalHeaderSize;

// The length is cut to what is left: a header announcing 100 bytes with 10 remaining gives a frame
// of 10.
bool FrameCursor::next(std::string_view &frame) {
  if (rest_.size() < kLocalHeaderSize) return false;
  const common::LocalHeader header = common::read_local_header(rest_.data());
  const std::size_t length = std::min<std::size_t>(header.length, rest_.size() - kLocalHeaderSize);
  frame = rest_.substr(kLocalHeaderSize, length);
  rest_.remove_prefix(kLocalHeaderSize + length);
  return true;
}

std::size_t FrameCursor::count(std::string_view message) {
  FrameCursor cursor(message);
  std::string_view frame;
  std::size_t n = 0;
  while (cursor.next(frame)) ++n;
  return n;
}

Request::Request(MessageList &out, std::string_view procedure)
    : out_(out), last_header_(out.bytes().size()) {
  common::append_local_frame(out_.bytes(), procedure, false);
}

// The caller must append exactly `length` bytes next. last_header_ is an offset, not a pointer,
// because appending may move the buffer.
std::string &Request::frame_header(std::size_t length) {
  std::string &bytes = out_.bytes();
  bytes[last_header_ + 3] = static_cast<char>(bytes[last_header_ + 3] | 0x80);  // more follows
  last_header_ = bytes.size();
  common::append_local_header(bytes, length, false);
  return bytes;
}

Request &Request::int32(std::int32_t value) {
  unsigned char item[common::kInt32Size];
  common::encode_int32_le(value, item);
  frame_header(sizeof item).append(reinterpret_cast<const char *>(item), sizeof item);
  return *this;
}

Request &Request::text(std::string_view text) {
  frame_header(text.size()).append(text);
  return *this;
}

// A longer text is cut to kMaxTextLength without an error; "abc" is followed by 253 NULs.
Request &Request::text_block(std::string_view text) {
  const std::size_t kept = std::min(text.size(), kMaxTextLength);
  std::string &bytes = frame_header(kTextBlockSize);
  bytes.append(text.substr(0, kept));
  bytes.append(kTextBlockSize - kept, '\0');
  return *this;
}

std::int32_t decode_int32(std::string_view bytes) {
  return common::decode_int32_le(reinterpret_cast<const unsigned char *>(bytes.data()));
}

ReplyReader::ReplyReader(std::string_view reply) : frames_(reply) {
  std::string_view status;
  good_ = frames_.next(status);
}

bool ReplyReader::take(std::string_view &item) {
  if (!good_ || !frames_.next(item)) return good_ = false;
  return true;
}

bool ReplyReader::int32(std::int32_t &value) {
  std::string_view item;
  if (!take(item) || item.size() != common::kInt32Size) return good_ = false;
  value = decode_int32(item);
  return true;
}

// The size check comes first, because size - 1 would wrap around at 0.
bool ReplyReader::text(char *out, std::size_t size) {
  if (size == 0 || !field(out, size - 1)) return good_ = false;
  out[size - 1] = '\0';
  return true;
}

// On success the rest of the field is zeroed; an item of exactly `size` bytes leaves no NUL.
bool ReplyReader::field(char *out, std::size_t size) {
  std::string_view item;
  if (!take(item) || item.size() > size || item.find('\0') != std::string_view::npos)
    return good_ = false;
  std::memcpy(out, item.data(), item.size());
  std::memset(out + item.size(), 0, size - item.size());
  return true;
}

// Looking for an extra frame consumes it, so ask this last.
bool ReplyReader::finished() {
  std::string_view extra;
  return good_ && !frames_.next(extra);
}

bool fits(const char *text, std::size_t size) {
  return text != nullptr && strnlen(text, size) < size;
}

}  // namespace varstore::client
