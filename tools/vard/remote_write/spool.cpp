/*
 * Keeps a first-in, first-out queue of request bodies as records in numbered files, with memory as
 * the fallback when a record cannot be written. open comes first and rebuilds the queue from the
 * files it finds; append adds at the back; wait_head shows the front without removing it, and done
 * flags it, takes it off and lets used-up files go. The running totals change together with the
 * entries and files they count. open, append and the other public calls take lock_ themselves, so
 * the private helpers expect it held and must not call back into a public one.
 */
#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/event_format.h"
#include "platform/checksum.h"

namespace varstore::vard::remote_write {

namespace {

// A record: this header, then the body.
//   0 magic u32 · 4 flags u32 · 8 body length u32 · 12 samples u32 ·
//   16 oldest time i64 (ms) · 24 CRC-32 of bytes 8..24 and the body u32 ·
//   28 reserved u32
constexpr uint32_t kMagic = 0x31575256;  // "VRW1"
constexpr std::size_t kHeaderSize = 32;
// The flags are bits of one word at offset 4. A record that carries kAttempted without kDone is
// queued again at the next start, with its attempted mark kept.
constexpr uint32_t kAttempted = 1;
constexpr uint32_t kDone = 2;
// A body larger than this is no request of ours: the record is damaged.
constexpr uint32_t kMostBody = 64u << 20;
constexpr const char *kSuffix = ".spool";

// A sixteenth of the bound, so that dropping the oldest segment gives up only a small share of the
// spool, kept between 64 KiB and 16 MiB. A bound of 64 MiB gives segments of 4 MiB; one of 1 GiB
// would give 64 MiB and is held to 16 MiB.
int64_t segment_size_for(int64_t bound) {
  return std::clamp<int64_t>(bound / 16, 64 << 10, 16 << 20);
}

// Sixteen lower-case hex digits, padded with zeros: number 26 becomes 000000000000001a.spool. That
// is 22 characters and fits the buffer with its end mark.
std::string segment_name(uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", number, kSuffix);
  return name;
}

// Accepts exactly what segment_name writes, so that a number read here leads back to the same file
// name. Upper-case digits and other lengths are refused, and so is number 0, which in an Entry
// means held in memory.
bool parse_segment_name(const char *name, uint64_t *number) {
  const std::size_t n = std::strlen(name);
  if (n != 16 + std::strlen(kSuffix) || std::strcmp(name + 16, kSuffix) != 0) return false;
  uint64_t value = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    // Each digit shifts the value by four bits; sixteen digits fill the 64 bits without overflow.
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  *number = value;
  return value != 0;
}

// Covers the length, sample count and oldest time, then the body. The flags lie outside it, so
// set_flags can rewrite them in place without making the record look damaged.
uint32_t record_crc(const unsigned char *header, const char *body, std::size_t length) {
  uint32_t crc = platform::crc32_continue(0, header + 8, 16);
  return platform::crc32_continue(crc, body, length);
}

// Goes on after short writes and interrupted calls. On false, errno holds the reason, which append
// puts in the log, and part of the data may already be in the file.
bool write_all(int fd, const char *data, std::size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing sets no errno, so one is supplied for the caller's message.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// True only when all of size was read; reaching the end of the file early counts as failure. The
// contents of out are not to be used after false.
bool read_all(int fd, std::string &out, int64_t offset, std::size_t size) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, out.data() + got, size - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string mib(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

Spool::Spool(std::string folder, int64_t disk_bytes, int64_t memory_bytes, Log log)
    : folder_(std::move(folder)),
      disk_bound_(disk_bytes),
      memory_bound_(memory_bytes),
      segment_bytes_(segment_size_for(disk_bytes)),
      log_(std::move(log)) {
  // An empty function would throw when called; this stand-by lets note call log_ without a check.
  if (!log_) log_ = [](bool, const std::string &) {};
}

// Only closes descriptors. The files stay, and the records not done in them are what the next open
// reads; bodies held in memory go with the object.
Spool::~Spool() {
  for (Segment &s : segments_) close(s.fd);
  if (folder_fd_ >= 0) close(folder_fd_);
}

// Called with lock_ held, so the log function must not call back into this Spool: the mutex cannot
// be locked twice by one thread.
void Spool::note(bool error, const std::string &line) {
  log_(error, "remote write: " + line);
}

bool Spool::open(std::string *error) {
  std::lock_guard guard(lock_);
  // folder_fd_ stays -1, which is how append knows to keep requests in memory.
  if (disk_bound_ <= 0) return true;
  if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    // A disk that takes nothing now is no reason to stop: requests wait in
    // memory until it does.
    note(true, "cannot make the spool folder " + folder_ + ": " + std::strerror(errno) +
                   "; requests wait in memory (" + mib(memory_bound_) + " at most)");
    disk_failing_ = true;
    return true;
  }
  // Later opens and deletions go through this descriptor, so they reach the very folder checked
  // here even if its path is renamed or replaced.
  folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (folder_fd_ < 0 || fstat(folder_fd_, &st) != 0) {
    *error = "the spool folder " + folder_ + " cannot be used: " +
             (errno == ELOOP || errno == ENOTDIR ? std::string("it is a link or not a folder")
                                                 : std::string(std::strerror(errno)));
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = "the spool folder " + folder_ + " belongs to another user";
    return false;
  }
  // Any permission bit for group or others refuses the folder: mode 0750 leaves 050 here, mode
  // 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    *error = "the spool folder " + folder_ + " is open to other users: make it mode 0700";
    return false;
  }
  std::vector<uint64_t> numbers;
  // closedir closes the descriptor that fdopendir took over, so the listing gets a duplicate and
  // folder_fd_ stays open.
  const int listing = dup(folder_fd_);
  DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    *error = "cannot read the spool folder " + folder_ + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent *e = readdir(dir)) {
    uint64_t number = 0;
    if (parse_segment_name(e->d_name, &number)) numbers.push_back(number);
  }
  closedir(dir);
  // readdir promises no order. Segments must be read by rising number, since that gives the
  // tickets and the queue their order from oldest to newest.
  std::sort(numbers.begin(), numbers.end());
  for (uint64_t number : numbers) read_segment(number);
  // Counts files that read_segment refused too, so that a new segment does not meet an existing
  // name.
  if (!numbers.empty()) next_segment_ = numbers.back() + 1;
  retire_segments();
  if (!entries_.empty()) {
    note(false, "the spool " + folder_ + " holds " + std::to_string(waiting_samples_) +
                    " samples in " + std::to_string(entries_.size()) +
                    " requests from before: sent first");
  }
  return true;
}

// Walks the records from the start of the file, each found from the length of the one before: with
// bodies of 100 and 50 bytes, records begin at 0 and 132 and the walk ends at 214.
void Spool::read_segment(uint64_t number) {
  const std::string name = segment_name(number);
  // Opened for writing as well, because the flags of its records are still to be set.
  const int fd = openat(folder_fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    note(true, "spool segment " + name + " is not a file of vard's own (" +
                   (fd < 0 ? std::string(std::strerror(errno)) : std::string("refused")) +
                   "): left alone");
    if (fd >= 0) close(fd);
    return;
  }
  Segment segment{number, fd, st.st_size, 0, true};
  int64_t offset = 0;
  std::string header, body;
  while (offset + static_cast<int64_t>(kHeaderSize) <= st.st_size) {
    if (!read_all(fd, header, offset, kHeaderSize)) break;
    const auto *h = reinterpret_cast<const unsigned char *>(header.data());
    const auto magic = events::get_le<uint32_t>(h);
    const auto flags = events::get_le<uint32_t>(h + 4);
    const auto length = events::get_le<uint32_t>(h + 8);
    // The length is checked against the limit and the file size before the body is read, so that a
    // damaged length cannot ask for a huge buffer.
    if (magic != kMagic || length > kMostBody ||
        offset + static_cast<int64_t>(kHeaderSize + length) > st.st_size ||
        !read_all(fd, body, offset + kHeaderSize, length) ||
        record_crc(h, body.data(), length) != events::get_le<uint32_t>(h + 24))
      break;
    // A finished record is not queued, but the walk still steps over it to reach the next.
    if ((flags & kDone) == 0) {
      Entry entry;
      entry.ticket = next_ticket_++;
      entry.segment = number;
      entry.offset = offset;
      entry.length = length;
      entry.samples = events::get_le<uint32_t>(h + 12);
      entry.oldest_ms = events::get_le<int64_t>(h + 16);
      entry.attempted = (flags & kAttempted) != 0;
      waiting_samples_ += entry.samples;
      ++segment.live;
      entries_.push_back(std::move(entry));
    }
    offset += static_cast<int64_t>(kHeaderSize + length);
  }
  if (offset < st.st_size) {
    // The end of what a crash cut short, or damage: what follows cannot be
    // told apart from noise.
    damaged_bytes_ += static_cast<uint64_t>(st.st_size - offset);
    note(true, "spool segment " + name + " is damaged after byte " + std::to_string(offset) +
                   ": its last " + std::to_string(st.st_size - offset) + " bytes are passed over");
  }
  // The whole file counts towards the disk bound, its finished records and unread end included.
  disk_total_ += st.st_size;
  segments_.push_back(segment);
}

// Null when the segment has been dropped or retired. The pointer holds only while lock_ is held
// and that segment stays in the deque.
Spool::Segment *Spool::segment_of(uint64_t number) {
  for (Segment &s : segments_) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

// O_EXCL makes an existing file of that name an error instead of writing over it. The number moves
// on only after success, so a failed try uses the same name next time.
bool Spool::roll_segment() {
  const std::string name = segment_name(next_segment_);
  const int fd =
      openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);  // whatever the umask
  segments_.push_back({next_segment_++, fd, 0, 0, false});
  return true;
}

// Removes the front segment with its waiting entries, then its file. It needs at least one
// segment; the loop in write_record sees to that.
void Spool::drop_oldest_segment() {
  // A copy, since the number, descriptor and size are still needed after the pop.
  Segment oldest = segments_.front();
  segments_.pop_front();
  uint64_t samples = 0, requests = 0;
  int64_t from = 0;
  while (!entries_.empty() && entries_.front().segment == oldest.number) {
    if (requests == 0) from = entries_.front().oldest_ms;
    samples += entries_.front().samples;
    ++requests;
    waiting_samples_ -= entries_.front().samples;
    entries_.pop_front();
  }
  // Memory entries never precede one on disk of an older segment, but a
  // request in the middle may belong to it when the disk failed between.
  std::erase_if(entries_, [&](const Entry &e) {
    if (e.segment != oldest.number) return false;
    samples += e.samples;
    ++requests;
    waiting_samples_ -= e.samples;
    return true;
  });
  close(oldest.fd);
  unlinkat(folder_fd_, segment_name(oldest.number).c_str(), 0);
  disk_total_ -= oldest.size;
  if (samples > 0) {
    dropped_samples_ += samples;
    note(true, "the spool is full (" + mib(disk_bound_) + "): dropped its oldest " +
                   std::to_string(samples) + " samples in " + std::to_string(requests) +
                   " requests, from time " + std::to_string(from) + " ms on");
  }
}

// Takes out the first entry held in memory and leaves those on disk in place. append calls it
// after queueing, so a request larger than the whole memory bound is itself dropped.
void Spool::drop_memory_entry() {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->segment != 0) continue;
    dropped_samples_ += it->samples;
    waiting_samples_ -= it->samples;
    memory_total_ -= static_cast<int64_t>(it->body.size());
    note(true, "requests held in memory pass " + mib(memory_bound_) + ": dropped the oldest, " +
                   std::to_string(it->samples) + " samples from time " +
                   std::to_string(it->oldest_ms) + " ms on");
    entries_.erase(it);
    return;
  }
}

