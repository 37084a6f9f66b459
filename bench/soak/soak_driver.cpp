// soak_driver: many clients against one vard, every answer checked.
//
//   soak_driver run ENDPOINT VARD_PID SECONDS CLIENTS EXPECTED_FILE
//     CLIENTS threads, each with a client of its own and variables of its
//     own, call every remote procedure in a fixed mix for SECONDS and check
//     each answer against what that client knows the answer must be.
//     Meanwhile vard's resident memory is sampled every 2 s.  At the end the
//     last value of every persisted variable is written to EXPECTED_FILE
//     ("name<TAB>value" lines).  Prints the figures; exits 1 on any wrong
//     answer, or when the memory after the warm-up (a quarter of the time,
//     at most 60 s) leaves a band of 10% above its level at the end of the
//     warm-up.
//
//   soak_driver verify VARIABLE_FILE EXPECTED_FILE
//     Loads the variable file with the library (var_load) and checks that
//     every variable of EXPECTED_FILE holds its value.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varstore/client.h"
#include "varstore/varstore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs Workers on threads of their own while the main thread watches vard. run() first waits in
// answering(), then lets each Worker create its variables, and starts the threads only when every
// setup has succeeded. A Worker keeps its own copy of what its variables must hold and compares
// every answer it reads with that copy. The threads share calls, errors and stop as atomics, and
// final_values under report_lock. After stop and the joins, run() writes final_values out and
// turns errors and the memory samples into the exit code. verify() works apart from this, reading
// that output back against a variable file.
std::atomic<long> calls{0};
// Counts wrong answers, not failed calls: one get_var_info answer with three bad fields adds
// three. A vard that disappears during sampling adds one as well, so the exit code reflects it.
std::atomic<long> errors{0};
// Read by the workers between steps only, so a step that has begun is finished and a Worker's copy
// matches its last write.
std::atomic<bool> stop{false};
std::mutex report_lock;
// Filled by each Worker once its loop has ended. The client prefix in every name keeps the keys of
// different workers apart.
std::map<std::string, std::string> final_values;  // persisted variables

// The atomic increment gives each caller its own n, so exactly the first 20 are printed while the
// count goes on. The caller must not hold report_lock, which is not recursive.
void wrong(int client, const std::string &what) {
  long n = ++errors;
  if (n <= 20) {
    std::lock_guard<std::mutex> guard(report_lock);
    std::fprintf(stderr, "client %d: %s\n", client, what.c_str());
  }
}

// Returns -1 when the status file cannot be opened or has no VmRSS line, as for a process that has
// ended; run() takes this as vard being gone.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; strtol then passes over the blanks and stops before
    // the unit, so "VmRSS:    5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Gives the text form in which reals are compared, with eight decimals: 0.5 becomes "0.50000000".
// The largest value used here, 999999.875, takes 15 characters of the 64.
std::string fixed8(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.8f", value);
  return text;
}

// Starts from a zeroed var_info, so id is 0 unless the caller sets it as update_and_info() does.
// snprintf cuts a text that is too long for its field and still terminates it.
var_info definition(const std::string &name, const std::string &desc, const std::string &initval,
                    int persist) {
  var_info info{};
  std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
  std::snprintf(info.desc, sizeof info.desc, "%s", desc.c_str());
  std::snprintf(info.initval, sizeof info.initval, "%s", initval.c_str());
  info.persist = persist;
  return info;
}

// One client: its variables and what each of them holds.
class Worker {
 public:
  // The seed depends on the index alone, 1 for client 0 and 7920 for client 1, so each client
  // repeats its own sequence of values from run to run.
  Worker(int index, const std::string &endpoint) : index_(index), random_(index * 7919 + 1) {
    varc_options options{};
    options.endpoint = endpoint.c_str();
    options.timeout_ms = 30000;
    // A constructor has no result to return, so a failed open is kept as a null client_, which
    // setup() reports before any call is made.
    if (varc_open(&options, &client_) != VAR_OK) client_ = nullptr;
    prefix_ = "c" + std::to_string(index) + "_";
  }
  ~Worker() { varc_close(client_); }

