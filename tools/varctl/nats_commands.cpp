/*
 * Runs varctl's subcommands against a host reached through NATS. run_nats parses the command line,
 * during which the chosen subcommand stores an action, and then runs that action; the action opens
 * a Session that owns the connection until the command returns. Reading commands take values
 * straight from the host's key-value bucket, so they work without an answer from the host, while
 * set and call send it a request and wait; status does both. Errors go to standard error and
 * become the exit status, leaving standard output to the results. A Session must be opened before
 * its other calls that use the connection, and bound as well before its kv handle is used.
 */
#include "nats_commands.h"

#include <nats/nats.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/type_words.h"
#include "context.h"
#include "exit_status.h"
#include "fleet/bucket_reader.h"
#include "fleet/names.h"
#include "fleet/nats_connect.h"
#include "number_checks.h"
#include "output.h"

namespace varstore::varctl {

namespace {

using nlohmann::json;
namespace fleet = varstore::fleet;

// Filled by the options in run_nats and copied into each Session. An empty bucket means the host's
// default one. The servers, name and timeout inside connect are overwritten by Session::open, so
// only the login and TLS fields set by the options matter there.
struct NatsArgs {
  std::string servers;
  std::string host;
  std::string bucket;
  double timeout_seconds = 5;
  fleet::ConnectOptions connect;
};

// An open connection and its JetStream context, closed on scope exit.
class Session {
 public:
  // Goes in the reverse order of creation, since the bucket handle is built on the JetStream
  // context and that on the connection. The null checks cover an open or bind that failed halfway
  // or was never called.
  ~Session() {
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  // Connects; on failure reports and returns false with *status set.
  bool open(const NatsArgs &a, int *status) {
    // Has to come first: timeout_ms() below, and later bucket() and call(), read args_ and not the
    // parameter.
    args_ = a;
    fleet::ConnectOptions c = a.connect;
    c.servers = fleet::split_servers(a.servers);
    c.name = "varctl";
    c.connect_timeout_ms = timeout_ms();
    std::string error;
    nc_ = fleet::connect_nats(c, nullptr, &error);
    if (nc_ == nullptr) {
      std::cerr << "varctl: " << error << "\n";
      *status = kExitUnreachable;
      return false;
    }
    // The init call fills in the library's defaults, so it must precede the setting of Wait, which
    // is in milliseconds and bounds the JetStream requests made through this context.
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = timeout_ms();
    if (natsConnection_JetStream(&js_, nc_, &jo) != NATS_OK) {
      std::cerr << "varctl: cannot use JetStream\n";
      *status = kExitUnreachable;
      return false;
    }
    return true;
  }
  // Needed by watch alone; the other reading commands address the bucket's stream directly. A
  // bucket that does not exist is an answer from the server and counts as a reported failure,
  // while other errors count as unreachable.
  bool bind(int *status) {
    const natsStatus s = js_KeyValue(&kv_, js_, bucket().c_str());
    if (s != NATS_OK) {
      std::cerr << "varctl: cannot read bucket " << bucket() << ": " << fleet::status_text(s)
                << "\n";
      *status = s == NATS_NOT_FOUND ? kExitProcedureError : kExitUnreachable;
      return false;
    }
    return true;
  }
  // Calls a remote procedure; nullopt (reported, *status set) when no
  // proper answer came.
  std::optional<json> call(const std::string &procedure, const json &body, int *status) {
    const std::string subject = fleet::rpc_subject(args_.host, procedure);
    const std::string text = body.dump();
    natsMsg *reply = nullptr;
    // When nobody listens on the subject, the NATS server can say so at once, which arrives as
    // NATS_NO_RESPONDERS instead of a timeout and gets a clearer message.
    const natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), text.data(),
                                                static_cast<int>(text.size()), timeout_ms());
    if (s != NATS_OK) {
      std::cerr << "varctl: " << procedure << " on host " << args_.host << ": "
                << (s == NATS_NO_RESPONDERS ? "no vard answers for this host"
                                            : fleet::status_text(s))
                << "\n";
      *status = kExitUnreachable;
      return std::nullopt;
    }
    // The length is passed because the payload is raw bytes, not a C string. With the last
    // argument false a parse error gives a discarded value instead of an exception; that value is
    // not an object, so the check below catches broken JSON too.
    json answer = json::parse(
        std::string(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply))),
        nullptr, false);
    natsMsg_Destroy(reply);
    // Callers read answer["result"] as an int without checking again, so an answer lacking an
    // integer there must not get past this point.
    if (!answer.is_object() || !answer.contains("result") ||
        !answer["result"].is_number_integer()) {
      std::cerr << "varctl: " << procedure << ": the host's answer is not understood\n";
      *status = kExitProcedureError;
      return std::nullopt;
    }
    return answer;
  }

  std::string bucket() const {
    return args_.bucket.empty() ? fleet::default_bucket(args_.host) : args_.bucket;
  }
  int timeout_ms() const {
    // Rounds to whole milliseconds and never goes below 1: 2.5 s gives 2500, while 0.0002 s would
    // round to 0 and gives 1.
    return std::max(1, static_cast<int>(std::lround(args_.timeout_seconds * 1000)));
  }
  jsCtx *js() const { return js_; }
  kvStore *kv() const { return kv_; }

 private:
  NatsArgs args_;
  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
  kvStore *kv_ = nullptr;
};