// Puts the record at the end of the newest segment, or in a new one when it would not fit: with
// segments of 65536 bytes, 60000 used and 6000 needed, a new one is begun. On false the entry is
// unchanged and errno tells why.
bool Spool::write_record(Entry &entry, const std::string &body) {
  const int64_t need = static_cast<int64_t>(kHeaderSize + body.size());
  // A segment of an earlier run is never written again but for its flags.
  const bool fits = !segments_.empty() && !segments_.back().earlier &&
                    segments_.back().size + need <= segment_bytes_;
  const bool fresh = !fits;
  // Room first, the oldest going: never the segment being written.
  while (disk_total_ + need > disk_bound_ && segments_.size() > (fresh ? 0u : 1u))
    drop_oldest_segment();
  // An empty segment of this run is used as it is, even for a record larger than segment_bytes_,
  // which then has the segment to itself.
  if (fresh && (segments_.empty() || segments_.back().earlier || segments_.back().size > 0) &&
      !roll_segment())
    return false;
  Segment &segment = segments_.back();
  // Zeros leave the flags and the reserved word clear: neither attempted nor done.
  std::string record(kHeaderSize, '\0');
  auto *h = reinterpret_cast<unsigned char *>(record.data());
  events::put_le<uint32_t>(h, kMagic);
  events::put_le<uint32_t>(h + 8, static_cast<uint32_t>(body.size()));
  events::put_le<uint32_t>(h + 12, entry.samples);
  events::put_le<int64_t>(h + 16, entry.oldest_ms);
  // Computed last, as it covers the fields just filled in.
  events::put_le<uint32_t>(h + 24, record_crc(h, body.data(), body.size()));
  record += body;
  if (!write_all(segment.fd, record.data(), record.size(), segment.size)) {
    // Kept aside because ftruncate may overwrite errno.
    const int reason = errno;
    // Cut back, so that the next record does not land behind a torn one.
    if (ftruncate(segment.fd, segment.size) != 0) {
      // The torn record's checksum ends what a start reads of the segment.
    }
    errno = reason;
    return false;
  }
  // The books change only after the whole record is written. After a failure segment.size still
  // marks the old end, and the next record goes there.
  entry.segment = segment.number;
  entry.offset = segment.size;
  segment.size += need;
  ++segment.live;
  disk_total_ += need;
  return true;
}

