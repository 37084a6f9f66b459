// The variable file as every reader and writer of it must take it: where it
// is when nobody says (the library's default path and the setting that
// names another one), its layout (an int32 version VAR_FILE_VERSION, an
// int32 count, then count records of 328 bytes, var_info in file order, all
// little-endian), and the names of the journal's files beside it.  The
// library (var_load, var_save, the journal), vard (which checks the file
// before the library loads it, makes a first empty one and keeps damaged
// journals) and the tests all take these from here.
#ifndef VARSTORE_COMMON_VARIABLE_FILE_H
#define VARSTORE_COMMON_VARIABLE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/wire_format.h"
#include "varstore/varstore.h"

namespace varstore::common {

// Relative to the host's working folder; a backslash separates folders.
inline constexpr const char kDefaultVariableFile[] = "data\\var.dat";

// The setting [var] path of the settings module: the file of the last
// var_load that named one.
inline constexpr const char kVariableFileSection[] = "var";
inline constexpr const char kVariableFileKey[] = "path";

inline constexpr std::size_t kFileHeaderSize = 2 * kInt32Size;
inline constexpr std::size_t kFileRecordSize = sizeof(var_info);
static_assert(kFileRecordSize == 328, "a record of the variable file is 328 bytes");

struct FileHeader {
  std::int32_t version = 0;
  std::int32_t count = 0;
};

inline void encode_file_header(std::int32_t count, unsigned char out[kFileHeaderSize]) {
  encode_int32_le(VAR_FILE_VERSION, out);
  encode_int32_le(count, out + kInt32Size);
}

inline FileHeader decode_file_header(const unsigned char in[kFileHeaderSize]) {
  return {decode_int32_le(in), decode_int32_le(in + kInt32Size)};
}

// The size of a whole file of `count` records.
constexpr std::uint64_t whole_file_size(std::int32_t count) {
  return kFileHeaderSize + kFileRecordSize * static_cast<std::uint64_t>(count);
}

// The journal of a variable file is FILE.journal; while a save replaces the
// file, records go to FILE.journal.next; a journal that does not belong to
// the file is set aside as JOURNAL.refused.
inline constexpr const char kJournalSuffix[] = ".journal";
inline constexpr const char kNextJournalSuffix[] = ".next";
inline constexpr const char kRefusedJournalSuffix[] = ".refused";

inline std::string journal_path(std::string_view file) {
  return std::string(file) + kJournalSuffix;
}

inline std::string next_journal_path(std::string_view file) {
  return journal_path(file) + kNextJournalSuffix;
}

}  // namespace varstore::common

#endif
