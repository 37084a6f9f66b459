/*
 * Records what the fake modules report and supplies their answers, through one FakeWorld for the
 * whole process. The modules come in by the extern "C" hooks at the end, while tests read and set
 * the same state directly; the private state is guarded by one mutex, and lists are returned as
 * copies. For a remote call, FakeCall::run looks up a handler registered earlier and passes it the
 * FakeCall as context, from which the pop hooks take request items and to which the push hooks
 * append replies.
 */
#include "fake_world.h"

#include <cstring>

#include "fake_hooks.h"
#include "varstore/varstore.h"

FakeWorld &FakeWorld::get() {
  // Built on first use, so a load event sent while a module's static objects are being constructed
  // already finds it.
  static FakeWorld world;
  return world;
}

void FakeWorld::reset() {
  // The text last handed to a module is left alone, so a pointer it still holds survives a reset.
  std::lock_guard<std::mutex> guard(mutex_);
  events_.clear();
  timeline_.clear();
  lines_.clear();
  enabled_level_ = 100;
  write_result = 0;
  settings_.clear();
  set_calls_ = 0;
  registrations_.clear();
}

void FakeWorld::add_event(const std::string &event) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Both lists grow under one lock, so the timeline keeps the true order of events and trace
  // lines.
  events_.push_back(event);
  timeline_.push_back(event);
}

std::vector<std::string> FakeWorld::timeline() {
  std::lock_guard<std::mutex> guard(mutex_);
  return timeline_;
}

std::vector<std::string> FakeWorld::events() {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

int FakeWorld::count(const std::string &event) {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const auto &e : events_) n += e == event ? 1 : 0;
  return n;
}

void FakeWorld::add_line(int level, const char *line) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The level is not checked here: a line is recorded even if it lies above the enabled level.
  lines_.push_back({level, line});
  timeline_.push_back(std::to_string(level) + " " + line);
}

std::vector<TraceLine> FakeWorld::lines() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

std::vector<std::string> FakeWorld::lines_at(int level) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> out;
  // Takes exactly this level, not the levels below it, in the order the lines came.
  for (const auto &l : lines_)
    if (l.level == level) out.push_back(l.text);
  return out;
}

void FakeWorld::set_enabled_level(int level) {
  std::lock_guard<std::mutex> guard(mutex_);
  enabled_level_ = level;
}

int FakeWorld::enabled_level() {
  std::lock_guard<std::mutex> guard(mutex_);
  return enabled_level_;
}

std::optional<std::string> FakeWorld::setting(const std::string &section, const std::string &key) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = settings_.find({section, key});
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

void FakeWorld::put_setting(const std::string &section, const std::string &key,
                            const std::string &value) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Does not raise the call count, so set_calls() tells of writes made by a module and not of a
  // test's own preparation.
  settings_[{section, key}] = value;
}

void FakeWorld::erase_setting(const std::string &section, const std::string &key) {
  std::lock_guard<std::mutex> guard(mutex_);
  settings_.erase({section, key});
}

const char *FakeWorld::get_setting_for_module(const char *section, const char *key) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = settings_.find({section, key});
  if (it == settings_.end()) return nullptr;
  // A copy is kept because the map entry may be changed or erased while the caller still reads the
  // text. The next lookup that succeeds overwrites it; a miss leaves it as it was.
  returned_setting_ = it->second;
  return returned_setting_.c_str();
}

int FakeWorld::set_setting_from_module(const char *section, const char *key, const char *value) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++set_calls_;
  settings_[{section, key}] = value;
  return 0;
}

int FakeWorld::set_calls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_calls_;
}

void FakeWorld::add_registration(const char *name, var_rpc_handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A name registered twice is kept twice, in order, so tests can see repeated registrations.
  registrations_.emplace_back(name, handler);
}

std::vector<std::string> FakeWorld::registrations() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> out;
  for (const auto &r : registrations_) out.push_back(r.first);
  return out;
}

var_rpc_handler FakeWorld::handler(const std::string &name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Searches from the newest entry, so the latest registration of a name wins.
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it)
    if (it->first == name) return it->second;
  return nullptr;
}

FakeCall FakeCall::run(const std::string &procedure, std::vector<std::string> items) {
  FakeCall call;
  call.request.assign(items.begin(), items.end());
  // The lock is released again before the handler runs, so a handler may trace or read settings
  // through the hooks without blocking on the mutex.
  var_rpc_handler h = FakeWorld::get().handler(procedure);
  call.status = h != nullptr ? h(&call) : VAR_ERR_NOT_FOUND;
  return call;
}

