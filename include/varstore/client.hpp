// varstore client, C++ interface: a thin layer over the C interface of
// client.h with strings, vectors and typed results instead of buffers.
//
// Threads: as for the C interface, one varstore::Client is used by one thread
// at a time; give each thread its own.  Nothing here throws except what the
// standard library throws when memory runs out.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "varstore/client.h"

namespace varstore {

// A result code with the value of a successful call.
template <typename T>
struct Result {
  int code = VAR_OK;
  T value{};

  bool ok() const { return code == VAR_OK; }
  explicit operator bool() const { return ok(); }
  const char *word() const { return varc_result_word(code); }
};

// A result code alone.
struct Status {
  int code = VAR_OK;

  bool ok() const { return code == VAR_OK; }
  explicit operator bool() const { return ok(); }
  const char *word() const { return varc_result_word(code); }
};

// A variable's definition.
struct Definition {
  std::int32_t id = 0;
  std::string name;
  std::string desc;
  std::string initval;
  bool persist = false;
};

struct ClientOptions {
  std::string endpoint;  // empty: default_endpoint()
  int timeout_ms = VARC_DEFAULT_TIMEOUT_MS;
  std::string server_public_key;  // z85; CURVE is on when a server key is given
  std::string server_public_key_file;
  std::string client_secret_key;  // z85
  std::string client_secret_key_file;
};

inline std::string default_endpoint() {
  char buf[4096];
  return varc_default_endpoint(buf, sizeof(buf)) >= 0 ? std::string(buf) : std::string();
}

inline const char *result_word(int code) {
  return varc_result_word(code);
}

class Batch;

class Client {
 public:
  Client() = default;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  Client(Client &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Client &operator=(Client &&other) noexcept {
    if (this != &other) {
      varc_close(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Client() { varc_close(handle_); }

  // Makes a client; see varc_open.
  static Result<Client> open(const ClientOptions &options = {}) {
    varc_options o{};
    o.endpoint = text_or_null(options.endpoint);
    o.timeout_ms = options.timeout_ms;
    o.server_public_key = text_or_null(options.server_public_key);
    o.server_public_key_file = text_or_null(options.server_public_key_file);
    o.client_secret_key = text_or_null(options.client_secret_key);
    o.client_secret_key_file = text_or_null(options.client_secret_key_file);
    Result<Client> result;
    varc_client *handle = nullptr;
    result.code = varc_open(&o, &handle);
    result.value.handle_ = handle;
    return result;
  }

  bool is_open() const { return handle_ != nullptr; }
  varc_client *handle() const { return handle_; }
  std::string endpoint() const { return handle_ ? varc_endpoint(handle_) : ""; }
  std::string last_error() const { return handle_ ? varc_last_error(handle_) : varc_open_error(); }
  Status set_timeout(int timeout_ms) { return {varc_set_timeout(handle_, timeout_ms)}; }

  Result<std::int32_t> create_var(const std::string &name, const std::string &desc,
                                  const std::string &initval, bool persist) {
    Result<std::int32_t> result;
    var_info info{};
    result.code = fill(info, name, desc, initval, persist);
    if (result.ok()) result.code = varc_create_var(handle_, &info, &result.value);
    return result;
  }

  Status update_var(const Definition &def) {
    var_info info{};
    Status status{fill(info, def.name, def.desc, def.initval, def.persist)};
    info.id = def.id;
    if (status.ok()) status.code = varc_update_var(handle_, &info);
    return status;
  }

  Result<Definition> get_var_info(std::int32_t id) {
    Result<Definition> result;
    var_info info{};
    result.code = varc_get_var_info(handle_, id, &info);
    if (result.ok()) result.value = definition(info);
    return result;
  }

  Result<std::vector<Definition>> get_var_list() {
    Result<std::vector<Definition>> result;
    var_info *list = nullptr;
    std::int32_t count = 0;
    result.code = varc_get_var_list(handle_, &list, &count);
    if (result.ok()) {
      result.value.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) result.value.push_back(definition(list[i]));
    }
    varc_free_list(list);
    return result;
  }

  // The store's status figures (get_status) as (key, value) pairs, in the
  // server's order.
  Result<std::vector<std::pair<std::string, std::string>>> get_status() {
    Result<std::vector<std::pair<std::string, std::string>>> result;
    varc_status_item *items = nullptr;
    std::int32_t count = 0;
    result.code = varc_get_status(handle_, &items, &count);
    if (result.ok()) {
      result.value.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i)
        result.value.emplace_back(items[i].key, items[i].value);
    }
    varc_free_status(items);
    return result;
  }

  // value 0: no variable has the name.
  Result<std::int32_t> get_var_id(const std::string &name) {
    Result<std::int32_t> result;
    result.code = varc_get_var_id(handle_, c_text(name), &result.value);
    return result;
  }

  Status set_var(const std::string &name, const std::string &value) {
    return {varc_set_var(handle_, c_text(name), c_text(value))};
  }

  Result<std::string> get_var(const std::string &name) {
    Result<std::string> result;
    char buf[VAR_TEXT_SIZE] = {};
    result.code = varc_get_var(handle_, c_text(name), buf);
    if (result.ok()) result.value = buf;
    return result;
  }

  Status wait_int_var(const std::string &name, std::int32_t expected) {
    return {varc_wait_int_var(handle_, c_text(name), expected)};
  }

  Status setd_var(std::int32_t id, const std::string &value) {
    return {varc_setd_var(handle_, id, c_text(value))};
  }

  Result<std::string> getd_var(std::int32_t id) {
    Result<std::string> result;
    char buf[VAR_TEXT_SIZE] = {};
    result.code = varc_getd_var(handle_, id, buf);
    if (result.ok()) result.value = buf;
    return result;
  }

  Status waitd_int_var(std::int32_t id, std::int32_t expected) {
    return {varc_waitd_int_var(handle_, id, expected)};
  }

 private:
  friend class Batch;

  static const char *text_or_null(const std::string &text) {
    return text.empty() ? nullptr : text.c_str();
  }

  // A text with a NUL inside would silently be cut by the C interface;
  // refuse it instead (nullptr makes the C call answer VAR_ERR_PARAM).
  static const char *c_text(const std::string &text) {
    return text.find('\0') == std::string::npos ? text.c_str() : nullptr;
  }

  static bool copy(char *field, std::size_t size, const std::string &text) {
    if (text.size() >= size || text.find('\0') != std::string::npos) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
  }

  static int fill(var_info &info, const std::string &name, const std::string &desc,
                  const std::string &initval, bool persist) {
    if (!copy(info.name, sizeof(info.name), name) || !copy(info.desc, sizeof(info.desc), desc) ||
        !copy(info.initval, sizeof(info.initval), initval)) {
      return VAR_ERR_PARAM;
    }
    info.persist = persist ? 1 : 0;
    return VAR_OK;
  }

  static std::string field(const char *data, std::size_t size) {
    return std::string(data, strnlen(data, size));
  }

  static Definition definition(const var_info &info) {
    return Definition{info.id, field(info.name, sizeof(info.name)),
                      field(info.desc, sizeof(info.desc)),
                      field(info.initval, sizeof(info.initval)), info.persist != 0};
  }

  varc_client *handle_ = nullptr;
};

// A queued call of a Batch; T is what Batch::result gives for it.
template <typename T>
struct Pending {
  int index = -1;
};

// Many calls sent together on one client's connection, with up to a window
// of them in flight (see varc_run_batch).  Queue calls, run the batch, then
// read each call's typed result from its Pending handle.
//
//   varstore::Batch batch;
//   auto speed = batch.get_var("speed");
//   auto done = batch.set_var("ready", "1");
//   if (batch.run(client)) std::cout << batch.result(speed).value;
//
// Throws std::bad_alloc when memory runs out; nothing else.
class Batch {
 public:
  Batch() : handle_(varc_batch_new()) {
    if (handle_ == nullptr) throw std::bad_alloc();
  }
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;
  ~Batch() { varc_batch_free(handle_); }

  int size() const { return varc_batch_size(handle_); }
  void clear() { varc_batch_clear(handle_); }
  varc_batch *handle() const { return handle_; }

  Pending<std::int32_t> create_var(const std::string &name, const std::string &desc,
                                   const std::string &initval, bool persist) {
    var_info info{};
    const bool good = Client::fill(info, name, desc, initval, persist) == VAR_OK;
    return {queued(varc_batch_create_var(handle_, good ? &info : nullptr))};
  }
  Pending<Status> update_var(const Definition &def) {
    var_info info{};
    const bool good = Client::fill(info, def.name, def.desc, def.initval, def.persist) == VAR_OK;
    info.id = def.id;
    return {queued(varc_batch_update_var(handle_, good ? &info : nullptr))};
  }
  Pending<Definition> get_var_info(std::int32_t id) {
    return {queued(varc_batch_get_var_info(handle_, id))};
  }
  Pending<std::vector<Definition>> get_var_list() {
    return {queued(varc_batch_get_var_list(handle_))};
  }
  Pending<std::int32_t> get_var_id(const std::string &name) {
    return {queued(varc_batch_get_var_id(handle_, Client::c_text(name)))};
  }
  Pending<Status> set_var(const std::string &name, const std::string &value) {
    return {queued(varc_batch_set_var(handle_, Client::c_text(name), Client::c_text(value)))};
  }
  Pending<std::string> get_var(const std::string &name) {
    return {queued(varc_batch_get_var(handle_, Client::c_text(name)))};
  }
  Pending<Status> wait_int_var(const std::string &name, std::int32_t expected) {
    return {queued(varc_batch_wait_int_var(handle_, Client::c_text(name), expected))};
  }
  Pending<Status> setd_var(std::int32_t id, const std::string &value) {
    return {queued(varc_batch_setd_var(handle_, id, Client::c_text(value)))};
  }
  Pending<std::string> getd_var(std::int32_t id) {
    return {queued(varc_batch_getd_var(handle_, id))};
  }
  Pending<Status> waitd_int_var(std::int32_t id, std::int32_t expected) {
    return {queued(varc_batch_waitd_int_var(handle_, id, expected))};
  }

  // Runs every call; window 0: VARC_DEFAULT_WINDOW.  ok() when every call
  // was answered (each call has its own result); see varc_run_batch.
  Status run(Client &client, int window = 0) {
    return {varc_run_batch(client.handle(), handle_, window)};
  }

  // The result code of the call at `index`, of any kind.
  int code(int index) const { return varc_batch_result(handle_, index); }

  Status result(Pending<Status> p) const { return {code(p.index)}; }
  Result<std::int32_t> result(Pending<std::int32_t> p) const {
    Result<std::int32_t> r;
    r.code = varc_batch_id(handle_, p.index, &r.value);
    return r;
  }
  Result<std::string> result(Pending<std::string> p) const {
    Result<std::string> r;
    r.code = code(p.index);
    if (const char *value = varc_batch_value(handle_, p.index)) r.value = value;
    return r;
  }
  Result<Definition> result(Pending<Definition> p) const {
    Result<Definition> r;
    var_info info{};
    r.code = varc_batch_info(handle_, p.index, &info);
    if (r.ok()) r.value = Client::definition(info);
    return r;
  }
  Result<std::vector<Definition>> result(Pending<std::vector<Definition>> p) const {
    Result<std::vector<Definition>> r;
    const var_info *list = nullptr;
    std::int32_t count = 0;
    r.code = varc_batch_list(handle_, p.index, &list, &count);
    if (r.ok()) {
      r.value.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) r.value.push_back(Client::definition(list[i]));
    }
    return r;
  }

 private:
  static int queued(int index) {
    if (index == VARC_ERR_SYSTEM) throw std::bad_alloc();
    return index;
  }

  varc_batch *handle_ = nullptr;
};

// ---- The change stream (see the contract in client.h) ----

struct Event {
  int kind = 0;  // VARC_EVENT_*
  std::uint32_t skipped = 0;
  std::uint64_t seq = 0;
  std::uint64_t run_id = 0;
  std::int64_t time_ns = 0;
  std::int32_t id = 0;
  std::int32_t type = 0;
  bool persist = false;
  int reason = 0;  // VARC_RESYNC_* for kind VARC_EVENT_RESYNC
  std::string name;
  std::string value;
  std::string desc;
  std::string initval;

