/*
 * Turns C++ values into message frames and back. Request's methods append one frame per call and
 * return the object, so calls chain in item order. ReplyReader walks the frames with an index that
 * moves only after a successful read, and its first failure makes later reads fail too, so a
 * caller can check once at the end.
 */
#include "wire.h"

#include <cstring>

namespace varstore::client {

Request &Request::int32(std::int32_t value) {
  unsigned char bytes[common::kInt32Size];
  common::encode_int32_le(value, bytes);
  frames_.emplace_back(reinterpret_cast<const char *>(bytes), sizeof bytes);
  return *this;
}

Request &Request::text(std::string_view text) {
  frames_.emplace_back(text);
  return *this;
}

Request &Request::text_block(std::string_view text) {
  std::string block(kTextBlockSize, '\0');
  // Copies at most 255 of the 256 zeroed bytes, so longer text is cut and a final NUL remains.
  text.copy(block.data(), kMaxTextLength);
  frames_.push_back(std::move(block));
  return *this;
}

std::int32_t decode_int32(std::string_view bytes) {
  return common::decode_int32_le(reinterpret_cast<const unsigned char *>(bytes.data()));
}

bool ReplyReader::int32(std::int32_t &value) {
  if (!good_ || next_ >= frames_.size() || frames_[next_].size() != common::kInt32Size)
    return good_ = false;
  value = decode_int32(frames_[next_++]);
  return true;
}

bool ReplyReader::text(char *out, std::size_t size) {
  // One byte is held back for the NUL: a 256-byte field takes up to 255 bytes.
  if (size == 0 || !field(out, size - 1)) return good_ = false;
  out[size - 1] = '\0';
  return true;
}

bool ReplyReader::field(char *out, std::size_t size) {
  if (!good_ || next_ >= frames_.size()) return good_ = false;
  const std::string &item = frames_[next_];
  if (item.size() > size || item.find('\0') != std::string::npos) return good_ = false;
  std::memcpy(out, item.data(), item.size());
  std::memset(out + item.size(), 0, size - item.size());
  ++next_;
  return true;
}

bool fits(const char *text, std::size_t size) {
  return text != nullptr && strnlen(text, size) < size;
}

}  // namespace varstore::client
