// The test program's side of the fake companion modules: what they were
// asked, and what they answer.
#ifndef VARSTORE_TESTS_FAKE_WORLD_H
#define VARSTORE_TESTS_FAKE_WORLD_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varstore/companion.h"

struct TraceLine {
  int level;
  std::string text;
  bool operator==(const TraceLine &) const = default;
};

class FakeWorld {
 public:
  static FakeWorld &get();

  // Forgets everything recorded and restores the default answers.
  void reset();

  // Module events, "trace:load", "rpc:unload" ...
  void add_event(const std::string &event);
  std::vector<std::string> events();
  int count(const std::string &event);

  // Events and trace lines in the order they came ("rpc:unload",
  // "4 save var file.").
  std::vector<std::string> timeline();

  // Trace: lines recorded; lines above enabled_level are refused by
  // trace_enabled (and recorded anyway if trace_write is called).
  void add_line(int level, const char *line);
  std::vector<TraceLine> lines();
  std::vector<std::string> lines_at(int level);
  void set_enabled_level(int level);
  int enabled_level();
  int write_result = 0;

  // Settings.
  std::optional<std::string> setting(const std::string &section, const std::string &key);
  void put_setting(const std::string &section, const std::string &key, const std::string &value);
  void erase_setting(const std::string &section, const std::string &key);
  const char *get_setting_for_module(const char *section, const char *key);
  int set_setting_from_module(const char *section, const char *key, const char *value);
  int set_calls();

  // Remote calls.
  void add_registration(const char *name, var_rpc_handler handler);
  std::vector<std::string> registrations();
  var_rpc_handler handler(const std::string &name);

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> timeline_;
  std::vector<TraceLine> lines_;
  int enabled_level_ = 100;
  std::map<std::pair<std::string, std::string>, std::string> settings_;
  std::string returned_setting_;
  int set_calls_ = 0;
  std::vector<std::pair<std::string, var_rpc_handler>> registrations_;
};

// A remote call as the fake remote-call module carries it: request items
// taken in order by the pops, reply items appended by the pushes.
struct FakeCall {
  std::deque<std::string> request;
  std::vector<std::string> reply;
  int status = 0;

  // Runs the registered handler of that name on the items.
  static FakeCall run(const std::string &procedure, std::vector<std::string> items);

  int32_t reply_int(size_t i) const;
  std::string reply_text(size_t i) const;
};

std::string item_int(int32_t value);
std::string item_text(const std::string &text);
std::string item_block(const std::string &text);  // zero-padded to 256 bytes

#endif
