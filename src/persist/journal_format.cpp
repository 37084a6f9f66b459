/*
 * Turns journal headers and records into bytes and back, by plain functions that share no state. A
 * reader first checks the header, then walks the records: whole_record_size() judges the shape
 * from the head, decode_record() adds the checksum and fills the entry, and the size returned
 * leads to the next record. Integers are written byte by byte, so the bytes are the same on every
 * host; a definition is copied whole, with its integers put in file order.
 */
#include "persist/journal_format.h"

#include <cstring>

#include "common/wire_format.h"
#include "platform/checksum.h"
#include "platform/text.h"

namespace journal_format {
namespace {

using varstore::common::little_endian;

// Eight characters and no terminator, so sizeof kMagic is the very length copied and compared.
constexpr char kMagic[8] = {'V', 'A', 'R', 'S', 'J', 'R', 'N', 'L'};
constexpr uint8_t kValue = 1, kDefinition = 2;
constexpr size_t kDefinitionSize = sizeof(var_info);

void put32(char *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(char *at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The cast through unsigned char matters: where char is signed, a byte of 0x80 or more would
// otherwise spread ones over the higher bytes.
uint32_t get32(const char *at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}
uint64_t get64(const char *at) {
  return get32(at) | (static_cast<uint64_t>(get32(at + 4)) << 32);
}

// The same call serves both ways, before writing and after reading; the texts are bytes and need
// no change.
void definition_to_file_order(var_info *record) {
  record->id = little_endian(record->id);
  record->persist = little_endian(record->persist);
}

}  // namespace

std::string encode_header(const Header &header) {
  std::string out(kHeaderSize, '\0');
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  put32(&out[8], header.version);
  put32(&out[12], header.flags);
  put64(&out[16], header.base_size);
  put32(&out[24], header.base_crc);
  put32(&out[28], header.id);
  // Comes last, because it covers the 32 bytes filled in above.
  put32(&out[32], varstore::platform::crc32_continue(0, out.data(), 32));
  return out;
}

HeaderCheck decode_header(std::string_view bytes, Header *out) {
  // The size is tested first, as the reads after it reach byte 36. On this return *out is left
  // untouched.
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      get32(&bytes[32]) != varstore::platform::crc32_continue(0, bytes.data(), 32))
    return HeaderCheck::kNotAJournal;
  out->version = get32(&bytes[8]);
  out->flags = get32(&bytes[12]);
  out->base_size = get64(&bytes[16]);
  out->base_crc = get32(&bytes[24]);
  out->id = get32(&bytes[28]);
  return out->version > kVersion ? HeaderCheck::kNewer : HeaderCheck::kOk;
}

// The value "on" of id 5 gives a payload of 4 + 2 = 6 and a record of 14 bytes. Positions are kept
// as offsets from start, since resize() may move the string's bytes.
void append_record(std::string *out, const JournalEntry &entry) {
  size_t start = out->size();
  size_t payload;
  if (entry.definition) {
    payload = kDefinitionSize;
    out->resize(start + kRecordHead + payload);
    var_info record = entry.info;
    definition_to_file_order(&record);
    std::memcpy(&(*out)[start + kRecordHead], &record, kDefinitionSize);
    (*out)[start + 4] = static_cast<char>(kDefinition);
  } else {
    size_t text = varstore::platform::text_length_in(entry.value, sizeof entry.value);
    payload = 4 + text;
    out->resize(start + kRecordHead + payload);
    put32(&(*out)[start + kRecordHead], static_cast<uint32_t>(entry.id));
    std::memcpy(&(*out)[start + kRecordHead + 4], entry.value, text);
    (*out)[start + 4] = static_cast<char>(kValue);
  }
  (*out)[start + 5] = 0;
  (*out)[start + 6] = static_cast<char>(payload & 0xff);
  (*out)[start + 7] = static_cast<char>(payload >> 8);
  put32(&(*out)[start],
        varstore::platform::crc32_continue(0, out->data() + start + 4, kRecordHead - 4 + payload));
}

// offset must not be past the end of bytes: the subtraction is unsigned and would wrap.
size_t whole_record_size(std::string_view bytes, size_t offset) {
  if (bytes.size() - offset < kRecordHead) return 0;
  const char *at = bytes.data() + offset;
  uint8_t kind = static_cast<uint8_t>(at[4]);
  size_t payload = static_cast<unsigned char>(at[6]) |
                   (static_cast<size_t>(static_cast<unsigned char>(at[7])) << 8);
  const bool definition = kind == kDefinition && payload == kDefinitionSize;
  // The test for 4 comes before the subtraction, which would wrap below it. The strict bound
  // leaves room for the terminator that decode_record() adds.
  const bool value = kind == kValue && payload >= 4 && payload - 4 < VAR_TEXT_SIZE;
  if ((!definition && !value) || at[5] != 0) return 0;
  if (bytes.size() - offset - kRecordHead < payload) return 0;
  return kRecordHead + payload;
}

size_t decode_record(std::string_view bytes, size_t offset, JournalEntry *out) {
  // The shape first, the checksum only then: a search past damaged bytes
  // tries every offset, and few pass the shape.
  const size_t size = whole_record_size(bytes, offset);
  if (size == 0) return 0;
  const char *at = bytes.data() + offset;
  const size_t payload = size - kRecordHead;
  const bool definition = static_cast<uint8_t>(at[4]) == kDefinition;
  if (get32(at) != varstore::platform::crc32_continue(0, at + 4, kRecordHead - 4 + payload))
    return 0;
  const char *data = at + kRecordHead;
  // Fills only the fields of the record's kind. scan_records() reuses one entry, so after a value
  // record info may still hold an earlier definition.
  if (definition) {
    out->definition = true;
    std::memcpy(&out->info, data, kDefinitionSize);
    definition_to_file_order(&out->info);
    out->id = out->info.id;
  } else {
    out->definition = false;
    out->id = static_cast<int32_t>(get32(data));
    std::memcpy(out->value, data + 4, payload - 4);
    out->value[payload - 4] = '\0';
  }
  return kRecordHead + payload;
}

// Trusts the length fields alone. Two records of 14 bytes from offset 36 lead to 64, so an end of
// 64 gives 2; an end of 60 is overshot and gives 0.
size_t records_between(std::string_view bytes, size_t offset, size_t end) {
  size_t records = 0;
  while (offset < end && end - offset >= kRecordHead) {
    const char *at = bytes.data() + offset;
    offset += kRecordHead + (static_cast<unsigned char>(at[6]) |
                             (static_cast<size_t>(static_cast<unsigned char>(at[7])) << 8));
    ++records;
  }
  return offset == end ? records : 0;
}

}  // namespace journal_format