// Local time with milliseconds, or "" when no time is known. For 1700000000123456789 ns the
// seconds are 1700000000, and dividing by 1000000 and taking the rest modulo 1000 leaves .123.
std::string time_text(int64_t ns) {
  if (ns <= 0) return "";
  const time_t seconds = static_cast<time_t>(ns / 1000000000);
  struct tm tm {};
  localtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ns / 1000000) % 1000));
  return buf;
}

// The type as today's word, also for an entry written with an old one.
std::string type_word_of(const fleet::BucketEntry &e) {
  // A negative number means the word is unknown here; it is then shown as the entry has it rather
  // than dropped.
  const int type = words::type_of_word(e.type);
  return type < 0 ? e.type : std::string(words::type_word(type));
}

// A deleted entry has neither value nor type, and the two time fields are left out together when
// the entry has no time, so readers of the JSON must treat these keys as optional.
json entry_json(const std::string &name, const fleet::BucketEntry &e) {
  json j = {{"name", name}, {"revision", e.revision}};
  if (e.deleted) {
    j["deleted"] = true;
  } else {
    j["value"] = e.value;
    j["type"] = type_word_of(e);
  }
  if (e.time_ns > 0) {
    j["time_ns"] = e.time_ns;
    j["time"] = time_text(e.time_ns);
  }
  return j;
}

// A result code of the host's answer: 0 goes on, anything else is reported.
int answer_status(const std::string &procedure, const json &answer) {
  // Relies on Session::call having checked that "result" is an integer; get<int>() would throw on
  // another type.
  const int code = answer["result"].get<int>();
  if (code == VAR_OK) return kExitOk;
  std::cerr << "varctl: " << procedure << ": " << code_text(code);
  // The text is optional, and asking for a string from any other JSON type would throw, so both
  // are tested first.
  if (answer.contains("error") && answer["error"].is_string())
    std::cerr << ": " << answer["error"].get<std::string>();
  std::cerr << "\n";
  return exit_status_for(code);
}