void Spool::append(SealedBatch &&batch) {
  if (batch.samples == 0) return;
  std::lock_guard guard(lock_);
  Entry entry;
  entry.ticket = next_ticket_++;
  entry.length = static_cast<uint32_t>(batch.body.size());
  entry.samples = batch.samples;
  entry.oldest_ms = batch.oldest_ms;
  // With no folder open the disk is not tried. A failed write leaves entry.segment at 0, which
  // marks the entry as held in memory.
  const bool on_disk = folder_fd_ >= 0 && write_record(entry, batch.body);
  if (folder_fd_ >= 0) {
    if (!on_disk && !disk_failing_) {
      note(true, "cannot write the spool " + folder_ + ": " + std::strerror(errno) +
                     "; requests wait in memory (" + mib(memory_bound_) +
                     " at most, lost at a stop) until it takes writes again");
    } else if (on_disk && disk_failing_) {
      note(false, "the spool " + folder_ + " takes writes again");
    }
    // Remembered so that the log gets one line when writing begins to fail and one when it works
    // again, not one for each request.
    disk_failing_ = !on_disk;
  }
  if (!on_disk) {
    memory_total_ += static_cast<int64_t>(batch.body.size());
    entry.body = std::move(batch.body);
  }
  waiting_samples_ += entry.samples;
  entries_.push_back(std::move(entry));
  while (memory_total_ > memory_bound_) drop_memory_entry();
  ready_.notify_all();
}

