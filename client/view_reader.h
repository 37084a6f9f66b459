// The reader's side of the shared view (common/view_layout.h, docs/view.md):
// the connection to the local endpoint that handed the segments over, their
// read-only mappings, and an index of the slots by name and by id that is
// rebuilt when the view's directory changed.  Reads copy a slot under its
// sequence lock and check every bound of what they read, so that whatever
// the memory holds a read never goes outside what is mapped.
//
// One thread at a time per reader (varc_view's contract).
#ifndef VARSTORE_CLIENT_VIEW_READER_H
#define VARSTORE_CLIENT_VIEW_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/view_layout.h"
#include "varstore/client.h"

namespace varstore::client {

using common::SlotCopy;

class ViewReader {
 public:
  ViewReader(std::string path, int timeout_ms, bool own_user_only);
  ~ViewReader();
  ViewReader(const ViewReader &) = delete;
  ViewReader &operator=(const ViewReader &) = delete;

  // Connects and maps every segment: VAR_OK or the codes of varc_view_open.
  int open();
  const std::string &error() const { return error_; }
  int fail(int code, std::string reason);

  int find(const char *name, varc_view_var *var);
  int find_id(int32_t id, varc_view_var *var);
  // Copies the handle's slot (the text too when with_text), finding the
  // variable again when its slot changed hands.
  int read(varc_view_var *var, SlotCopy *copy, bool with_text);
  int check();
  int reopen();

 private:
  struct Segment {
    const char *base = nullptr;
    std::size_t size = 0;
  };
  void unmap();
  // Asks for the segments from index `first` on and maps them.
  int take_segments(uint32_t first);
  // The slot's bytes, or nullptr when it lies beyond what is mapped (after
  // mapping what the header says exists).
  const char *slot_at(uint32_t slot);
  int copy_slot(const char *slot, SlotCopy *copy, bool with_text);
  bool closed() const;
  int rebuild_index();
  int fill(uint32_t slot, const SlotCopy &copy, bool by_id, varc_view_var *var);

  std::string path_;
  int timeout_ms_;
  bool own_user_only_;
  int fd_ = -1;
  std::string error_;
  std::vector<Segment> segments_;
  uint32_t opening_ = 0;             // +1 for every image taken: handles of an older one look again
  uint64_t indexed_ = ~uint64_t{0};  // the directory count the index was built at
  std::unordered_map<std::string, uint32_t> by_name_;
  std::unordered_map<int32_t, uint32_t> by_id_;
};

}  // namespace varstore::client

struct varc_view {
  varstore::client::ViewReader reader;
};

#endif