// Gives 0 for a missing item and for one that is not 4 bytes long, so a test that expects 0 should
// also check the size of the reply.
int32_t FakeCall::reply_int(size_t i) const {
  int32_t v = 0;
  if (i < reply.size() && reply[i].size() == 4) std::memcpy(&v, reply[i].data(), 4);
  return v;
}

std::string FakeCall::reply_text(size_t i) const {
  return i < reply.size() ? reply[i] : "";
}

// The bytes are in the machine's own order, the same that reply_int() reads back.
std::string item_int(int32_t value) {
  return std::string(reinterpret_cast<char *>(&value), 4);
}
std::string item_text(const std::string &text) {
  return text;
}
std::string item_block(const std::string &text) {
  std::string block = text;
  // Pads or cuts to the fixed size: "abc" gets 253 zero bytes, and a text over 256 bytes loses its
  // end.
  block.resize(VAR_TEXT_SIZE, '\0');
  return block;
}

// The hooks.
extern "C" {

void fake_module_event(const char *module, const char *event) {
  FakeWorld::get().add_event(std::string(module) + ":" + event);
}

int fake_trace_write(int level, const char *line) {
  FakeWorld::get().add_line(level, line);
  return FakeWorld::get().write_result;
}

int fake_trace_enabled(int level) {
  // Lower numbers pass: with the enabled level at 3, level 3 gives 1 and level 4 gives 0.
  return level <= FakeWorld::get().enabled_level() ? 1 : 0;
}

const char *fake_settings_get(const char *section, const char *key) {
  return FakeWorld::get().get_setting_for_module(section, key);
}

int fake_settings_set(const char *section, const char *key, const char *value) {
  return FakeWorld::get().set_setting_from_module(section, key, value);
}

int fake_rpc_register(const char *name, var_rpc_handler handler) {
  FakeWorld::get().add_registration(name, handler);
  return 0;
}

int fake_rpc_pop_params(void *ctx, void *b1, int n1, void *b2, int n2, void *b3, int n3, void *b4,
                        int n4, void *b5, int n5, void *b6, int n6) {
  auto *call = static_cast<FakeCall *>(ctx);
  void *b[] = {b1, b2, b3, b4, b5, b6};
  int n[] = {n1, n2, n3, n4, n5, n6};
  // The first null buffer ends the list. An item must have exactly the size asked for; on a
  // mismatch it stays in the request, while the items before it are already copied and gone.
  for (int i = 0; i < 6 && b[i] != nullptr; ++i) {
    if (call->request.empty() || call->request.front().size() != static_cast<size_t>(n[i]))
      return VAR_ERR_PARAM;
    std::memcpy(b[i], call->request.front().data(), n[i]);
    call->request.pop_front();
  }
  return 0;
}

int fake_rpc_push_params(void *ctx, const void *b1, int n1, const void *b2, int n2, const void *b3,
                         int n3, const void *b4, int n4, const void *b5, int n5, const void *b6,
                         int n6) {
  auto *call = static_cast<FakeCall *>(ctx);
  const void *b[] = {b1, b2, b3, b4, b5, b6};
  int n[] = {n1, n2, n3, n4, n5, n6};
  for (int i = 0; i < 6 && b[i] != nullptr; ++i)
    call->reply.emplace_back(static_cast<const char *>(b[i]), n[i]);
  return 0;
}

int fake_rpc_pop_strings(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5, char *s6) {
  auto *call = static_cast<FakeCall *>(ctx);
  char *s[] = {s1, s2, s3, s4, s5, s6};
  for (int i = 0; i < 6 && s[i] != nullptr; ++i) {
    // 255 bytes is the longest text that leaves room for the NUL in a 256-byte buffer.
    if (call->request.empty() || call->request.front().size() > 255) return VAR_ERR_PARAM;
    std::memcpy(s[i], call->request.front().data(), call->request.front().size());
    s[i][call->request.front().size()] = '\0';
    call->request.pop_front();
  }
  return 0;
}

int fake_rpc_push_strings(void *ctx, const char *s1, const char *s2, const char *s3, const char *s4,
                          const char *s5, const char *s6) {
  auto *call = static_cast<FakeCall *>(ctx);
  const char *s[] = {s1, s2, s3, s4, s5, s6};
  // Each text is copied up to its NUL, unlike the parameter push, which copies the given number of
  // bytes whatever they hold.
  for (int i = 0; i < 6 && s[i] != nullptr; ++i) call->reply.emplace_back(s[i]);
  return 0;
}

}  // extern "C"
