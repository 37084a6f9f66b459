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
// order leaves each variable as its last record says, so records that are
// damaged can be passed over and those after them still applied.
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

// Decodes one record at offset; its total size, or 0 when the bytes there
// are not a whole record whose checksum holds.
size_t decode_record(std::string_view bytes, size_t offset, JournalEntry *out);

// The size of the record whose head is at offset when the head is of a
// known shape and the whole record is there, checksum aside; else 0.
size_t whole_record_size(std::string_view bytes, size_t offset);

// Bytes before the tail where no record checks: damage, not a crash.
struct Damage {
  size_t offset = 0;   // where the bytes that do not check begin
  size_t bytes = 0;    // how many up to the next record that checks
  size_t records = 0;  // how many records they held, when their heads still
                       // tell (0: not known)
};

// Reads the records after the header, one by one, each checked by its
// checksum.  Calls apply(entry, offset, size) for each record that checks, in
// order.  Where the bytes at an offset are not such a record, looks forward
// for the next offset where one checks: when one does, calls
// damaged(Damage) for the bytes passed over and goes on from there; when
// none does, the records end there (a torn tail: the record a crash cut
// short).  Returns where the records end: the file's size when nothing is
// torn.
template <typename Apply, typename Damaged>
size_t scan_records(std::string_view bytes, Apply &&apply, Damaged &&damaged);

// The same without telling damage.
template <typename Apply>
size_t read_records(std::string_view bytes, Apply &&apply) {
  return scan_records(
      bytes, [&](const JournalEntry &e, size_t, size_t) { apply(e); }, [](const Damage &) {});
}

// The number of records whose heads lead from offset exactly to end, or 0.
size_t records_between(std::string_view bytes, size_t offset, size_t end);

template <typename Apply, typename Damaged>
size_t scan_records(std::string_view bytes, Apply &&apply, Damaged &&damaged) {
  size_t offset = kHeaderSize;
  JournalEntry entry;
  while (offset < bytes.size()) {
    size_t size = decode_record(bytes, offset, &entry);
    if (size == 0) {
      size_t next = offset + 1;
      while (next + kRecordHead <= bytes.size() && (size = decode_record(bytes, next, &entry)) == 0)
        ++next;
      if (size == 0) return offset;
      damaged(Damage{offset, next - offset, records_between(bytes, offset, next)});
      offset = next;
    }
    apply(entry, offset, size);
    offset += size;
  }
  return bytes.size();
}

}  // namespace journal_format

#endif