// Fetches just the last message stored for the key's subject, which is its current value, so
// neither a bucket handle nor a running host is needed.
int do_get(const NatsArgs &a, const std::string &name, bool as_json) {
  Session session;
  int status = kExitOk;
  if (!session.open(a, &status)) return status;
  const std::string stream = fleet::stream_of(session.bucket());
  const std::string subject = fleet::key_subject(session.bucket(), name);
  natsMsg *msg = nullptr;
  const natsStatus s =
      js_GetLastMsg(&msg, session.js(), stream.c_str(), subject.c_str(), nullptr, nullptr);
  // NATS_NOT_FOUND is let through here because it means the server did answer; it is handled below
  // with status 1, not as an unreachable server.
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    std::cerr << "varctl: get " << name << ": " << fleet::status_text(s) << "\n";
    return kExitUnreachable;
  }
  fleet::BucketEntry e;
  if (msg != nullptr) {
    e = fleet::entry_of_message(msg);
    natsMsg_Destroy(msg);
  }
  // Deleting a key leaves a marker as its last message, so a deleted variable can be fetched
  // successfully and still has to be reported as not found.
  if (s == NATS_NOT_FOUND || e.deleted) {
    std::cerr << "varctl: get " << name << ": not found (" << VAR_ERR_NOT_FOUND << ")\n";
    return kExitProcedureError;
  }
  // The plain value is printed unescaped, so a script gets exactly what the bucket holds; list and
  // watch pass it through escape_control because they print one entry to a line.
  if (as_json)
    print_json(entry_json(name, e));
  else
    std::cout << e.value << "\n";
  return kExitOk;
}

int do_list(const NatsArgs &a, bool as_json) {
  Session session;
  int status = kExitOk;
  if (!session.open(a, &status)) return status;
  std::string error;
  // Reads the whole bucket before anything is printed, so a failure here gives an error and no
  // partial list.
  auto entries = fleet::read_bucket(session.js(), session.bucket(), session.timeout_ms(), &error);
  if (!entries) {
    std::cerr << "varctl: " << error << "\n";
    return kExitUnreachable;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto &[name, e] : *entries) {
    // The presence record lives in the same bucket as the variables but is not one of them; status
    // shows it instead.
    if (e.deleted || name == fleet::kPresenceKey) continue;
    if (as_json) {
      print_json(entry_json(name, e));
      continue;
    }
    // JSON lines are printed as they come, but the table is formatted from all its rows at once,
    // so they are collected first.
    rows.push_back({name, type_word_of(e), escape_control(e.value), std::to_string(e.revision),
                    time_text(e.time_ns)});
  }
  if (!as_json) std::cout << format_table({"NAME", "TYPE", "VALUE", "REVISION", "CHANGED"}, rows);
  std::cout.flush();
  return kExitOk;
}

int do_set(const NatsArgs &a, const std::string &name, const std::string &value, bool as_json) {
  Session session;
  int status = kExitOk;
  if (!session.open(a, &status)) return status;
  auto answer = session.call("set_var", {{"name", name}, {"value", value}}, &status);
  if (!answer) return status;
  // Printed before the result code is looked at, so a refusal also appears as JSON on standard
  // output, with its message on standard error.
  if (as_json) print_json(*answer);
  return answer_status("set_var " + name, *answer);
}

int do_call(const NatsArgs &a, const std::string &procedure, const std::string &body) {
  // An empty body stands for {}. The body is checked before a connection is opened, so a mistake
  // in it is a usage error even when NATS cannot be reached. Broken JSON and valid JSON of another
  // kind, such as [1], both fail the is_object test.
  json request = json::object();
  if (!body.empty()) {
    request = json::parse(body, nullptr, false);
    if (!request.is_object()) {
      std::cerr << "varctl: the body is not a JSON object (see varctl --help)\n";
      return kExitUsage;
    }
  }
  Session session;
  int status = kExitOk;
  if (!session.open(a, &status)) return status;
  auto answer = session.call(procedure, request, &status);
  if (!answer) return status;
  // The answer is printed whatever its result code, because it is the output the user asked for;
  // the code only decides the exit status.
  print_json(*answer);
  const int code = (*answer)["result"].get<int>();
  return code == VAR_OK ? kExitOk : exit_status_for(code);
}

// The host's presence record as its bucket holds it (null when none is
// there): what others see of a host, also when it is down.
json presence_record(Session &session) {
  const std::string stream = fleet::stream_of(session.bucket());
  const std::string subject = fleet::key_subject(session.bucket(), fleet::kPresenceKey);
  natsMsg *msg = nullptr;
  // nullptr turns into a JSON null on return, which do_status recognises with is_null(). Any
  // failure of the lookup ends this way, so it adds no error of its own.
  if (js_GetLastMsg(&msg, session.js(), stream.c_str(), subject.c_str(), nullptr, nullptr) !=
      NATS_OK)
    return nullptr;
  const fleet::BucketEntry e = fleet::entry_of_message(msg);
  natsMsg_Destroy(msg);
  if (e.deleted) return nullptr;
  // A record that is not valid JSON is passed on as a plain string, so that status still shows
  // what the bucket holds.
  json record = json::parse(e.value, nullptr, false);
  return record.is_discarded() ? json(e.value) : record;
}

