// The change stream end to end in one process: the library with the real
// remote-call module, subscribers through the client library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/event_format.h"
#include "rpc_test_support.h"
#include "varstore/client.hpp"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

using varstore::Event;

// Fixture giving each test a store in its own temporary folder. SetUp only sets the environment; a
// test calls start() itself, so it can add variables first, as the CURVE test does. Objects local
// to a test body, subscribers included, are destroyed before TearDown shuts the library down.
class StreamLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the remote-call endpoint is configured. The tests look for the change stream on a
    // second socket named "events" in the same folder.
    env_.emplace_back("VARSTORE_RPC_ENDPOINT", "ipc://" + dir_.path() + "/rpc");
    env_.emplace_back("VARSTORE_SETTINGS", dir_.path() + "/settings.ini");
    env_.emplace_back("VARSTORE_TRACE_LEVEL", "-1");
  }
  // A failed ASSERT here returns from start() only, not from the calling test. It may be called
  // again after var_deinit(), as the restart test does.
  void start() {
    ASSERT_EQ(var_init(), VAR_OK);
    const int loaded = var_load(file().c_str());
    // On the first start the folder holds no var.dat, so VAR_ERR_OPEN is as good as VAR_OK.
    ASSERT_TRUE(loaded == VAR_OK || loaded == VAR_ERR_OPEN) << loaded;
  }
  void TearDown() override { var_deinit(); }

  std::string file() const { return dir_.path() + "/var.dat"; }
  std::string events_path() const { return dir_.path() + "/events"; }

  // Whatever endpoint the passed connection carries is overwritten, so callers use it for the
  // other options, such as keys. The check is non-fatal: after a failed open the result's value is
  // still returned.
  varstore::Subscription subscribe(std::vector<std::string> patterns = {}, double deadband = 0,
                                   int interval_ms = 0, varstore::ClientOptions connection = {}) {
    varstore::SubscribeOptions o;
    o.connection = std::move(connection);
    o.connection.endpoint = "ipc://" + events_path();
    o.patterns = std::move(patterns);
    o.deadband = deadband;
    o.interval_ms = interval_ms;
    auto r = varstore::Subscription::open(o);
    EXPECT_TRUE(r.ok()) << varc_open_error();
    return std::move(r.value);
  }

  rpc_test::TempDir dir_;
  // A list builds each entry in place and never relocates it when a test appends more. Declared
  // after dir_, it is destroyed first, so the environment is undone before the folder object goes.
  std::list<rpc_test::ScopedEnv> env_;
};

// Returns the new variable's id, or 0 when create_var refuses it, which is why callers check for
// an id above 0. Text longer than a field is cut by snprintf.
int make(const char *name, const char *initval, const char *desc = "", int persist = 0) {
  var_info info{};
  std::snprintf(info.name, sizeof(info.name), "%s", name);
  std::snprintf(info.desc, sizeof(info.desc), "%s", desc);
  std::snprintf(info.initval, sizeof(info.initval), "%s", initval);
  info.persist = persist;
  return create_var(&info) == VAR_OK ? info.id : 0;
}