  // Must succeed before run(), since the steps use the ids stored here. Creation stops at the
  // first failure, and the caller then gives up the whole run.
  bool setup() {
    if (client_ == nullptr) return false;
    struct Own {
      const char *suffix, *initval;
      int persist;
      // Points at the member that receives the id, so one loop can fill all five id fields.
      int32_t *id;
    } own[] = {{"int", "0", 1, &int_id_},
               {"real", "0.5", 1, &real_id_},
               {"text", "t", 1, &text_id_},
               {"flag", "0", 0, &flag_id_},
               {"def", "d", 0, &def_id_}};
    for (const Own &o : own) {
      var_info info = definition(prefix_ + o.suffix, "soak", o.initval, o.persist);
      int rc = varc_create_var(client_, &info, o.id);
      if (rc != VAR_OK) {
        wrong(index_, "create_var " + prefix_ + o.suffix + " gave " + std::to_string(rc));
        return false;
      }
    }
    // The copies start out equal to the initial values. They matter if stop comes before the first
    // write of a variable, because run() then hands these texts to final_values. The flag needs no
    // line here, as flag_ already starts at 0.
    int_value_ = "0";
    real_value_ = fixed8(0.5);
    text_value_ = "t";
    return true;
  }

  // Goes through the steps in a fixed order, so later ones can rely on earlier ones: get_values()
  // reads back what setd_and_getd_real() and set_text() wrote in the same round.
  void run() {
    while (!stop.load(std::memory_order_relaxed)) {
      switch (step_++ % 12) {
        case 0:
          set_and_get_int();
          break;
        case 1:
          setd_and_getd_real();
          break;
        case 2:
          set_text();
          break;
        case 3:
          wait_by_name();
          break;
        case 4:
          wait_by_id();
          break;
        case 5:
          update_and_info();
          break;
        case 6:
          lookups();
          break;
        case 7:
          create();
          break;
        case 8:
          missing();
          break;
        case 9:
          if (step_ % 96 == 9) list();
          break;
        case 10:
          set_and_get_int();
          break;
        case 11:
          get_values();
          break;
      }
    }
    // Taken after the loop, when this thread makes no more calls to wrong(), which locks the same
    // mutex.
    std::lock_guard<std::mutex> guard(report_lock);
    final_values[prefix_ + "int"] = int_value_;
    final_values[prefix_ + "real"] = real_value_;
    final_values[prefix_ + "text"] = text_value_;
  }

 private:
  // Counts the call whether or not it gave the wanted code, so each remote call of a step must
  // pass through here once for the calls figure to hold. A wanted error code is a correct answer.
  void expect_rc(int rc, int want, const std::string &what) {
    ++calls;
    if (rc != want) {
      wrong(index_, what + ": " + std::to_string(rc) + " (" + varc_result_word(rc) +
                        "), expected " + std::to_string(want) + " " +
                        (rc < -2000 ? varc_last_error(client_) : ""));
    }
  }

  // Compares contents up to the terminating null. It adds nothing to calls, and callers use it
  // only after VAR_OK, so a failed call is not reported again as a wrong text.
  void expect_text(const char *got, const std::string &want, const std::string &what) {
    if (want != got) wrong(index_, what + ": \"" + got + "\", expected \"" + want + "\"");
  }

  void set_and_get_int() {
    // The cast spreads the generator's 32-bit output over the whole int32_t range, negative
    // numbers included.
    std::string value = std::to_string(static_cast<int32_t>(random_()));
    expect_rc(varc_set_var(client_, (prefix_ + "int").c_str(), value.c_str()), VAR_OK, "set_var");
    int_value_ = value;
    char got[VAR_TEXT_SIZE] = {};
    int rc = varc_get_var(client_, (prefix_ + "int").c_str(), got);
    expect_rc(rc, VAR_OK, "get_var int");
    if (rc == VAR_OK) expect_text(got, value, "get_var int");
  }

  void setd_and_getd_real() {
    // Never whole, so that it stays a real.
    double value = static_cast<double>(random_() % 4000000) / 4.0 + 0.125;
    // A quarter step plus an eighth ends in .125, .375, .625 or .875, which a double holds exactly
    // and eight decimals show in full. A random 5 gives 1.25 + 0.125 = 1.375 and the text
    // "1.37500000", so text comparison needs no tolerance.
    std::string text = fixed8(value);
    expect_rc(varc_setd_var(client_, real_id_, text.c_str()), VAR_OK, "setd_var");
    real_value_ = text;
    char got[VAR_TEXT_SIZE] = {};
    int rc = varc_getd_var(client_, real_id_, got);
    expect_rc(rc, VAR_OK, "getd_var real");
    if (rc == VAR_OK) expect_text(got, text, "getd_var real");
  }

