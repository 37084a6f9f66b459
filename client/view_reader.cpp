/*
 * Reads a server's variables straight out of shared memory. open() connects to the local socket,
 * receives descriptors over it and maps them as segments; after that a lookup goes from name or id
 * through an index to a slot number, slot_at() turns the number into an address, and copy_slot()
 * takes a copy that no write disturbed. The socket is used again only when the view has grown or
 * check() looks for the server's end. Handles carry slot, serial and opening, by which read()
 * notices that they are out of date.
 */
#include "view_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/local_frames.h"
#include "common/view_layout.h"
#include "common/wire_format.h"
#include "context.h"
#include "platform/sealed_memory.h"
#include "platform/unix_socket.h"

namespace varstore::client {

namespace c = common;

namespace {

// A write holds a slot for nanoseconds; one that stays odd this long had
// its writer stop in mid-write.
constexpr long long kMidWriteMs = 1000;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::string int_frame(int32_t value) {
  unsigned char bytes[c::kInt32Size];
  c::encode_int32_le(value, bytes);
  return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// Reads four bytes without looking at the size, so each caller checks the frame's size first.
int32_t int_of(const std::string &frame) {
  return c::decode_int32_le(reinterpret_cast<const unsigned char *>(frame.data()));
}

}  // namespace

ViewReader::ViewReader(std::string path, int timeout_ms, bool own_user_only)
    : path_(std::move(path)), timeout_ms_(timeout_ms), own_user_only_(own_user_only) {}

ViewReader::~ViewReader() {
  unmap();
}

// The indexes go with the mappings because their slot numbers refer to them, and an indexed_ of
// all ones makes the next lookup rebuild. A second call finds nothing left to do.
void ViewReader::unmap() {
  for (const Segment &segment : segments_) platform::unmap_for_reading(segment.base, segment.size);
  segments_.clear();
  by_name_.clear();
  by_id_.clear();
  indexed_ = ~uint64_t{0};
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int ViewReader::fail(int code, std::string reason) {
  error_ = std::move(reason);
  return code;
}

// Expects no connection and no segments: a new reader, or one after unmap(). A failure may leave
// fd_ open until unmap() closes it.
int ViewReader::open() {
  const std::string endpoint = "unix://" + path_;
  fd_ = platform::connect_unix(path_, timeout_ms_);
  if (fd_ < 0) {
    const int reason = errno;
    if (reason == ETIMEDOUT)
      return fail(VARC_ERR_TIMEOUT, "no connection to " + endpoint + " in time");
    if (reason == ENAMETOOLONG)
      return fail(VARC_ERR_ENDPOINT, "the path of " + endpoint + " is too long");
    return fail(VARC_ERR_REFUSED, "no server listens at " + endpoint);
  }
  // The peer is checked before any request is sent; one whose credentials cannot be had fails as
  // well.
  if (own_user_only_) {
    const auto server = platform::peer_credentials(fd_);
    if (!server || server->uid != geteuid()) {
      return fail(VARC_ERR_NOT_PRIVATE, "the server at " + endpoint +
                                            " does not run as this user: not taking its view "
                                            "(give the endpoint explicitly to trust it)");
    }
  }
  return take_segments(0);
}

// first is the index of the next segment to map: 0 on opening, segments_.size() when the view
// grew. Segments mapped before a failure stay in segments_.
int ViewReader::take_segments(uint32_t first) {
  std::string request;
  c::append_local_frame(request, c::kViewRequest, true);
  c::append_local_frame(request, int_frame(static_cast<int32_t>(first)), false);
  const iovec buffer{request.data(), request.size()};
  if (platform::write_gathered(fd_, &buffer, 1) != static_cast<ssize_t>(request.size()))
    return fail(VARC_ERR_LOST, "the view's connection broke");

  // The reply is small; its first byte brings the descriptors.
  std::string in;
  // Plain descriptors without an owner: each way out of the receive loop and the checks after it
  // has to close those received so far.
  std::vector<int> fds;
  std::size_t end = 0, frames = 0;
  // One deadline covers the whole reply: with a timeout of 500 ms, a first part after 300 ms
  // leaves 200 ms for the rest.
  const long long deadline = now_ms() + timeout_ms_;
  while (c::scan_local_message(in.data(), in.size(), c::kMaxReplyFrameSize, 4096, &end, &frames) ==
         c::LocalScan::kPartial) {
    const long long left = deadline - now_ms();
    if (left <= 0 || platform::wait_ready(fd_, false, static_cast<int>(left)) <= 0) {
      for (const int fd : fds) close(fd);
      return fail(VARC_ERR_TIMEOUT, "no view came within " + std::to_string(timeout_ms_) + " ms");
    }
    char bytes[512];
    int got_fds[platform::kMaxPassedDescriptors];
    int count = 0;
    const ssize_t got = platform::receive_descriptors(fd_, bytes, sizeof bytes, got_fds,
                                                      platform::kMaxPassedDescriptors, &count);
    // Kept before got is tested, so descriptors noted by a failed receive are closed too.
    fds.insert(fds.end(), got_fds, got_fds + count);
    if (got <= 0) {
      for (const int fd : fds) close(fd);
      return fail(VARC_ERR_LOST, "the server closed the view's connection");
    }
    in.append(bytes, static_cast<std::size_t>(got));
  }
  std::vector<std::string> reply;
  const char *p = in.data();
  for (std::size_t i = 0; i < frames; ++i) {
    const c::LocalHeader header = c::read_local_header(p);
    reply.emplace_back(p + c::kLocalHeaderSize, header.length);
    p += c::kLocalHeaderSize + header.length;
  }
  const auto close_all = [&fds] {
    for (const int fd : fds) close(fd);
  };
  if (reply.size() == 2 && reply[0] == c::kLocalRefusedWord) {
    close_all();
    return fail(VARC_ERR_HANDSHAKE, "the server refused the connection: " + reply[1]);
  }
  if (reply.empty() || reply[0].size() != c::kInt32Size) {
    close_all();
    return fail(VARC_ERR_PROTOCOL, "the reply to view is malformed");
  }
  if (int_of(reply[0]) == c::kStatusUnknownProcedure) {
    close_all();
    return fail(VAR_ERR_UNAVAILABLE, "the server hands over no view (it predates the view)");
  }
  if (reply.size() != 3 || int_of(reply[0]) != 0 || reply[1].size() != c::kInt32Size ||
      reply[2].size() != c::kInt32Size) {
    close_all();
    return fail(VARC_ERR_PROTOCOL, "the reply to view is malformed");
  }
  const int32_t result = int_of(reply[1]);
  if (result == VAR_ERR_DENIED) {
    close_all();
    return fail(result, "the server hands its view only to users that may read every variable");
  }
  if (result == VAR_ERR_UNAVAILABLE) {
    close_all();
    return fail(result, "the server serves no view (vard --view off)");
  }
  // The announced count must match the descriptors received. The first request must bring at least
  // one, because segment 0 carries the header fields that the other methods read.
  if (result != VAR_OK || int_of(reply[2]) != static_cast<int32_t>(fds.size()) ||
      (first == 0 && fds.empty())) {
    close_all();
    return fail(VARC_ERR_PROTOCOL, "the server handed " + std::to_string(fds.size()) +
                                       " descriptors for a view reply of " +
                                       std::to_string(result));
  }
  int rc = VAR_OK;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const auto index = static_cast<uint32_t>(first + i);
    // After a failure the remaining descriptors are still visited, only to be closed. Indexes must
    // continue the list: with two segments mapped, the new ones are 2, 3 and so on.
    if (rc != VAR_OK || index != segments_.size() || index >= c::kMaxViewSegments) {
      rc = rc != VAR_OK ? rc : fail(VARC_ERR_PROTOCOL, "segments out of order");
      close(fds[i]);
      continue;
    }
    Segment segment;
    segment.base = platform::map_sealed_for_reading(fds[i], c::segment_bytes(index), &segment.size);
    // close() may overwrite errno.
    const int saved = errno;
    close(fds[i]);
    if (segment.base == nullptr) {
      rc = fail(VARC_ERR_PROTOCOL, std::string("segment ") + std::to_string(index) +
                                       " cannot be mapped: " + std::strerror(saved));
      continue;
    }
    const char *h = segment.base;
    // The header must name this layout, this very index and the slot sizes the reader is built
    // with. Later segments must also carry the boot value of segment 0, so that two views are not
    // mixed.
    const bool named =
        c::load_relaxed<uint64_t>(h + c::kViewMagicAt) == c::kViewMagic &&
        c::load_relaxed<uint32_t>(h + c::kViewLayoutAt) == c::kViewLayoutVersion &&
        c::load_relaxed<uint32_t>(h + c::kViewSegmentAt) == index &&
        c::load_relaxed<uint32_t>(h + c::kViewSlotSizeAt) == c::kViewSlotSize &&
        c::load_relaxed<uint32_t>(h + c::kViewFirstSlotsAt) == c::kFirstSegmentSlots &&
        (index == 0 || c::load_relaxed<uint64_t>(h + c::kViewBootAt) ==
                           c::load_relaxed<uint64_t>(segments_[0].base + c::kViewBootAt));
    // It is not in segments_ yet, so unmap() would miss it.
    if (!named) {
      platform::unmap_for_reading(segment.base, segment.size);
      rc = fail(VARC_ERR_PROTOCOL,
                "segment " + std::to_string(index) + " is not of this view or of another layout");
      continue;
    }
    segments_.push_back(segment);
  }
  return rc;
}

// A reader without segments counts as closed, so once this has returned false the callers may use
// segments_[0].
bool ViewReader::closed() const {
  return segments_.empty() || c::load_acquire<uint32_t>(segments_[0].base + c::kViewClosedAt) != 0;
}

const char *ViewReader::slot_at(uint32_t slot) {
  const c::SlotPlace place = c::slot_place(slot);
  if (place.segment >= c::kMaxViewSegments) return nullptr;
  if (place.segment >= segments_.size()) {
    const uint32_t made = c::load_acquire<uint32_t>(segments_[0].base + c::kViewSegmentsAt);
    if (place.segment >= made || fd_ < 0) return nullptr;
    // The view grew: one round trip for the new segments.
    if (take_segments(static_cast<uint32_t>(segments_.size())) != VAR_OK ||
        place.segment >= segments_.size())
      return nullptr;
  }
  // Looked up only now, because growing segments_ may move its elements.
  const Segment &segment = segments_[place.segment];
  if (place.offset + c::kViewSlotSize > segment.size) return nullptr;
  return segment.base + place.offset;
}

int ViewReader::copy_slot(const char *slot, SlotCopy *copy, bool with_text) {
  long long deadline = 0;
  for (unsigned tries = 1;; ++tries) {
    if (c::try_copy_slot(slot, copy, with_text)) return VAR_OK;
    pause_briefly();
    // The clock is read only on every 4096th try, which keeps a short wait cheap. The 1000 ms
    // start at the first such try, and a store found closed ends the wait sooner.
    if ((tries & 0xfff) == 0) {
      if (deadline == 0) deadline = now_ms() + kMidWriteMs;
      if (now_ms() > deadline)
        return fail(VARC_ERR_TIMEOUT, "a variable stayed in mid-write: its writer stopped");
      if (closed()) return fail(VARC_ERR_STALE, "the store behind the view stopped");
    }
  }
}

int ViewReader::rebuild_index() {
  // This address stays valid when slot_at() maps more segments during the scan: the vector may
  // move its elements, the mapping stays where it is.
  const char *header = segments_[0].base;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint64_t directory = c::load_acquire<uint64_t>(header + c::kViewDirectoryAt);
    const uint32_t count = c::load_acquire<uint32_t>(header + c::kViewSlotCountAt);
    by_name_.clear();
    by_id_.clear();
    SlotCopy copy;
    for (uint32_t s = 0; s < count; ++s) {
      const char *slot = slot_at(s);
      if (slot == nullptr) break;
      const int rc = copy_slot(slot, &copy, false);
      if (rc != VAR_OK) return rc;
      if (copy.type == c::kSlotFree) continue;
      by_name_.emplace(copy.name, s);  // two of one name (a loaded file): the first
      by_id_.emplace(copy.id, s);
    }
    // The same count before and after the scan means that the index belongs to it. If it went from
    // 8 to 9 meanwhile, the scan starts over. After 64 such attempts indexed_ is left as it was.
    if (c::load_acquire<uint64_t>(header + c::kViewDirectoryAt) == directory) {
      indexed_ = directory;
      return VAR_OK;
    }
  }
  return VAR_OK;  // a store that never stops defining: the index as it stands
}

// Slot, serial and opening are what read() relies on later; by_id tells it which way to search
// again.
int ViewReader::fill(uint32_t slot, const SlotCopy &copy, bool by_id, varc_view_var *var) {
  std::memcpy(var->name, copy.name, VAR_NAME_SIZE);
  var->id = copy.id;
  var->slot = slot;
  var->serial = copy.serial;
  var->opening = opening_;
  var->by_id = by_id ? 1 : 0;
  return VAR_OK;
}

// Round 0 uses the index if it is current; round 1 rebuilds it whatever the count says, so a name
// is reported missing only after a fresh scan.
int ViewReader::find(const char *name, varc_view_var *var) {
  if (closed()) return fail(VARC_ERR_STALE, "the store behind the view stopped");
  const std::string wanted(name, strnlen(name, VAR_NAME_SIZE));
  for (int round = 0; round < 2; ++round) {
    if (c::load_acquire<uint64_t>(segments_[0].base + c::kViewDirectoryAt) != indexed_ ||
        round == 1) {
      const int rc = rebuild_index();
      if (rc != VAR_OK) return rc;
    }
    const auto found = by_name_.find(wanted);
    if (found == by_name_.end()) continue;
    const char *slot = slot_at(found->second);
    SlotCopy copy;
    if (slot == nullptr) continue;
    const int rc = copy_slot(slot, &copy, false);
    if (rc != VAR_OK) return rc;
    // The slot may have been given to another variable since it was indexed, so the copy itself
    // must bear the name.
    if (copy.type != c::kSlotFree && wanted == copy.name)
      return fill(found->second, copy, false, var);
  }
  return fail(VAR_ERR_NOT_FOUND, "no variable " + wanted + " in the view");
}

// Works as find() does, but marks the handle as found by id, so that a later search goes by id and
// not by name.
int ViewReader::find_id(int32_t id, varc_view_var *var) {
  if (closed()) return fail(VARC_ERR_STALE, "the store behind the view stopped");
  for (int round = 0; round < 2; ++round) {
    if (c::load_acquire<uint64_t>(segments_[0].base + c::kViewDirectoryAt) != indexed_ ||
        round == 1) {
      const int rc = rebuild_index();
      if (rc != VAR_OK) return rc;
    }
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) continue;
    const char *slot = slot_at(found->second);
    SlotCopy copy;
    if (slot == nullptr) continue;
    const int rc = copy_slot(slot, &copy, false);
    if (rc != VAR_OK) return rc;
    if (copy.type != c::kSlotFree && copy.id == id) return fill(found->second, copy, true, var);
  }
  return fail(VAR_ERR_NOT_FOUND, "no variable of id " + std::to_string(id) + " in the view");
}

