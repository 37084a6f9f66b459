/*
 * Judges a variable file through one descriptor, cheapest test first: open, header, version, count
 * against exact size, then the records in blocks for repeated ids and names. The first rule that
 * fails ends the check with its verdict, and later steps lean on earlier ones: the record loop
 * reads only offsets that the size comparison has shown to lie inside the file.
 */
#include "file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/variable_file.h"
#include "platform/checked_open.h"
#include "varstore/varstore.h"

namespace varstore::vard {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(common::kFileHeaderSize);
constexpr auto kRecordSize = static_cast<std::int64_t>(common::kFileRecordSize);
// Bounds the buffer to 1024 records whatever count the header claims.
constexpr std::size_t kRecordsPerRead = 1024;

// Reads exactly `size` bytes at `offset`; false on an error or a short read.
bool read_at(int fd, unsigned char *out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, offset);
    // An interrupted read is tried again and a short one goes on from where it stopped; 0 means
    // the file ended early, and has to fail here or the loop would never finish.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

FileCheck corrupt(std::string reason) {
  return {FileCheck::Verdict::kCorrupt, std::move(reason), 0};
}

// Closes the file on each return path of the check; a copy would close the same descriptor twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileCheck check_variable_file(const std::string &path) {
  struct stat st {};
  Descriptor file(
      varstore::platform::open_for_reading(path, varstore::platform::Links::kFollow, &st));
  if (file.get() < 0) {
    return {FileCheck::Verdict::kUnreadable, varstore::platform::open_failure_text(errno), 0};
  }
  unsigned char header[kHeaderSize];
  if (st.st_size < kHeaderSize || !read_at(file.get(), header, sizeof header, 0)) {
    return corrupt(std::to_string(st.st_size) + " bytes, shorter than the header");
  }
  const common::FileHeader head = common::decode_file_header(header);
  if (head.version != VAR_FILE_VERSION) {
    return corrupt("version " + std::to_string(head.version) + " instead of " +
                   std::to_string(VAR_FILE_VERSION));
  }
  const std::int32_t count = head.count;
  if (count < 0) return corrupt("a count of " + std::to_string(count) + " records");
  // The product is 64-bit, so a large count cannot overflow it. A count of 0 passes with a file
  // that is the header alone.
  const std::int64_t expected = kHeaderSize + kRecordSize * count;
  if (st.st_size != expected) {
    // A file cut short mid-record: that part is no record, and is not taken.
    const std::int64_t partial = (st.st_size - kHeaderSize) % kRecordSize;
    // With a count of 5 and a file holding two records and 10 bytes of the next, partial is 10 and
    // the text names record 3. A cut on a record boundary, or a file that is too long, adds
    // nothing.
    const std::string cut = st.st_size < expected && partial != 0
                                ? "; it ends inside record " +
                                      std::to_string((st.st_size - kHeaderSize) / kRecordSize + 1) +
                                      ", a partial record of " + std::to_string(partial) + " of " +
                                      std::to_string(kRecordSize) + " bytes that is not taken"
                                : std::string();
    return corrupt("a count of " + std::to_string(count) + " records needs " +
                   std::to_string(expected) + " bytes, but the file has " +
                   std::to_string(st.st_size) + cut);
  }

  std::unordered_set<std::int32_t> ids;
  std::unordered_set<std::string> names;
  std::vector<unsigned char> block(kRecordsPerRead * kRecordSize);
  // A count of 2500 is read as 1024, 1024 and 452 records; both sets outlive the blocks, so a
  // repeat is found across them.
  for (std::int32_t first = 0; first < count;) {
    const std::int32_t n =
        static_cast<std::int32_t>(std::min<std::int64_t>(kRecordsPerRead, count - first));
    if (!read_at(file.get(), block.data(), static_cast<std::size_t>(n * kRecordSize),
                 static_cast<off_t>(kHeaderSize + kRecordSize * first))) {
      // The size already matched, so a failure here speaks of the reading, not of the content.
      return {FileCheck::Verdict::kUnreadable, "cannot read its records", 0};
    }
    for (std::int32_t i = 0; i < n; ++i) {
      const unsigned char *record = block.data() + i * kRecordSize;
      const std::int32_t id = common::decode_int32_le(record + offsetof(var_info, id));
      const char *name = reinterpret_cast<const char *>(record);
      // The length is bounded by the field, since a name that fills it may have no terminator.
      const std::string text(name, strnlen(name, sizeof(var_info::name)));
      const std::string where = "record " + std::to_string(first + i + 1);
      if (!ids.insert(id).second) return corrupt(where + " repeats id " + std::to_string(id));
      if (!names.insert(text).second) return corrupt(where + " repeats a name");
    }
    first += n;
  }
  return {FileCheck::Verdict::kWhole, {}, count};
}

}  // namespace varstore::vard
