/*
 * Keeps the alarms on disk as a checksummed main file and a journal of the changes since. load
 * replays both into kept_ and the book, and start, which must come after it, rewrites the main
 * file from kept_, begins a new journal and runs the writer thread. keep and keep_state only queue
 * lines under the mutex; run takes them in groups, and write_lines appends and syncs them, then
 * mirrors them into kept_. compact folds the journal into the main file when it grows too large
 * and at a stop. kept_ and the journal have no lock, as just one thread uses them at a time.
 */
#include "alarm_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/checked_open.h"
#include "platform/checksum.h"
#include "platform/random_text.h"

namespace varstore::vard::alarms {

namespace {

namespace platform = varstore::platform;

constexpr std::string_view kFileMagic = "varstore-alarms";
constexpr std::string_view kJournalMagic = "varstore-alarms-journal";
// The longest the writer sleeps before it looks for lines. Queuing a line does not wake it, so
// lines handed over in this time share one append and one sync.
constexpr std::int64_t kGroupMs = 10;
// The history lines that wait for the disk at most; more are left out (the
// states are kept whatever).
constexpr std::size_t kMostWaiting = 100'000;

std::string hex8(std::uint32_t value) {
  // Eight digits and the closing zero. The fixed width is what read_hex8 and the journal's line
  // layout count on.
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", value);
  return buf;
}

// Takes exactly eight hex digits, with no sign or prefix. `out` is left as it was when the text
// does not parse.
bool read_hex8(std::string_view text, std::uint32_t &out) {
  if (text.size() != 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + 8, out, 16);
  return ec == std::errc{} && end == text.data() + 8;
}

std::uint32_t crc_of(std::string_view text) {
  return platform::crc32_continue(0, text.data(), text.size());
}

// Reads the whole regular file at path, refusing a link; ENOENT when missing.
bool read_own_file(const std::string &path, std::string &out, std::string &error) {
  struct stat st {};
  const int fd = platform::open_for_reading(path, platform::Links::kRefuse, &st);
  if (fd < 0) {
    error = path + ": " + platform::open_failure_text(errno);
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  // read may return less than was asked for or be interrupted, so it is repeated until the size
  // found at opening is reached.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  ::close(fd);
  if (done != out.size()) {
    error = path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

// lstat does not follow links, so a link with no target counts as present and read_own_file then
// refuses it. Any error other than ENOENT counts as present too, so load fails instead of starting
// with no alarms.
bool missing(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The version word of a first line "MAGIC VERSION ...".
bool check_first_line(std::string_view line, std::string_view magic, const std::string &path,
                      std::string_view &rest, std::string &error) {
  // The space after the magic word is needed to tell the files apart: the journal's magic begins
  // with that of the main file, but goes on with '-'. The size is compared first so that the index
  // stays inside the line.
  if (line.substr(0, magic.size()) != magic || line.size() <= magic.size() ||
      line[magic.size()] != ' ') {
    error = path + " is not an alarm file of varstore (it does not begin with " +
            std::string(magic) + ")";
    return false;
  }
  rest = line.substr(magic.size() + 1);
  const std::size_t space = rest.find(' ');
  const std::string_view version = rest.substr(0, space);
  int number = 0;
  const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), number);
  if (ec != std::errc{} || end != version.data() + version.size()) {
    error = path + " is damaged: its format version '" + std::string(version) + "' is no number";
    return false;
  }
  if (number > kAlarmFileVersion) {
    error = path + " is of format " + std::to_string(number) + ", newer than this vard reads (" +
            std::to_string(kAlarmFileVersion) + "); start the vard that wrote it";
    return false;
  }
  if (number < 1) {
    error = path + " is damaged: format version " + std::to_string(number);
    return false;
  }
  // What follows the version: the journal's id in "varstore-alarms-journal VERSION ID", and
  // nothing in the main file's first line.
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return true;
}

}  // namespace

AlarmFiles::AlarmFiles(std::string variable_file)
    : file_(variable_file + kAlarmFileSuffix), journal_(variable_file + kAlarmJournalSuffix) {}

AlarmFiles::~AlarmFiles() {
  stop();
}

// Applies one line to the map, for load as well as for mirror, so that memory and a later replay
// agree. The line is read first, and a bad one changes nothing. Lines are kept as text and go back
// into the file unchanged.
bool AlarmFiles::apply(const std::string &text, std::map<std::string, Kept> &into,
                       std::string &error) {
  Line line;
  if (!read_line(text, line, error)) return false;
  switch (line.kind) {
    case LineKind::kDefinition:
      into[line.name].definition = text;
      break;
    case LineKind::kRemoval:
      // Takes the state and the history along, so a later definition of the same name starts
      // afresh.
      into.erase(line.name);
      break;
    case LineKind::kState:
      into[line.name].state = text;
      break;
    case LineKind::kHistory: {
      auto &history = into[line.name].history;
      history.push_back(text);
      while (history.size() > kHistoryKept) history.pop_front();
      break;
    }
  }
  return true;
}

// Fills a local map first. The book and kept_ are touched only after both files have been read, so
// damage found on the way leaves them as they were.
bool AlarmFiles::load(AlarmBook &book, std::string &error) {
  std::map<std::string, Kept> kept;
  std::uint32_t file_journal = 0;
  bool has_file = false;
  if (!missing(file_)) {
    std::string bytes;
    if (!read_own_file(file_, bytes, error)) return false;
    has_file = true;
    // The last line, "end CRC", sums every byte before it.
    const std::size_t end_line = bytes.rfind("\nend ");
    std::uint32_t crc = 0;
    // "\nend " is 5 characters, followed by 8 digits and a newline, so the digits start at
    // end_line + 5 and their length is size - end_line - 6, which is 8 for a whole file.
    if (end_line == std::string::npos || bytes.back() != '\n' ||
        !read_hex8(std::string_view(bytes).substr(end_line + 5, bytes.size() - end_line - 6),
                   crc)) {
      std::string_view first(bytes);
      first = first.substr(0, first.find('\n'));
      std::string_view rest;
      // The first line is checked before damage is reported, so that a file of another kind or of
      // a newer format gets its own message.
      if (!check_first_line(first, kFileMagic, file_, rest, error)) return false;
      error = file_ + " is damaged: it does not end with its checksum (cut short?)";
      return false;
    }
    // Includes the newline before "end", as file_bytes sums it too. So every line in the body has
    // its newline, and the find below succeeds each time.
    const std::string_view body(bytes.data(), end_line + 1);
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < body.size()) {
      const std::size_t stop = body.find('\n', start);
      const std::string line(body.substr(start, stop - start));
      start = stop + 1;
      ++number;
      if (number == 1) {
        std::string_view rest;
        if (!check_first_line(line, kFileMagic, file_, rest, error)) return false;
        // Checked after the version, since a newer format may be summed in another way.
        if (crc_of(body) != crc) {
          error = file_ + " is damaged: its checksum does not match its content";
          return false;
        }
        continue;
      }
      // The id of the journal that continues this file, to be compared with the journal's own
      // first line below.
      if (line.rfind("journal ", 0) == 0) {
        if (!read_hex8(std::string_view(line).substr(8), file_journal)) {
          error = file_ + " is damaged at line " + std::to_string(number);
          return false;
        }
        continue;
      }
      std::string why;
      if (!apply(line, kept, why)) {
        error = file_ + " is damaged at line " + std::to_string(number) + ": " + why;
        return false;
      }
    }
  }
  if (!missing(journal_)) {
    std::string bytes;
    if (!read_own_file(journal_, bytes, error)) return false;
    const std::size_t first_end = bytes.find('\n');
    std::string_view rest;
    if (first_end == std::string::npos) {
      bytes.clear();  // a journal cut short before its first line: nothing in it
    } else if (!check_first_line(std::string_view(bytes).substr(0, first_end), kJournalMagic,
                                 journal_, rest, error)) {
      return false;
    }
    std::uint32_t id = 0;
    // A journal that does not continue the file is one a compaction replaced
    // the file over, before it began the next: the file holds it all.
    const bool continues =
        !bytes.empty() && read_hex8(rest, id) && (!has_file || id == file_journal);
    std::size_t start = first_end + 1;
    std::size_t number = 1;
    while (continues && start < bytes.size()) {
      const std::size_t stop = bytes.find('\n', start);
      ++number;
      if (stop == std::string::npos) break;  // a torn last line
      const std::string_view line(bytes.data() + start, stop - start);
      start = stop + 1;
      std::uint32_t crc = 0;
      const bool last = start >= bytes.size();
      // A line is 8 hex digits, a space and the text, so the shortest has 10 characters. The
      // checksum covers only the text.
      if (line.size() < 10 || !read_hex8(line.substr(0, 8), crc) || line[8] != ' ' ||
          crc_of(line.substr(9)) != crc) {
        // Only the last line may be bad, as an append cut short leaves its damage at the end. A
        // bad line with others after it is real damage, and going on would lose a change without a
        // word.
        if (last) break;  // torn by a kill in the middle of an append
        error = journal_ + " is damaged at line " + std::to_string(number) +
                " (its checksum does not match); move it away to start without its changes";
        return false;
      }
      std::string why;
      if (!apply(std::string(line.substr(9)), kept, why)) {
        error = journal_ + " is damaged at line " + std::to_string(number) + ": " + why;
        return false;
      }
    }
  }
  for (auto &[name, k] : kept) {
    if (k.definition.empty()) continue;  // a state without definition: removed
    Line def, state;
    std::string why;
    // These lines were read once already in apply, so the results are not checked again.
    read_line(k.definition, def, why);
    if (!k.state.empty()) read_line(k.state, state, why);
    std::deque<HistoryEntry> history;
    for (const std::string &h : k.history) {
      Line entry;
      if (read_line(h, entry, why)) history.push_back(entry.entry);
    }
    book.restore(name, def.definition, state.state, std::move(history));
  }
  for (auto it = kept.begin(); it != kept.end();) {
    it = it->second.definition.empty() ? kept.erase(it) : std::next(it);
  }
  kept_ = std::move(kept);
  return true;
}

// The definition comes before the state and history of its name, and the checksum is taken over
// all that was written before the "end" line.
std::string AlarmFiles::file_bytes(std::uint32_t journal_id) const {
  std::string out = std::string(kFileMagic) + " " + std::to_string(kAlarmFileVersion) + "\n";
  out += "journal " + hex8(journal_id) + "\n";
  for (const auto &[name, k] : kept_) {
    out += k.definition + "\n";
    if (!k.state.empty()) out += k.state + "\n";
    for (const std::string &h : k.history) out += h + "\n";
  }
  out += "end " + hex8(crc_of(out)) + "\n";
  return out;
}

// Writes kept_ as the new main file, then begins an empty journal with a new id. The order
// matters: if the process ends between the two, the old journal no longer matches the id in the
// file and load skips it, its lines being in the file already.
bool AlarmFiles::compact(std::string &error) {
  std::uint32_t id = 0;
  read_hex8(platform::random_hex(4), id);
  // The new id must differ from the present one, or the old journal would seem to continue the new
  // file.
  if (id == journal_id_) ++id;
  const mode_t mode = platform::replacement_mode(file_);
  if (platform::replace_file(file_, file_bytes(id), mode) != 0) {
    error = "cannot write " + file_ + ": " + std::strerror(errno);
    return false;
  }
  const std::string header =
      std::string(kJournalMagic) + " " + std::to_string(kAlarmFileVersion) + " " + hex8(id) + "\n";
  platform::AppendFile fresh;
  if (!fresh.create_replacing(journal_, header.data(), header.size(), file_)) {
    error = "cannot begin " + journal_ + ": " + std::strerror(errno);
    return false;
  }
  out_ = std::move(fresh);
  journal_id_ = id;
  return true;
}

bool AlarmFiles::start(std::string &error) {
  // Done before the thread exists, so that the writer finds an open journal and nothing else is
  // using kept_.
  if (!compact(error)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void AlarmFiles::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop, or one without a start, ends here, so the destructor can call it in any case.
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // A stop leaves everything in the file, with an empty journal.
  std::string error;
  // The thread has ended, so kept_ and the journal can be used here without the lock. If a failed
  // write left lines waiting, the journal stays as it is.
  if (waiting_.empty()) compact(error);
}

void AlarmFiles::keep(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // A line left out is not counted in handed_, so flush does not wait for it. Definitions and
    // removals are still queued above the bound.
    if (waiting_.size() >= kMostWaiting && line.rfind("history ", 0) == 0) return;
    waiting_.push_back(std::move(line));
    ++handed_;
  }
}

// Only the newest state of a name needs to reach the disk, so one that is still waiting is
// overwritten. This keeps an alarm that changes often from filling the queue.
void AlarmFiles::keep_state(const std::string &name, std::string line) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_state_.find(name);
  if (found != waiting_state_.end()) {
    waiting_[found->second] = std::move(line);
    return;
  }
  waiting_state_[name] = waiting_.size();
  waiting_.push_back(std::move(line));
  ++handed_;
}

bool AlarmFiles::flush(std::string &error) {
  std::unique_lock lock(mutex_);
  // Waits only for what was handed over up to now. Lines that other threads add later do not
  // prolong the wait.
  const std::uint64_t mine = handed_;
  cv_.notify_all();
  const bool done = done_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    return written_ >= mine || failed_at_ >= mine || !thread_.joinable();
  });
  if (written_ >= mine) return true;
  error = !done ? "the alarm journal " + journal_ + " did not write in 10 s"
                : "cannot write the alarm journal " + journal_ + ": " + failure_;
  return false;
}