  const char *word() const { return varc_event_word(kind); }
  // A change of the store (value, definition or clear), as opposed to the
  // snapshot and the subscription's own news.
  bool is_change() const {
    return kind == VARC_EVENT_VALUE || kind == VARC_EVENT_DEFINE || kind == VARC_EVENT_CLEAR;
  }
};

struct SubscribeOptions {
  // connection.endpoint is the events endpoint (empty: the default one).
  ClientOptions connection;
  std::vector<std::string> patterns;  // names or "prefix*"; empty: every variable
  double deadband = 0;
  int interval_ms = 0;
  // See VARC_SUBSCRIBE_FINAL_AFTER_QUIET.
  bool final_after_quiet = false;
};

inline std::string default_events_endpoint() {
  char buf[4096];
  return varc_default_events_endpoint(buf, sizeof(buf)) >= 0 ? std::string(buf) : std::string();
}

class Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  Subscription(Subscription &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Subscription &operator=(Subscription &&other) noexcept {
    if (this != &other) {
      varc_unsubscribe(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Subscription() { varc_unsubscribe(handle_); }

  // Starts a subscription; see varc_subscribe.
  static Result<Subscription> open(const SubscribeOptions &options = {}) {
    const ClientOptions &c = options.connection;
    varc_options o{};
    o.endpoint = c.endpoint.empty() ? nullptr : c.endpoint.c_str();
    o.timeout_ms = c.timeout_ms;
    o.server_public_key = c.server_public_key.empty() ? nullptr : c.server_public_key.c_str();
    o.server_public_key_file =
        c.server_public_key_file.empty() ? nullptr : c.server_public_key_file.c_str();
    o.client_secret_key = c.client_secret_key.empty() ? nullptr : c.client_secret_key.c_str();
    o.client_secret_key_file =
        c.client_secret_key_file.empty() ? nullptr : c.client_secret_key_file.c_str();
    std::vector<const char *> patterns;
    patterns.reserve(options.patterns.size());
    for (const std::string &p : options.patterns) patterns.push_back(p.c_str());
    varc_filter f{};
    f.patterns = patterns.empty() ? nullptr : patterns.data();
    f.count = static_cast<int>(patterns.size());
    f.deadband = options.deadband;
    f.interval_ms = options.interval_ms;
    Result<Subscription> result;
    varc_subscription *handle = nullptr;
    const unsigned flags = options.final_after_quiet ? VARC_SUBSCRIBE_FINAL_AFTER_QUIET : 0u;
    result.code = varc_subscribe_flags(&o, &f, flags, &handle);
    result.value.handle_ = handle;
    return result;
  }

  bool is_open() const { return handle_ != nullptr; }
  varc_subscription *handle() const { return handle_; }
  std::string endpoint() const { return handle_ ? varc_subscription_endpoint(handle_) : ""; }
  std::string error() const {
    return handle_ ? varc_subscription_error(handle_) : varc_open_error();
  }

  // The next event within timeout_ms (negative: no limit); code
  // VARC_ERR_TIMEOUT when none came.
  Result<Event> next(int timeout_ms) {
    Result<Event> result;
    varc_event e{};
    result.code = varc_next_event(handle_, &e, timeout_ms);
    if (result.ok()) result.value = event(e);
    return result;
  }

  // Calls fn for each event until fn returns false, no event comes within
  // idle_timeout_ms (negative: no limit), or the subscription fails for
  // good; returns the code that ended it (VAR_OK when fn ended it).
  int each(const std::function<bool(const Event &)> &fn, int idle_timeout_ms = -1) {
    for (;;) {
      Result<Event> r = next(idle_timeout_ms);
      if (!r.ok()) return r.code;
      if (!fn(r.value)) return VAR_OK;
    }
  }

  // Events as a range: for (const Event &e : sub.events(1000)) ...  The
  // range ends when no event comes within idle_timeout_ms (negative: never)
  // or the subscription fails for good.
  class Range;
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const Event *;
    using reference = const Event &;

    Iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    Iterator &operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(const Iterator &other) const { return sub_ == other.sub_; }
    bool operator!=(const Iterator &other) const { return sub_ != other.sub_; }

   private:
    friend class Range;
    Iterator(Subscription *sub, int timeout_ms) : sub_(sub), timeout_ms_(timeout_ms) { advance(); }
    void advance() {
      Result<Event> r = sub_->next(timeout_ms_);
      if (r.ok()) {
        current_ = std::move(r.value);
      } else {
        sub_ = nullptr;
      }
    }
    Subscription *sub_ = nullptr;
    int timeout_ms_ = -1;
    Event current_;
  };
  class Range {
   public:
    Iterator begin() { return Iterator(sub_, timeout_ms_); }
    Iterator end() { return Iterator(); }

   private:
    friend class Subscription;
    Range(Subscription *sub, int timeout_ms) : sub_(sub), timeout_ms_(timeout_ms) {}
    Subscription *sub_;
    int timeout_ms_;
  };
  Range events(int idle_timeout_ms = -1) { return Range(this, idle_timeout_ms); }

  static Event event(const varc_event &e) {
    Event out;
    out.kind = e.kind;
    out.skipped = e.skipped;
    out.seq = e.seq;
    out.run_id = e.run_id;
    out.time_ns = e.time_ns;
    out.id = e.id;
    out.type = e.type;
    out.persist = e.persist != 0;
    out.reason = e.reason;
    out.name.assign(e.name, strnlen(e.name, sizeof(e.name)));
    out.value.assign(e.value, strnlen(e.value, sizeof(e.value)));
    out.desc.assign(e.desc, strnlen(e.desc, sizeof(e.desc)));
    out.initval.assign(e.initval, strnlen(e.initval, sizeof(e.initval)));
    return out;
  }

 private:
  varc_subscription *handle_ = nullptr;
};

// The shared view (see varc_view_open): reads without a round trip.
// Variables are found once (find, find_id) and read through their handle
// as often as wanted; one thread at a time per View.
class View {
 public:
  using Var = varc_view_var;
  using Value = varc_view_value;

  View() = default;
  View(const View &) = delete;
  View &operator=(const View &) = delete;
  View(View &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  View &operator=(View &&other) noexcept {
    if (this != &other) {
      varc_view_close(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~View() { varc_view_close(handle_); }

  // Maps the view of the server on this machine; see varc_view_open.
  static Result<View> open(const ClientOptions &options = {}) {
    varc_options o{};
    o.endpoint = options.endpoint.empty() ? nullptr : options.endpoint.c_str();
    o.timeout_ms = options.timeout_ms;
    Result<View> result;
    varc_view *handle = nullptr;
    result.code = varc_view_open(&o, &handle);
    result.value.handle_ = handle;
    return result;
  }

  bool is_open() const { return handle_ != nullptr; }
  std::string last_error() const { return handle_ ? varc_view_error(handle_) : varc_open_error(); }

  Result<Var> find(const std::string &name) {
    Result<Var> result;
    result.code = varc_view_find(handle_, name.c_str(), &result.value);
    return result;
  }
  Result<Var> find_id(std::int32_t id) {
    Result<Var> result;
    result.code = varc_view_find_id(handle_, id, &result.value);
    return result;
  }
  // The value, and its version in *version when asked.
  Result<std::int32_t> geti(Var &var, std::uint64_t *version = nullptr) {
    Result<std::int32_t> result;
    result.code = varc_view_geti(handle_, &var, &result.value, version);
    return result;
  }
  Result<double> getd(Var &var, std::uint64_t *version = nullptr) {
    Result<double> result;
    result.code = varc_view_getd(handle_, &var, &result.value, version);
    return result;
  }
  Result<std::string> gets(Var &var, std::uint64_t *version = nullptr) {
    Result<std::string> result;
    char buf[VAR_TEXT_SIZE];
    result.code = varc_view_gets(handle_, &var, buf, version);
    if (result.ok()) result.value.assign(buf, strnlen(buf, sizeof buf));
    return result;
  }
  Result<Value> get(Var &var) {
    Result<Value> result;
    result.code = varc_view_get(handle_, &var, &result.value);
    return result;
  }
  Status check() { return {varc_view_check(handle_)}; }
  Status reopen() { return {varc_view_reopen(handle_)}; }

 private:
  varc_view *handle_ = nullptr;
};

}  // namespace varstore