// The entry stays at the front, so the same request comes back on each call until done is called
// with its ticket or it is dropped.
bool Spool::wait_head(Head *out, std::chrono::milliseconds most) {
  std::unique_lock lock(lock_);
  // Compared with the count at entry, so a wake from before this call does not end the wait.
  const uint64_t woken = woken_;
  ready_.wait_for(lock, most, [&] { return !entries_.empty() || woken_ != woken; });
  if (entries_.empty() || woken_ != woken) return false;
  const Entry &e = entries_.front();
  if (e.segment == 0) {
    // Copied, not moved: the body is needed again if the send fails.
    out->body = e.body;
  } else {
    const Segment *segment = segment_of(e.segment);
    if (segment == nullptr || !read_all(segment->fd, out->body, e.offset + kHeaderSize, e.length)) {
      // Unreadable now: passed over, as a damaged record is at a start.
      note(true, "cannot read back a request of the spool (" + std::string(std::strerror(errno)) +
                     "): its " + std::to_string(e.samples) + " samples are lost");
      dropped_samples_ += e.samples;
      // done takes lock_ itself, so the lock is released first; the ticket is copied because the
      // entry may be gone once others can run.
      const uint64_t ticket = e.ticket;
      lock.unlock();
      done(ticket);
      return false;
    }
  }
  out->ticket = e.ticket;
  out->samples = e.samples;
  out->oldest_ms = e.oldest_ms;
  out->attempted = e.attempted;
  return true;
}