  void set_text() {
    // The step number makes each text differ from the one before, so a stale value would show up
    // when get_values() reads it.
    std::string value = "text " + std::to_string(step_) + " of " + prefix_;
    expect_rc(varc_set_var(client_, (prefix_ + "text").c_str(), value.c_str()), VAR_OK,
              "set_var text");
    text_value_ = value;
  }

  // The flag flips when it holds the value expected.
  void wait_by_name() {
    int expected = static_cast<int>(random_() % 2);
    // flag_ predicts the answer. With flag_ at 0, waiting for 0 must succeed and moves flag_ to 1;
    // waiting for 0 again must then give VAR_ERR_WAIT and leave it at 1.
    int want = expected == flag_ ? VAR_OK : VAR_ERR_WAIT;
    expect_rc(varc_wait_int_var(client_, (prefix_ + "flag").c_str(), expected), want,
              "wait_int_var");
    if (want == VAR_OK) flag_ = flag_ == 0 ? 1 : 0;
  }

  // Acts on the same flag as wait_by_name(), by id. Both must keep flag_ in step, or the next
  // prediction of either one is wrong.
  void wait_by_id() {
    int expected = static_cast<int>(random_() % 2);
    int want = expected == flag_ ? VAR_OK : VAR_ERR_WAIT;
    expect_rc(varc_waitd_int_var(client_, flag_id_, expected), want, "waitd_int_var");
    if (want == VAR_OK) flag_ = flag_ == 0 ? 1 : 0;
  }

  void update_and_info() {
    std::string desc = "rev " + std::to_string(step_ % 1000);
    std::string initval = std::to_string(step_);
    var_info info = definition(prefix_ + "def", desc, initval, 0);
    // The id says which variable is meant. The name and persist stay as setup() gave them, so only
    // desc and initval change and the three texts read back are all known.
    info.id = def_id_;
    expect_rc(varc_update_var(client_, &info), VAR_OK, "update_var");
    var_info got{};
    int rc = varc_get_var_info(client_, def_id_, &got);
    expect_rc(rc, VAR_OK, "get_var_info");
    if (rc == VAR_OK) {
      expect_text(got.name, prefix_ + "def", "get_var_info name");
      expect_text(got.desc, desc, "get_var_info desc");
      expect_text(got.initval, initval, "get_var_info initval");
    }
  }

  void lookups() {
    int32_t id = 0;
    expect_rc(varc_get_var_id(client_, (prefix_ + "real").c_str(), &id), VAR_OK, "get_var_id");
    if (id != real_id_) wrong(index_, "get_var_id gave " + std::to_string(id));
    // id still holds the real's id from the lookup above, so the check below also catches a call
    // that reports VAR_OK without setting it to 0.
    expect_rc(varc_get_var_id(client_, (prefix_ + "none").c_str(), &id), VAR_OK,
              "get_var_id missing");
    if (id != 0) wrong(index_, "get_var_id of a missing name gave " + std::to_string(id));
  }

  // A few variables of its own early on; afterwards each name is taken.
  void create() {
    // While created_ is below 20 each call takes the next new name: with created_ at 3, k is 3 and
    // VAR_OK is wanted. At 20, any k from 0 to 19 is below created_, so VAR_ERR_NAME_EXISTS is
    // wanted. This bounds what one client adds to vard, so creation does not keep raising its
    // memory.
    int k = created_ < 20 ? created_ : static_cast<int>(random_() % 20);
    var_info info = definition(prefix_ + "n" + std::to_string(k), "extra", "1", 0);
    int32_t id = 0;
    int want = k < created_ ? VAR_ERR_NAME_EXISTS : VAR_OK;
    expect_rc(varc_create_var(client_, &info, &id), want, "create_var");
    if (want == VAR_OK) ++created_;
  }

