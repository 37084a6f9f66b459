#include "wire.hpp"

#include <cstring>

namespace varstore::client {

Request &Request::int32(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);
  frames_.push_back(std::move(bytes));
  return *this;
}

Request &Request::text(std::string_view text) {
  frames_.emplace_back(text);
  return *this;
}

Request &Request::text_block(std::string_view text) {
  std::string block(kTextBlockSize, '\0');
  text.copy(block.data(), kMaxTextLength);
  frames_.push_back(std::move(block));
  return *this;
}

std::int32_t decode_int32(std::string_view bytes) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return static_cast<std::int32_t>(bits);
}

bool ReplyReader::int32(std::int32_t &value) {
  if (!good_ || next_ >= frames_.size() || frames_[next_].size() != 4) return good_ = false;
  value = decode_int32(frames_[next_++]);
  return true;
}

bool ReplyReader::text(char *out, std::size_t size) {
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