void Spool::wake_all() {
  std::lock_guard guard(lock_);
  ++woken_;
  ready_.notify_all();
}

void Spool::set_flags(const Entry &e, uint32_t flags) {
  if (e.segment == 0) return;
  const Segment *segment = segment_of(e.segment);
  if (segment == nullptr) return;
  unsigned char bytes[4];
  events::put_le<uint32_t>(bytes, flags);
  // A flag that does not reach the disk only means a request sent again.
  write_all(segment->fd, reinterpret_cast<const char *>(bytes), 4, e.offset + 4);
}

// The front may have been dropped since wait_head returned it; the ticket then differs and the
// call does nothing.
void Spool::mark_attempted(uint64_t ticket) {
  std::lock_guard guard(lock_);
  if (entries_.empty() || entries_.front().ticket != ticket) return;
  entries_.front().attempted = true;
  set_flags(entries_.front(), kAttempted);
}

void Spool::done(uint64_t ticket) {
  std::lock_guard guard(lock_);
  if (entries_.empty() || entries_.front().ticket != ticket) return;
  Entry &e = entries_.front();
  // The entry is used up to the pop below and not after it, as e refers into the deque.
  set_flags(e, kAttempted | kDone);
  if (Segment *segment = e.segment != 0 ? segment_of(e.segment) : nullptr) --segment->live;
  if (e.segment == 0) memory_total_ -= static_cast<int64_t>(e.body.size());
  waiting_samples_ -= e.samples;
  entries_.pop_front();
  retire_segments();
}

void Spool::retire_segments() {
  // Segments whose records are all done go; the one being written only once
  // it has grown (so that a receiver that keeps up costs no file a request).
  while (!segments_.empty()) {
    // Only the front is looked at: a finished segment behind one with waiting records stays until
    // its turn.
    Segment &front = segments_.front();
    const bool writing = segments_.size() == 1 && !front.earlier;
    // With segments of 64 KiB, the one being written is kept until it holds 16 KiB, even when all
    // its records are done.
    if (front.live > 0 || (writing && front.size < segment_bytes_ / 4)) break;
    close(front.fd);
    unlinkat(folder_fd_, segment_name(front.number).c_str(), 0);
    disk_total_ -= front.size;
    segments_.pop_front();
  }
}

// Taken under one lock, so the figures belong to the same moment.
SpoolFigures Spool::figures() const {
  std::lock_guard guard(lock_);
  SpoolFigures f;
  f.waiting_requests = entries_.size();
  f.waiting_samples = waiting_samples_;
  f.disk_bytes = disk_total_;
  f.memory_bytes = memory_total_;
  f.oldest_ms = entries_.empty() ? 0 : entries_.front().oldest_ms;
  f.dropped_samples = dropped_samples_;
  f.damaged_bytes = damaged_bytes_;
  f.disk_failing = disk_failing_;
  return f;
}

}  // namespace varstore::vard::remote_write