  // Covers calls that must fail. The buffer is left unset because none of these answers is read.
  void missing() {
    char got[VAR_TEXT_SIZE];
    expect_rc(varc_get_var(client_, (prefix_ + "none").c_str(), got), VAR_ERR_NOT_FOUND,
              "get_var missing");
    // Gives each client a negative id of its own, -1 for client 0 and -4 for client 3.
    expect_rc(varc_getd_var(client_, -1 - index_, got), VAR_ERR_NOT_FOUND, "getd_var missing");
    expect_rc(varc_set_var(client_, "9bad", "1"), VAR_ERR_NOT_FOUND, "set_var bad name");
  }

  void list() {
    var_info *all = nullptr;
    int32_t count = 0;
    int rc = varc_get_var_list(client_, &all, &count);
    expect_rc(rc, VAR_OK, "get_var_list");
    if (rc != VAR_OK) return;
    bool sorted = std::is_sorted(all, all + count,
                                 [](const var_info &a, const var_info &b) { return a.id < b.id; });
    if (!sorted) wrong(index_, "get_var_list is not sorted by id");
    bool found = std::any_of(all, all + count, [&](const var_info &v) {
      return v.id == int_id_ && prefix_ + "int" == v.name && v.persist == 1;
    });
    if (!found) wrong(index_, "get_var_list lacks " + prefix_ + "int");
    varc_free_list(all);
  }

  // Reads each value by the other route than the one that wrote it: the text was set by name and
  // is read by id, the real was set by id and is read by name.
  void get_values() {
    char got[VAR_TEXT_SIZE] = {};
    int rc = varc_getd_var(client_, text_id_, got);
    expect_rc(rc, VAR_OK, "getd_var text");
    if (rc == VAR_OK) expect_text(got, text_value_, "getd_var text");
    rc = varc_get_var(client_, (prefix_ + "real").c_str(), got);
    expect_rc(rc, VAR_OK, "get_var real");
    if (rc == VAR_OK) expect_text(got, real_value_, "get_var real");
  }

  int index_;
  std::mt19937 random_;
  varc_client *client_ = nullptr;
  std::string prefix_;
  int32_t int_id_ = 0, real_id_ = 0, text_id_ = 0, flag_id_ = 0, def_id_ = 0;
  std::string int_value_, real_value_, text_value_;
  // Expected content of the flag variable, 0 or 1. It must start equal to the "0" that setup()
  // gives as initial value.
  int flag_ = 0;
  int created_ = 0;
  long step_ = 0;
};

// Waits (at most 30 s) until vard answers.
bool answering(const std::string &endpoint) {
  varc_options options{};
  options.endpoint = endpoint.c_str();
  // Far shorter than the workers' 30 s, so that one unanswered call does not use up the whole wait
  // and the deadline is looked at between tries.
  options.timeout_ms = 500;
  varc_client *client = nullptr;
  // Only the call in the loop is repeated; a client that cannot be opened ends the wait at once.
  if (varc_open(&options, &client) != VAR_OK) return false;
  bool ok = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(30); !ok && Clock::now() < deadline;) {
    var_info *list = nullptr;
    int32_t count = 0;
    ok = varc_get_var_list(client, &list, &count) == VAR_OK;
    varc_free_list(list);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  varc_close(client);
  return ok;
}

