#include "platform/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using varstore::platform::crc32_continue;

// Journals on disk carry these sums (the identity of their variable file and
// each record's check): the values must stay those of the zlib CRC-32.
TEST(Checksum, GivesTheZlibCrc32) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(4096, '\0'), 0xC71C0011u},
  };
  for (const Case &c : cases)
    EXPECT_EQ(crc32_continue(0, c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
}

TEST(Checksum, PiecesSumAsTheWhole) {
  std::vector<unsigned char> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  const uint32_t whole = crc32_continue(0, bytes.data(), bytes.size());
  for (size_t piece : {1u, 3u, 328u, 4096u, 65537u}) {
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size(); at += piece)
      crc = crc32_continue(crc, bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(crc, whole) << piece;
  }
}