// An outdated handle is searched again once and updated in place: if it says slot 7, serial 3 and
// the slot now holds serial 4, find() or find_id() runs and round 1 reads the slot found. On
// failure *copy may hold another variable's data.
int ViewReader::read(varc_view_var *var, SlotCopy *copy, bool with_text) {
  if (closed()) return fail(VARC_ERR_STALE, "the store behind the view stopped");
  for (int round = 0; round < 2; ++round) {
    if (var->opening == opening_) {
      if (const char *slot = slot_at(var->slot)) {
        const int rc = copy_slot(slot, copy, with_text);
        if (rc != VAR_OK) return rc;
        if (copy->serial == var->serial && copy->type != c::kSlotFree) return VAR_OK;
      }
    }
    if (round == 1) break;
    // The variable's slot changed hands: look for it again as it was found.
    int rc;
    if (var->by_id != 0) {
      rc = find_id(var->id, var);
    } else {
      // One byte longer than the field, so that a name filling it without a NUL still ends.
      char name[VAR_NAME_SIZE + 1];
      std::memcpy(name, var->name, VAR_NAME_SIZE);
      name[VAR_NAME_SIZE] = '\0';
      rc = find(name, var);
    }
    if (rc != VAR_OK) return rc;
  }
  return fail(VAR_ERR_NOT_FOUND, "the variable left the view");
}

int ViewReader::check() {
  if (closed() || fd_ < 0) return fail(VARC_ERR_STALE, "the store behind the view stopped");
  // The server never writes unasked on this connection: readable is its end.
  if (platform::wait_ready(fd_, false, 0) != 0)
    return fail(VARC_ERR_STALE, "the server of the view has gone");
  return VAR_OK;
}

// Path, timeout and user rule stay the same. opening_ rises even if open() then fails, so handles
// of the earlier image are searched again before their slot number is used.
int ViewReader::reopen() {
  unmap();
  ++opening_;
  return open();
}

}  // namespace varstore::client