// Waits up to 10 s. A timeout is recorded as a failure but does not stop the test; the caller then
// gets the result's value as it stands, and read_snapshot() takes kind 0 as the sign of that.
Event next(varstore::Subscription &sub) {
  auto e = sub.next(10'000);
  EXPECT_TRUE(e.ok()) << "no event: " << sub.error();
  return e.value;
}

// Reads the snapshot into a table by id; the seq it stands at.
std::uint64_t read_snapshot(varstore::Subscription &sub, std::map<int, Event> &table) {
  for (;;) {
    // Kinds other than SYNCED, CURRENT and 0 are passed over. Entries already in the table stay
    // unless the same id comes again, so clear it before reading a second snapshot.
    Event e = next(sub);
    if (e.kind == VARC_EVENT_SYNCED) return e.seq;
    if (e.kind == VARC_EVENT_CURRENT) {
      table[e.id] = e;
    } else if (e.kind == 0) {
      ADD_FAILURE() << "the snapshot did not end";
      return 0;
    }
  }
}

// Wall-clock time, not steady time, because it is compared with the time stamps carried by events.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(StreamLiveTest, EachKindOfChangeWithItsFields) {
  start();
  const int speed = make("speed", "1.5", "rpm", 1);
  ASSERT_GT(speed, 0);
  auto sub = subscribe();
  std::map<int, Event> table;
  const std::uint64_t synced = read_snapshot(sub, table);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[speed].name, "speed");
  // Compared as a number first, since the stored double need not be printed as "1.5"; the exact
  // text is checked against get_var below. initval, in contrast, comes back as it was given.
  EXPECT_EQ(std::stod(table[speed].value), 1.5);
  EXPECT_EQ(table[speed].desc, "rpm");
  EXPECT_EQ(table[speed].initval, "1.5");
  // Values travel as get_var gives them.
  auto text_of = [](const char *name) {
    char buf[VAR_TEXT_SIZE] = {};
    EXPECT_EQ(get_var(name, buf), VAR_OK);
    return std::string(buf);
  };
  EXPECT_EQ(table[speed].value, text_of("speed"));
  EXPECT_TRUE(table[speed].persist);
  EXPECT_EQ(table[speed].type, VAR_TYPE_DOUBLE);
  const std::uint64_t run = table[speed].run_id;
  EXPECT_NE(run, 0u);

  // One change at a time, each awaited: every kind with its fields.
  std::uint64_t last_seq = synced;
  const std::int64_t before = now_ns();
  // Takes exactly one event and moves last_seq forward, so calls must follow the order of the
  // changes. An extra or missing event shows up as a mismatch in this call or a later one.
  auto expect = [&](int kind, int id, const std::string &name, const std::string &value,
                    const std::string &desc) {
    const Event e = next(sub);
    EXPECT_EQ(e.kind, kind) << e.word() << " " << e.name;
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.value, value);
    EXPECT_EQ(e.desc, desc);
    EXPECT_EQ(e.skipped, 0u);
    EXPECT_GT(e.seq, last_seq);
    last_seq = e.seq;
    EXPECT_EQ(e.run_id, run);
    // One second of slack on either side allows for small differences between clock readings.
    EXPECT_GE(e.time_ns, before - 1'000'000'000);
    EXPECT_LE(e.time_ns, now_ns() + 1'000'000'000);
    return e;
  };
  const int count = make("count", "0", "items", 0);
  Event e = expect(VARC_EVENT_DEFINE, count, "count", "0", "items");
  EXPECT_EQ(e.initval, "0");
  EXPECT_EQ(e.type, VAR_TYPE_INT);
  EXPECT_FALSE(e.persist);
  ASSERT_EQ(set_var("speed", "2.5"), VAR_OK);
  // A VALUE event is expected with an empty desc; the description travels with CURRENT and DEFINE.
  expect(VARC_EVENT_VALUE, speed, "speed", text_of("speed"), "");
  ASSERT_EQ(setd_var(count, "3"), VAR_OK);
  expect(VARC_EVENT_VALUE, count, "count", "3", "");
  ipvar *h = get_ipvar(count);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ipvar_seti(h, 3), VAR_OK);  // the same value again is news too
  expect(VARC_EVENT_VALUE, count, "count", "3", "");
  var_info renamed{};
  // Reads the full record first, so that update_var changes only the name, description and persist
  // flag.
  ASSERT_EQ(get_var_info(count, &renamed), VAR_OK);
  std::snprintf(renamed.name, sizeof(renamed.name), "items");
  std::snprintf(renamed.desc, sizeof(renamed.desc), "pieces");
  renamed.persist = 1;
  ASSERT_EQ(update_var(&renamed), VAR_OK);
  // A rename arrives as DEFINE under the unchanged id, with the current value 3 rather than the
  // initial 0.
  e = expect(VARC_EVENT_DEFINE, count, "items", "3", "pieces");
  EXPECT_TRUE(e.persist);
  {
    // A write through the remote-call endpoint must give the same VALUE event as a local one. The
    // client lives only within this block.
    varstore::ClientOptions o;
    o.endpoint = "ipc://" + dir_.path() + "/rpc";
    auto client = varstore::Client::open(o);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.value.set_var("speed", "7"));
  }
  expect(VARC_EVENT_VALUE, speed, "speed", text_of("speed"), "");

  // A load ends every variable, then announces each one it brings.
  ASSERT_EQ(var_save(), VAR_OK);
  ASSERT_EQ(var_load(file().c_str()), VAR_OK);
  e = next(sub);
  EXPECT_EQ(e.kind, VARC_EVENT_CLEAR);
  EXPECT_GT(e.seq, last_seq);
  std::set<std::string> announced;
  // Collects by name, so neither the order of the announcements nor the ids after the load matter.
  // A repeated name would not end the loop.
  while (announced.size() < 2) {
    e = next(sub);
    ASSERT_EQ(e.kind, VARC_EVENT_DEFINE) << e.word();
    announced.insert(e.name);
    if (e.name == "items") {
      EXPECT_EQ(e.value, "3");
    }
  }
  EXPECT_EQ(announced, (std::set<std::string>{"speed", "items"}));
}

