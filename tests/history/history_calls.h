// The archive's procedures as a test calls them: over vard's ZeroMQ
// endpoint, frame by frame as docs/protocol.md gives them, with waits for
// what the archiver writes in its own time.
#ifndef VARSTORE_TESTS_HISTORY_CALLS_H
#define VARSTORE_TESTS_HISTORY_CALLS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <zmq.hpp>

namespace varstore::testing {

using Frames = std::vector<std::string>;

std::string int32_frame(std::int32_t v);
std::string real_frame(double v);
std::int32_t int32_of(const std::string &frame);
double real_of(const std::string &frame);

struct HistoryPoint {
  double time = 0;
  std::int32_t samples = 0, skipped = 0;
  double min = 0, max = 0, mean = 0;
  std::string last;
};

struct HistoryRange {
  std::int32_t status = 0;  // frame 0
  std::int32_t result = 0;
  std::int32_t type = 0;
  double next = 0;
  std::vector<HistoryPoint> points;
};

struct HistoryAt {
  std::int32_t status = 0, result = 0, type = 0;
  double time = 0;
  std::string value;
};

class HistoryCalls {
 public:
  explicit HistoryCalls(const std::string &endpoint);
  // The reply's frames (status first); empty when none came in a minute.
  Frames call(const std::string &procedure, const Frames &items);
  HistoryRange range(const std::string &name, double from, double to, int points = 0,
                     int limit = 0);
  HistoryAt at(const std::string &name, double time);
  std::map<std::string, std::string> status();
  // Waits (up to a minute) until the last sample of name over the last day
  // is `last`; the raw range then.
  HistoryRange wait_for(const std::string &name, const std::string &last);
  void set(const std::string &name, const std::string &value);
  void create(const std::string &name, const std::string &initval, int persist = 1);
  // The values of the name's samples after `after` seconds since the epoch,
  // and the values they stand for (each one and those it skipped).
  struct Counted {
    std::vector<std::string> values;
    std::int64_t stood_for = 0;
  };
  Counted counted(const std::string &name, double after);

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

}  // namespace varstore::testing

#endif