int do_status(const NatsArgs &a, bool as_json) {
  Session session;
  int status = kExitOk;
  if (!session.open(a, &status)) return status;
  // Asked first, so that a host that does not answer is said before its
  // last record (the call reports on standard error and sets status).
  std::optional<json> answer = session.call("bridge_status", json::object(), &status);
  const json presence = presence_record(session);
  if (as_json) {
    // Without an answer the output is still an object, holding the presence record alone, so a
    // script can parse it in both cases.
    json out = answer ? *answer : json::object();
    out["presence"] = presence;
    print_json(out);
  } else {
    const json figures = answer ? answer->value("status", json::object()) : json::object();
    for (const auto &[key, value] : figures.items())
      std::cout << key << ": " << value.dump() << "\n";
    std::cout << "presence: " << (presence.is_null() ? "none in the bucket" : presence.dump())
              << "\n";
    // The record comes from the bucket and may be null, a string or an object of another shape, so
    // its type is checked at each step before the number is read.
    if (presence.is_object() && presence.contains("time_ns") &&
        presence["time_ns"].is_number_integer())
      std::cout << "presence time: " << time_text(presence["time_ns"].get<int64_t>()) << "\n";
  }
  std::cout.flush();
  // The exit status tells whether the host answered; a missing presence record does not change it.
  return answer ? kExitOk : status;
}