TEST_F(StreamLiveTest, JoiningWhileEightThreadsWriteEndsWithTheStoresFinalValues) {
  start();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<int> ids;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    ids.push_back(make(("v" + std::to_string(i)).c_str(), "0"));
    ASSERT_GT(ids.back(), 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::vector<ipvar *> handles;
      // Each thread owns its own block of 50 ids: thread 3 takes ids[150] to ids[199]. With one
      // writer per variable and n always rising, no variable gets the same value twice.
      for (int i = 0; i < kPerThread; ++i) handles.push_back(get_ipvar(ids[t * kPerThread + i]));
      // Counted only once the handles are ready. The main thread waits for all eight before
      // subscribing, so the snapshot is taken while the writers run.
      started.fetch_add(1);
      for (int n = 1; !stop.load(std::memory_order_relaxed); ++n) {
        ipvar_seti(handles[n % kPerThread], n);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  auto sub = subscribe();
  std::map<int, Event> table;
  std::uint64_t last_seq = read_snapshot(sub, table);
  EXPECT_EQ(table.size(), ids.size());
  std::set<std::uint64_t> seqs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Applies one live event to the table. The seq check starts from the snapshot's seq, so a change
  // the snapshot already covers may not be sent again.
  auto apply = [&](const Event &e) {
    ASSERT_EQ(e.kind, VARC_EVENT_VALUE);
    ASSERT_GT(e.seq, last_seq);  // strictly increasing: no duplicate
    last_seq = e.seq;
    table[e.id].value = e.value;
  };
  while (std::chrono::steady_clock::now() < until) apply(next(sub));
  stop.store(true);
  for (auto &w : writers) w.join();

  // After the writes stop, the stream settles on the store's values.
  std::map<int, std::string> store;
  // Read after the join, so these values are final.
  for (int id : ids) {
    char buf[VAR_TEXT_SIZE];
    ASSERT_EQ(getd_var(id, buf), VAR_OK);
    store[id] = buf;
  }
  auto matches = [&] {
    for (int id : ids) {
      if (table[id].value != store[id]) return false;
    }
    return true;
  };
  // Works through events still on their way. As a variable's written values never repeat, a full
  // match means the last write to each one has arrived, and the silence checked below must follow.
  while (!matches()) {
    auto e = sub.next(10'000);
    ASSERT_TRUE(e.ok()) << "the stream ended short of the final values";
    apply(e.value);
  }
  // Nothing more is owed.
  EXPECT_EQ(sub.next(300).code, VARC_ERR_TIMEOUT);
}

// The deadband as a subscriber of the events endpoint meets it: a value goes
// out only when it differs from the last one sent by more than the band.
TEST_F(StreamLiveTest, DeadbandSendsOnlyValuesBeyondTheBandOfTheLastOneSent) {
  start();
  ASSERT_GT(make("t", "0"), 0);
  ASSERT_GT(make("mark", "0"), 0);
  // The band applies to both variables. The marks climb in steps of 1000, so a band of 5 never
  // holds one back.
  auto banded = subscribe({"t", "mark"}, 5.0);
  std::map<int, Event> ignored;
  read_snapshot(banded, ignored);
  std::vector<std::string> seen;
  int mark = 0;
  // The snapshot's 0 counts as the last value sent. 2 is within 5 of it and is held; 20 is beyond
  // and goes out; 22 is then measured against 20, differs by 2 and is held.
  for (const char *v : {"2", "20", "22"}) {
    ASSERT_EQ(set_var("t", v), VAR_OK);
    // A mark far beyond the band: once it is here, all that was due is.
    const std::string step = std::to_string(++mark * 1000);
    ASSERT_EQ(set_var("mark", step.c_str()), VAR_OK);
    for (;;) {
      Event e = next(banded);
      ASSERT_EQ(e.kind, VARC_EVENT_VALUE);
      // Changes arrive in order, so once this step's mark is here, any event for the "t" written
      // before it has been seen.
      if (e.name == "mark" && e.value == step) break;
      if (e.name == "t") seen.push_back(e.value);
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>{"20"});
  // The held 22 must not follow later, even when the stream goes quiet.
  EXPECT_EQ(banded.next(300).code, VARC_ERR_TIMEOUT) << "no trailing value";
}

TEST_F(StreamLiveTest, RestartGivesANewRunIdAndAFreshSnapshot) {
  start();
  ASSERT_GT(make("before", "1"), 0);
  auto sub = subscribe();
  std::map<int, Event> table;
  read_snapshot(sub, table);
  // "before" is the only variable, so the first entry gives the run id of this run.
  const std::uint64_t first_run = table.begin()->second.run_id;

  // The subscription stays open across the restart; the same object must find the new run by
  // itself.
  var_deinit();
  start();
  ASSERT_GT(make("after", "2"), 0);
  // Perhaps "stopped", then the resync with its reason, then the snapshot.
  Event e = next(sub);
  if (e.kind == VARC_EVENT_STOPPED) e = next(sub);
  ASSERT_EQ(e.kind, VARC_EVENT_RESYNC) << e.word();
  EXPECT_EQ(e.reason, VARC_RESYNC_RESTART);
  // Entries of the first run would otherwise remain under their old ids and fail the run id check.
  table.clear();
  read_snapshot(sub, table);
  std::set<std::string> names;
  for (const auto &[id, v] : table) {
    EXPECT_NE(v.run_id, first_run);
    names.insert(v.name);
  }
  // "before" was made with persist 0 and var_save is not called, yet the definition is expected
  // back after the restart.
  EXPECT_EQ(names, (std::set<std::string>{"before", "after"}));  // "before" from the file
}

TEST_F(StreamLiveTest, EventsSocketIsShutToOtherLocalUsers) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
  // No permission bit for group or others may be set. This and the socket type are checked even
  // when the test goes on to skip for lack of root.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the folder of the endpoints is open to others";
  ASSERT_EQ(stat(events_path().c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 10 keeps a failure here apart from the connect results.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", events_path().c_str());
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // 0 means connected, 1 refused for lack of permission, 2 any other error; only 1 passes. _exit
    // leaves without running the exit handlers and static destructors copied from the parent.
    _exit(rc == 0 ? 0 : errno == EACCES ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "another user could reach the events socket";
}

TEST_F(StreamLiveTest, UnlistedCurveKeyIsRefused) {
  char server_public[VARC_KEY_SIZE], server_secret[VARC_KEY_SIZE];
  char listed_public[VARC_KEY_SIZE], listed_secret[VARC_KEY_SIZE];
  char other_public[VARC_KEY_SIZE], other_secret[VARC_KEY_SIZE];
  ASSERT_EQ(varc_curve_keypair(server_public, server_secret), VAR_OK);
  ASSERT_EQ(varc_curve_keypair(listed_public, listed_secret), VAR_OK);
  ASSERT_EQ(varc_curve_keypair(other_public, other_secret), VAR_OK);
  const std::string secret_file = dir_.path() + "/server.key";
  const std::string clients_file = dir_.path() + "/clients";
  // The temporary stream closes at the end of the statement, so the key is on disk before the
  // library starts.
  std::ofstream(secret_file) << server_secret << "\n";
  std::ofstream(clients_file) << listed_public << "\n";
  ASSERT_EQ(chmod(secret_file.c_str(), 0600), 0);
  ASSERT_EQ(chmod(clients_file.c_str(), 0644), 0);
  // Must be set before start(), which brings the library up with these settings.
  env_.emplace_back("VARSTORE_RPC_CURVE_SECRET_FILE", secret_file);
  env_.emplace_back("VARSTORE_RPC_CURVE_CLIENTS_FILE", clients_file);
  start();
  ASSERT_GT(make("secret", "42"), 0);

  varstore::ClientOptions listed;
  listed.server_public_key = server_public;
  listed.client_secret_key = listed_secret;
  auto good = subscribe({}, 0, 0, listed);
  std::map<int, Event> table;
  read_snapshot(good, table);
  EXPECT_EQ(table.size(), 1u);

  varstore::ClientOptions unlisted = listed;
  // The server key stays right and only the client key changes, so the missing entry in the
  // clients file is the sole reason for refusal.
  unlisted.client_secret_key = other_secret;
  auto stranger = subscribe({}, 0, 0, unlisted);
  // Opening still succeeds for a refused key. The refusal shows as a stream that yields nothing,
  // with the cause in error().
  EXPECT_EQ(stranger.next(1500).code, VARC_ERR_TIMEOUT);
  EXPECT_NE(stranger.error().find("CURVE"), std::string::npos) << stranger.error();
  // A subscriber without any keys must get nothing either.
  auto plain = subscribe();
  EXPECT_EQ(plain.next(1000).code, VARC_ERR_TIMEOUT);
}

}  // namespace

// A subscriber in the host's own process, through the module's entries as
// vard's front ends find them.
class HostSubscriber {
 public:
  struct Message {
    std::string type;
    std::uint64_t run = 0;
    std::string payload;
  };

  // release: hand every message's bytes back at once (else the window fills).
  explicit HostSubscriber(bool release = true) : release_(release) {
    // RTLD_NOLOAD finds the module only if it is already loaded, so start() must come first. This
    // gives the library's own running instance, and the added reference keeps it mapped after
    // var_deinit().
    module_ = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(module_, nullptr);
    if (module_ == nullptr) return;
    open_ = reinterpret_cast<rpc_stream_open_fn>(dlsym(module_, "rpc_stream_open"));
    release_fn_ = reinterpret_cast<rpc_stream_release_fn>(dlsym(module_, "rpc_stream_release"));
    close_ = reinterpret_cast<rpc_stream_close_fn>(dlsym(module_, "rpc_stream_close"));
    figures_ = reinterpret_cast<rpc_stream_figures_fn>(dlsym(module_, "rpc_stream_figures"));
    EXPECT_TRUE(open_ && release_fn_ && close_ && figures_);
  }
  ~HostSubscriber() {
    // Closing comes before dlclose, since close_ points into the module.
    close();
    if (module_ != nullptr) dlclose(module_);
  }

  std::int64_t open(const std::vector<std::string> &patterns = {}, const char *peer = nullptr,
                    std::string parameters = std::string(16, '\0')) {
    std::vector<rpc_item> items;
    // The parameter block is always the first item and the patterns follow. The items only point
    // into the strings, which live until open_ returns.
    items.push_back({parameters.data(), static_cast<int>(parameters.size())});
    for (const std::string &p : patterns) items.push_back({p.data(), static_cast<int>(p.size())});
    rpc_stream_sink sink{&HostSubscriber::deliver, this, 64 * 1024};
    handle_ = open_(items.data(), static_cast<int>(items.size()), &sink, peer);
    return handle_;
  }
  void close() {
    // Only a positive handle is open. Setting it to 0 makes a second call, such as the
    // destructor's, do nothing.
    if (handle_ > 0) close_(handle_);
    handle_ = 0;
  }
  rpc_stream_figure_set figures() {
    rpc_stream_figure_set f{};
    EXPECT_EQ(figures_(&f), 0);
    return f;
  }
  std::size_t delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // The next message, or one of type "" after 10 s.
  Message next() {
    std::unique_lock lock(mutex_);
    // The predicate covers a message queued before the wait as well as spurious wake-ups.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
    if (queue_.empty()) return {};
    Message m = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return m;
  }

 private:
  // Static because the module takes a plain function pointer; ctx brings the object back. The
  // bytes are copied with their explicit size, so zeros inside survive and the payload can be
  // released straight away.
  static int deliver(void *ctx, const char *type, std::uint64_t run, const void *payload,
                     int size) {
    auto *self = static_cast<HostSubscriber *>(ctx);
    {
      std::lock_guard lock(self->mutex_);
      self->queue_.push_back({type, run, std::string(static_cast<const char *>(payload), size)});
      ++self->delivered_;
    }
    self->cv_.notify_all();
    // Called after the lock's scope has ended, so the module is not entered with the mutex held.
    if (self->release_) self->release_fn_(self->handle_, size);
    return 0;
  }

  bool release_;
  void *module_ = nullptr;
  rpc_stream_open_fn open_ = nullptr;
  rpc_stream_release_fn release_fn_ = nullptr;
  rpc_stream_close_fn close_ = nullptr;
  rpc_stream_figures_fn figures_ = nullptr;
  // Atomic because deliver() reads it while open() and close() write it.
  std::atomic<std::int64_t> handle_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> queue_;
  // Counts every message ever delivered; next() shrinks the queue but not this.
  std::size_t delivered_ = 0;
};

TEST_F(StreamLiveTest, HostSubscriberGetsTheEndpointsMessagesAndCloseFreesItsSlotAtOnce) {
  start();
  const int speed = make("speed", "1");
  ASSERT_GT(speed, 0);
  HostSubscriber host;
  ASSERT_GT(host.open({"speed"}), 0);
  HostSubscriber::Message m = host.next();
  ASSERT_EQ(m.type, "subscribed");
  const std::uint64_t run = m.run;
  EXPECT_NE(run, 0u);
  m = host.next();
  ASSERT_EQ(m.type, "events");
  // read_record moves the offset on, so it goes back to 0 for the next payload.
  std::size_t offset = 0;
  varstore::events::RecordView r;
  ASSERT_TRUE(varstore::events::read_record(m.payload, offset, r));
  EXPECT_EQ(r.kind, varstore::events::kKindCurrent);
  EXPECT_EQ(r.value, "1");
  ASSERT_EQ(host.next().type, "synced");
  ASSERT_EQ(set_var("speed", "2"), VAR_OK);
  m = host.next();
  ASSERT_EQ(m.type, "events");
  offset = 0;
  ASSERT_TRUE(varstore::events::read_record(m.payload, offset, r));
  EXPECT_EQ(r.value, "2");
  EXPECT_EQ(m.run, run);
  EXPECT_EQ(host.figures().subscribers, 1u);

  host.close();
  // Checked without any wait: the slot must be free by the time close() returns.
  EXPECT_EQ(host.figures().subscribers, 0u);
  const std::size_t before = host.delivered();
  ASSERT_EQ(set_var("speed", "3"), VAR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The change to "3" would have matched the pattern, so an unchanged count after 100 ms shows
  // that delivery has ended.
  EXPECT_EQ(host.delivered(), before);
}

TEST_F(StreamLiveTest, HostSubscriberIsRefusedWithAReason) {
  start();
  HostSubscriber bad;
  EXPECT_EQ(bad.open({"a*b"}), VAR_ERR_PARAM);
  // The refusal comes twice, as the return code and as an "error" message to the sink, even though
  // no subscription was opened.
  HostSubscriber::Message m = bad.next();
  EXPECT_EQ(m.type, "error");
  EXPECT_GT(m.payload.size(), 4u);
  // Here the parameter block is at fault: 5 bytes instead of the usual 16.
  EXPECT_EQ(bad.open({}, nullptr, "short"), VAR_ERR_PARAM);
}

TEST_F(StreamLiveTest, HostSubscriberIsToldStoppedWithTheRunThatStopped) {
  start();
  HostSubscriber host;
  ASSERT_GT(host.open(), 0);
  const HostSubscriber::Message subscribed = host.next();
  ASSERT_EQ(subscribed.type, "subscribed");
  var_deinit();
  HostSubscriber::Message m;
  // Skips the snapshot messages still queued ahead of "stopped". The empty type that next() gives
  // after 10 s ends the loop, so a missing message fails the test rather than hanging it.
  do {
    m = host.next();
  } while (!m.type.empty() && m.type != "stopped");
  ASSERT_EQ(m.type, "stopped");
  EXPECT_EQ(m.run, subscribed.run);
}
