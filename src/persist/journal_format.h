// The bytes of the journal beside a variable file.
//
// A journal is a header, then records, all integers little-endian:
//
//   header (36 bytes): magic "VARSJRNL", u32 format version, u32 flags,
//     u64 base size, u32 base checksum, u32 journal id, u32 CRC-32 of the
//     32 bytes before it.
//     flags bit 0: the base is a variable file of base size bytes whose
//                  CRC-32 is base checksum (clear: there was no file);
//     flags bit 1: the journal continues the journal whose id is base
//                  checksum (written while a save replaces the file).
//   record: u32 CRC-32 of the rest of the record, u8 kind, u8 0,
//     u16 payload length, then the payload:
//     kind 1, a value: i32 id, then the value's text (0 to 255 bytes);
//     kind 2, a definition: the 328-byte record of the variable file.
//
// A record holds a variable's state, not a step: replaying records in
// order leaves each variable as its last record says.
#ifndef VARSTORE_PERSIST_JOURNAL_FORMAT_H
#define VARSTORE_PERSIST_JOURNAL_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/cell.h"

namespace journal_format {

constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 36;
constexpr size_t kRecordHead = 8;

enum Flags : uint32_t { kHasBaseFile = 1, kContinues = 2 };

struct Header {
  uint32_t version = kVersion;
  uint32_t flags = 0;
  uint64_t base_size = 0;
  uint32_t base_crc = 0;
  uint32_t id = 0;
};

std::string encode_header(const Header &header);

enum class HeaderCheck {
  kOk,
  kNotAJournal,  // too short, another magic or a wrong checksum
  kNewer,        // a format version this library does not know
};
HeaderCheck decode_header(std::string_view bytes, Header *out);

// Appends the record of one entry (definition in host byte order).
void append_record(std::string *out, const JournalEntry &entry);

// Calls apply for each whole, intact record after the header, in order, and
// returns the offset where the intact records end (the file's size when
// nothing is torn or corrupt).
template <typename Apply>
size_t read_records(std::string_view bytes, Apply &&apply);

// Decodes one record at offset; its total size, or 0 when the bytes there
// are not a whole, intact record.
size_t decode_record(std::string_view bytes, size_t offset, JournalEntry *out);

template <typename Apply>
size_t read_records(std::string_view bytes, Apply &&apply) {
  size_t offset = kHeaderSize;
  JournalEntry entry;
  while (offset < bytes.size()) {
    size_t size = decode_record(bytes, offset, &entry);
    if (size == 0) break;
    apply(entry);
    offset += size;
  }
  return offset < bytes.size() ? offset : bytes.size();
}

}  // namespace journal_format

#endif
