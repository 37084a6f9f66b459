// vard's own reading of the variable file before the library loads it.
//
// The library's load takes what its rules take (a short count, a record cut
// short, a second record with a taken id or name are all loaded as far as
// they go), and the first save then writes the smaller store over the file.
// vard serves only a file that is whole: exactly the records its count
// promises, no bytes after them, every id and every name once.
#ifndef VARSTORE_VARD_FILE_CHECK_H
#define VARSTORE_VARD_FILE_CHECK_H

#include <string>

namespace varstore::vard {

struct FileCheck {
  enum class Verdict { kWhole, kCorrupt, kUnreadable };
  Verdict verdict = Verdict::kWhole;
  std::string reason;  // for kCorrupt and kUnreadable: what is wrong
  int records = 0;     // for kWhole: the records the file holds
};

// Reads the file at `path` whole (it must exist).
FileCheck check_variable_file(const std::string &path);

}  // namespace varstore::vard

#endif