void AlarmFiles::mirror(const std::string &line) {
  std::string ignored;
  apply(line, kept_, ignored);
  // Unlike load, this keeps a name that has only a state or history and no definition.
  for (auto it = kept_.begin(); it != kept_.end();) {
    it = it->second.definition.empty() && it->second.state.empty() && it->second.history.empty()
             ? kept_.erase(it)
             : std::next(it);
  }
}

bool AlarmFiles::write_lines(const std::vector<std::string> &lines, std::string &error) {
  std::string bytes;
  for (const std::string &line : lines) {
    bytes += hex8(crc_of(line));
    bytes += ' ';
    bytes += line;
    bytes += '\n';
  }
  // The lines go into kept_ only after the sync, so a compaction never puts into the main file
  // what the journal failed to take.
  if (!out_.append(bytes.data(), bytes.size()) || !out_.sync()) {
    error = std::strerror(errno);
    return false;
  }
  for (const std::string &line : lines) mirror(line);
  if (out_.size() >= compaction_bytes_) {
    std::string why;
    compact(why);  // a failed compaction leaves the journal to grow; tried again
  }
  return true;
}

void AlarmFiles::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Returns at once if lines came in during the last write. Otherwise the timeout ends the
    // sleep, or flush and stop cut it short.
    cv_.wait_for(lock, std::chrono::milliseconds(kGroupMs),
                 [&] { return stopping_ || (!waiting_.empty() && handed_ > written_); });
    if (waiting_.empty()) {
      written_ = handed_;
      done_cv_.notify_all();
      if (stopping_) return;
      continue;
    }
    std::vector<std::string> lines;
    lines.swap(waiting_);
    // The positions point into the vector just taken away. Left in place, they would make
    // keep_state write to the wrong line or past the end.
    waiting_state_.clear();
    // Read under the same lock as the swap, so it counts the lines taken and not those that arrive
    // during the write.
    const std::uint64_t upto = handed_;
    // The disk is written without the lock, so keep and keep_state do not wait for a sync.
    lock.unlock();
    std::string error;
    const bool ok = write_lines(lines, error);
    lock.lock();
    if (ok) {
      written_ = upto;
    } else {
      // Kept for the next group, before what came meanwhile.
      failure_ = error;
      failed_at_ = upto;
      // Older lines go first because a replay lets the later line win. The insertion also shifts
      // the positions of the newer lines, which is why waiting_state_ is cleared again.
      lines.insert(lines.end(), std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.end()));
      waiting_.swap(lines);
      waiting_state_.clear();
      if (stopping_) return;
    }
    done_cv_.notify_all();
    if (stopping_ && waiting_.empty()) return;
  }
}

}  // namespace varstore::vard::alarms