int run(const std::string &endpoint, pid_t vard, int seconds, int clients,
        const std::string &expected_file) {
  if (!answering(endpoint)) {
    std::fprintf(stderr, "soak_driver: vard does not answer on %s\n", endpoint.c_str());
    return 1;
  }
  // Holding pointers keeps each Worker, with its client handle, in one place while the vector
  // grows. The threads below capture references to the elements, so nothing may be added once they
  // run.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < clients; ++i) {
    workers.push_back(std::make_unique<Worker>(i, endpoint));
    // Setup runs on this thread before any worker thread exists, so returning here leaves no
    // thread to join.
    if (!workers.back()->setup()) {
      std::fprintf(stderr, "soak_driver: client %d cannot start\n", i);
      return 1;
    }
  }
  std::vector<std::pair<double, long>> samples;  // seconds since start, KiB
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto &w : workers) threads.emplace_back([&w] { w->run(); });
  // Gives 10 for 40 seconds, 60 for 240 or more, and at least 1 for very short runs.
  const int warm_up = std::min(60, std::max(1, seconds / 4));
  // The time is checked before each 2 s sleep, so the loop can overrun: 5 seconds gives samples at
  // about 2, 4 and 6 s.
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double at = std::chrono::duration<double>(Clock::now() - start).count();
    long kib = resident_kib(vard);
    if (kib < 0) {
      std::fprintf(stderr, "soak_driver: vard (pid %d) is gone\n", static_cast<int>(vard));
      ++errors;
      break;
    }
    samples.emplace_back(at, kib);
  }
  stop = true;
  // After the joins no worker writes any more, so final_values is read below without the lock and
  // the counters are final. The elapsed time is taken afterwards to include the calls that were
  // still under way.
  for (auto &t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  long reference = -1, lowest = -1, highest = -1;
  for (const auto &[at, kib] : samples) {
    if (at < warm_up) {
      reference = kib;  // the last sample of the warm-up
      continue;
    }
    // Used when no sample fell into the warm-up. With 5 seconds warm_up is 1, so the first sample,
    // at about 2 s, becomes the reference.
    if (reference < 0) reference = kib;
    // -1 stands for no sample yet. The minimum needs the test for it, while the maximum does not,
    // as every stored sample is at least 0.
    lowest = lowest < 0 ? kib : std::min(lowest, kib);
    highest = std::max(highest, kib);
  }
  // Needs at least one sample after the warm-up. The bound uses whole KiB: a reference of 5004
  // allows up to 5504. Only growth counts, so a falling level passes.
  bool flat = reference > 0 && highest >= 0 && highest <= reference + reference / 10;

  std::ofstream out(expected_file);
  // A tab can separate the two because neither the names nor the values made by the workers
  // contain one.
  for (const auto &[name, value] : final_values) out << name << '\t' << value << '\n';

  std::printf("clients             %d\n", clients);
  std::printf("seconds             %.0f (warm-up %d)\n", elapsed, warm_up);
  std::printf("calls               %ld (%.0f per second)\n", calls.load(), calls.load() / elapsed);
  std::printf("wrong answers       %ld\n", errors.load());
  std::printf("vard resident KiB   start %ld, end of warm-up %ld, after it %ld..%ld (%+.1f%%)\n",
              samples.empty() ? -1 : samples.front().second, reference, lowest, highest,
              reference > 0 ? 100.0 * (highest - reference) / reference : 0.0);
  std::printf("memory flat         %s\n", flat ? "yes" : "NO");
  return errors.load() == 0 && flat ? 0 : 1;
}

// Uses the library inside this process, with no client and no vard. var_init must come before the
// load, and the values are read before var_deinit.
int verify(const std::string &file, const std::string &expected_file) {
  if (var_init() != VAR_OK) return 1;
  int rc = var_load(file.c_str());
  if (rc != VAR_OK) {
    std::fprintf(stderr, "soak_driver: var_load %s gave %d\n", file.c_str(), rc);
    return 1;
  }
  std::ifstream in(expected_file);
  std::string line;
  int checked = 0, bad = 0;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    // Splits at the first tab: "c3_int<TAB>-17" has it at position 6, giving the name "c3_int" and
    // the wanted value "-17".
    std::string name = line.substr(0, tab), want = line.substr(tab + 1);
    char got[VAR_TEXT_SIZE] = {};
    rc = get_var(name.c_str(), got);
    ++checked;
    if (rc != VAR_OK || want != got) {
      // The increment happens for every mismatch, so bad stays exact although only 20 are printed.
      if (++bad <= 20)
        std::fprintf(stderr, "%s: \"%s\" (%d), expected \"%s\"\n", name.c_str(), got, rc,
                     want.c_str());
    }
  }
  std::printf("saved file          %d variables loaded, %d values checked, %d wrong\n",
              get_var_list(nullptr), checked, bad);
  var_deinit();
  // An expected file that is empty or cannot be read leaves checked at 0 and fails, so that a
  // comparison of nothing is not taken for success.
  return bad == 0 && checked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 7 && std::strcmp(argv[1], "run") == 0) {
    return run(argv[2], static_cast<pid_t>(std::atoi(argv[3])), std::atoi(argv[4]),
               std::atoi(argv[5]), argv[6]);
  }
  if (argc == 4 && std::strcmp(argv[1], "verify") == 0) return verify(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: soak_driver run ENDPOINT VARD_PID SECONDS CLIENTS EXPECTED_FILE\n"
               "       soak_driver verify VARIABLE_FILE EXPECTED_FILE\n");
  // Differs from the 1 of a failed run or check, so a script can tell wrong usage from a wrong
  // result.
  return 2;
}
