// A change feed of the library's shape over a small in-test store: writes
// are conflated per variable until drained, seq is given at the drain, and
// the snapshot hands each variable with its version, as the contract in
// companion.h says.  One store at a time (the feed's entries take no
// context).
#ifndef VARSTORE_STREAM_FAKE_FEED_H
#define VARSTORE_STREAM_FAKE_FEED_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace stream_test {

class FakeStore {
 public:
  explicit FakeStore(std::uint64_t run_id);
  ~FakeStore();
  FakeStore(const FakeStore &) = delete;
  FakeStore &operator=(const FakeStore &) = delete;

  const var_change_feed *feed() const { return &feed_; }
  void define(int id, const std::string &name, const std::string &value);
  void write(int id, const std::string &value, int type = VAR_TYPE_INT);
  // Every change drained since log_drains(), by seq: its variable and value.
  void log_drains();
  struct Drained {
    int id;
    std::string value;
  };
  std::map<std::uint64_t, Drained> drained();
  std::map<int, std::string> values();
  bool watching();
  // Writers that outrun the drainer: after each drain every variable is
  // written again, so the feed is never empty.
  void rewrite_after_each_drain(bool on);

 private:
  struct Var {
    std::string name, value;
    int type = VAR_TYPE_INT;
    std::uint64_t version = 0;
    std::uint64_t seq = 0;
    std::uint32_t skipped = 0;
    bool pending = false;
    int kind = VAR_CHANGE_VALUE;
  };

  static void watch(int on);
  static int drain(var_change_fn fn, void *ctx, int max);
  static std::uint64_t snapshot(var_change_fn fn, void *ctx);
  void record(int id, Var &v, int kind);

  var_change_feed feed_{};
  std::mutex mutex_;
  bool watching_ = false;
  std::map<int, Var> vars_;
  std::deque<int> pending_;
  bool logging_ = false;
  bool rewrite_ = false;
  std::map<std::uint64_t, Drained> drained_;
  std::uint64_t seq_ = 0;
};

}  // namespace stream_test

#endif