// A name pattern of watch: an exact name, or a prefix ending in '*'.
bool matches(const std::vector<std::string> &patterns, std::string_view name) {
  if (patterns.empty()) return true;
  for (const auto &p : patterns) {
    if (!p.empty() && p.back() == '*') {
      // The star is cut off and the rest compared as a prefix: 'motor_*' becomes "motor_" and
      // takes "motor_1" but not "motor". A lone '*' leaves an empty prefix, which every name
      // starts with.
      if (name.starts_with(std::string_view(p).substr(0, p.size() - 1))) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

// Set by the signal handlers and read by the loop of do_watch. A handler may do very little, and
// writing a volatile sig_atomic_t is among the things it is allowed.
volatile std::sig_atomic_t g_interrupted = 0;

// True once nobody reads standard output any more (the reading end of its
// pipe closed: `watch | head -1`), seen without writing to it, so that a
// quiet watch ends too.
bool reader_gone() {
  pollfd out{STDOUT_FILENO, 0, 0};
  // No events are asked for, since poll reports POLLERR and POLLHUP regardless. The timeout of 0
  // makes it return at once.
  return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// Ends after count printed lines, after timeout_seconds, on a signal, or when the reader or the
// connection goes away. A count or timeout of 0 means no such limit.
int do_watch(const NatsArgs &a, const std::vector<std::string> &patterns, long long count,
             double timeout_seconds, bool as_json) {
  Session session;
  int status = kExitOk;
  if (!session.open(a, &status) || !session.bind(&status)) return status;
  // One exact name watches that key alone; anything else watches every key
  // and filters here (prefix patterns are not subject wildcards).
  const bool single = patterns.size() == 1 && patterns[0].find('*') == std::string::npos;
  kvWatcher *watcher = nullptr;
  const natsStatus s = single ? kvStore_Watch(&watcher, session.kv(), patterns[0].c_str(), nullptr)
                              : kvStore_WatchAll(&watcher, session.kv(), nullptr);
  if (s != NATS_OK) {
    std::cerr << "varctl: cannot watch bucket " << session.bucket() << ": " << fleet::status_text(s)
              << "\n";
    return kExitUnreachable;
  }
  // From here on Ctrl-C or a termination request only sets the flag, so the loop ends in order and
  // the watcher and connection are released.
  std::signal(SIGINT, [](int) { g_interrupted = 1; });
  std::signal(SIGTERM, [](int) { g_interrupted = 1; });
  // Uses the steady clock so that setting the system time does not shift the end. With a timeout
  // of 0 the deadline is already past, which is why the loop tests timeout_seconds > 0 first.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  long long printed = 0;
  int result = kExitOk;
  while (!g_interrupted) {
    if (timeout_seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
    kvEntry *e = nullptr;
    if (reader_gone()) break;
    // Waits at most 200 ms, so that a quiet bucket does not keep the loop from noticing a signal,
    // the deadline or a closed pipe; a timeout here merely starts the next round.
    const natsStatus n = kvWatcher_Next(&e, watcher, 200);
    if (n == NATS_TIMEOUT) continue;
    if (n != NATS_OK) {
      std::cerr << "varctl: watch ended: " << fleet::status_text(n) << "\n";
      result = kExitUnreachable;
      break;
    }
    if (e == nullptr) continue;  // the end of the current values
    const std::string key = kvEntry_Key(e);
    // The filter is needed for the whole-bucket watch, which delivers every key. The presence key
    // is skipped even when no pattern is given.
    if (key != fleet::kPresenceKey && matches(patterns, key)) {
      // Anything but a put, that is a delete or a purge, means the key no longer has a value.
      const bool deleted = kvEntry_Operation(e) != kvOp_Put;
      const std::string value(static_cast<const char *>(kvEntry_Value(e)),
                              static_cast<size_t>(kvEntry_ValueLen(e)));
      // Taken without reference to the entry, so it is not the time at which the bucket recorded
      // the change.
      const std::string stamp = time_stamp();
      if (as_json) {
        json line = {{"time", stamp}, {"name", key}, {"revision", kvEntry_Revision(e)}};
        if (deleted)
          line["deleted"] = true;
        else
          line["value"] = value;
        print_json(line);
      } else if (deleted) {
        std::cout << stamp << " " << key << " deleted\n";
      } else {
        std::cout << stamp << " " << key << " = " << escape_control(value) << "\n";
      }
      // Output to a pipe is buffered, so each line is flushed to reach the reader at once. The
      // flush is also what makes a failed write show up in the stream state tested next.
      std::cout.flush();
      if (!std::cout) break;  // the reader went away (EPIPE): done, as the local watch
      ++printed;
    }
    kvEntry_Destroy(e);
    // Only printed lines count: with --count 3, entries the filter dropped do not bring the end
    // nearer.
    if (count > 0 && printed >= count) break;
  }
  // The watcher was made from the session's bucket handle, so it goes first; the Session releases
  // the rest on return.
  kvWatcher_Destroy(watcher);
  return result;
}

}  // namespace

// Recognises both `--nats URL` and `--nats=URL`. Related options such as --nats-ca do not match,
// so they do not select this mode by themselves. Whatever follows "--" is an operand and is not
// looked at.
bool wants_nats(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--nats" || arg.starts_with("--nats=")) return true;
  }
  return false;
}

int run_nats(int argc, char **argv) {
  NatsArgs a;
  fleet::ConnectOptions &c = a.connect;
  CLI::App app(
      "varctl --nats: the variables of a host through NATS: reads from its key-value bucket, "
      "writes through its remote procedures (docs/fleet.md).",
      "varctl");
  app.require_subcommand(1);
  // Set before the subcommands are added, as they take it over on creation; it allows `get speed
  // --host plant-a` with the option at the end.
  app.fallthrough();
  app.add_option("--nats", a.servers, "NATS servers, nats://HOST:PORT or tls://, comma-separated")
      ->type_name("URL[,URL...]")
      ->required();
  app.add_option("--host", a.host, "The host whose variables to reach")
      ->type_name("NAME")
      ->required()
      ->check([](const std::string &h) {
        // The parser takes an empty string as valid and any other as the error message.
        return fleet::valid_host(h) ? std::string() : "'" + h + "' is not a host name";
      });
  app.add_option("--bucket", a.bucket, "The host's bucket. Default: VS_<host>")->type_name("NAME");
  app.add_option("-t,--timeout", a.timeout_seconds, "Longest wait for each answer")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(seconds_check(false));
  app.add_option("--nats-creds", c.creds_file, "NATS credentials file")->type_name("FILE");
  app.add_option("--nats-user", c.user, "NATS user name")->type_name("NAME");
  app.add_option("--nats-password-file", c.password_file, "File holding the password (0600)")
      ->type_name("FILE");
  app.add_option("--nats-ca", c.ca_file, "TLS: CA certificates to trust")->type_name("FILE");
  app.add_option("--nats-cert", c.cert_file, "TLS: client certificate")->type_name("FILE");
  app.add_option("--nats-key", c.key_file, "TLS: client key")->type_name("FILE");

  // The subcommands share these variables: name is also the procedure of call, and value its body.
  // That works because exactly one subcommand is accepted per run. The actions refer to them by
  // reference, so an action must not outlive this function.
  std::function<int()> action;
  auto name = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  auto json_flag = std::make_shared<bool>(false);
  auto patterns = std::make_shared<std::vector<std::string>>();
  auto count = std::make_shared<long long>(0);
  auto watch_timeout = std::make_shared<double>(0);

  CLI::App *get = app.add_subcommand("get", "Print the value of NAME as the bucket holds it");
  get->add_option("NAME", *name)->required();
  get->add_flag("--json", *json_flag, "One JSON object with type, revision and time");
  // The callback runs during the parse and only stores the action; connecting waits until the
  // parse has succeeded as a whole. The other subcommands do the same.
  get->callback([&] { action = [&] { return do_get(a, *name, *json_flag); }; });

  CLI::App *set = app.add_subcommand("set", "Set NAME on the host (through its set_var)");
  set->add_option("NAME", *name)->required();
  set->add_option("VALUE", *value)->required();
  set->add_flag("--json", *json_flag, "Print the answer, with the new revision");
  set->callback([&] { action = [&] { return do_set(a, *name, *value, *json_flag); }; });

  CLI::App *list = app.add_subcommand("list", "List the bucket: name, type, value, revision, time");
  list->add_flag("--json", *json_flag, "One JSON object a line");
  list->callback([&] { action = [&] { return do_list(a, *json_flag); }; });

  CLI::App *watch = app.add_subcommand(
      "watch", "Print the current values, then every change (a KV watch); NAME or PREFIX*");
  watch->add_option("NAME", *patterns, "Names or prefixes ending in '*'; none: every variable");
  watch->add_option("--count", *count, "Stop after N lines")->check(count_check());
  // Under watch this --timeout hides the general one, so `watch --timeout 30` sets when to stop,
  // while -t after watch still falls through to the wait for each answer.
  watch->add_option("--timeout", *watch_timeout, "Stop after SECONDS")->check(seconds_check(true));
  watch->add_flag("--json", *json_flag, "One JSON object a line");
  watch->callback(
      [&] { action = [&] { return do_watch(a, *patterns, *count, *watch_timeout, *json_flag); }; });

  CLI::App *status = app.add_subcommand("status", "Show the host's bridge: connected, waiting...");
  status->add_flag("--json", *json_flag, "The answer as JSON");
  status->callback([&] { action = [&] { return do_status(a, *json_flag); }; });

  CLI::App *call = app.add_subcommand(
      "call", "Call one of the host's procedures with a JSON body and print the answer");
  call->add_option("PROCEDURE", *name)->required();
  call->add_option("BODY", *value, "A JSON object (default {})");
  call->callback([&] { action = [&] { return do_call(a, *name, *value); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // CallForHelp derives from ParseError, so it must be caught first, or asking for help would
    // end as a usage error.
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << "varctl: " << e.what() << " (see varctl --nats URL --help)\n";
    return kExitUsage;
  }
  if (!action) return kExitUsage;
  const int rc = action();
  // Shuts the NATS library down, so it has to follow the action: by then the command's Session has
  // gone out of scope and released its connection. The returns above it come before any connection
  // was made.
  nats_Close();
  return rc;
}

}  // namespace varstore::varctl
