#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "accept_guard.h"
#include "alarm_service.h"
#include "common/endpoint_rule.h"
#include "common/variable_file.h"
#include "descriptors.h"
#include "endpoint_probe.h"
#include "file_check.h"
#include "flag_files.h"
#include "fleet_bridge.h"
#include "history/history_service.h"
#include "http/http_flags.h"
#include "http/http_server.h"
#include "local/local_server.h"
#include "log.h"
#include "platform/checked_open.h"
#include "platform/port_probe.h"
#include "procedure_call.h"
#include "remote_write_sink.h"
#include "server_state.h"
#include "service_notify.h"
#include "signals.h"
#include "variable_file.h"
#include "varstore/client.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace varstore::vard {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept for the variable file, its temporary and its folder.
constexpr int kReservedDescriptors = 8;

std::string code_text(int code) {
  return std::string(varc_result_word(code)) + " (" + std::to_string(code) + ")";
}

// The empty variable file a first start made, until the start is past the
// journal check: a start that fails before then removes it, so that a
// failed first start leaves the folder as it found it.  Only the very file
// made (by device and inode) goes: the name may hold another one by then.
struct MadeFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
std::optional<MadeFile> first_start_file;

void remove_made_file() {
  if (!first_start_file) return;
  struct stat st {};
  if (lstat(first_start_file->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_dev == first_start_file->device && st.st_ino == first_start_file->inode) {
    unlink(first_start_file->path.c_str());
  }
  first_start_file.reset();
}

// The start is past the journal check: a first start says so now, and the
// file it made stays.
void say_first_start() {
  if (!first_start_file) return;
  log_info("no variable file " + first_start_file->path + " yet: starting empty (first start)");
  first_start_file.reset();
}

// Ends a start that went wrong after var_init without var_deinit, whose
// clean-up would save: a start that fails never writes the variable file.
// (The second argument is kept for the callers; no start writes.)
[[noreturn]] void fail_start(const std::string &message, bool = false) {
  log_error(message);
  remove_made_file();
  std::_Exit(1);
}

class Saver {
 public:
  Saver(std::string path, http::SaveStats &stats) : path_(std::move(path)), stats_(stats) {}

  // Saves when anything changed; reports a failure once, with the system's
  // reason, until a save works again.
  bool save(const char *why) {
    const auto started = Clock::now();
    errno = 0;
    const int rc = var_save();
    const int reason = errno;  // the file layer leaves the system's error here
    stats_.record(
        rc == VAR_OK, std::chrono::duration<double>(Clock::now() - started).count(),
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (rc != VAR_OK) {
      if (!failing_) {
        // A full disk is said as such: the file layer's own code for it
        // ("bad file") would send an operator to look at the file.
        const bool no_space = reason == ENOSPC || reason == EDQUOT;
        log_error("cannot save " + path_ + ": " +
                  (no_space
                       ? std::string("no space left on device")
                       : code_text(rc) + (reason != 0 ? std::string(": ") + std::strerror(reason)
                                                      : std::string())) +
                  " (" + why + "); retrying quietly until a save works" + writes_meanwhile());
      }
      failing_ = true;
      return false;
    }
    if (failing_) log_info("saved " + path_ + " again");
    failing_ = false;
    return true;
  }

 private:
  // What remote writers meet while saves fail, as the store says it (only a
  // store without a journal refuses writes for a failed save).
  static std::string writes_meanwhile() {
    const auto status = store_status();
    const auto disk = status.find("disk");
    if (disk == status.end()) return "";
    if (disk->second == "failing, writes refused")
      return "; meanwhile remote writes of persisted values and definitions are refused";
    if (disk->second == "failing, writes kept in memory")
      return "; meanwhile remote writes are kept in memory only, where a crash loses them";
    return "";
  }

  std::string path_;
  http::SaveStats &stats_;
  bool failing_ = false;
};

// Why the file that exists cannot be opened for reading.
std::string open_failure(const std::string &path) {
  const int fd = varstore::platform::open_for_reading(path);
  if (fd < 0) return varstore::platform::open_failure_text(errno);
  close(fd);
  return "the library cannot open it";
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Refuses a corrupt file, or with --force keeps a copy of it and goes on.
void handle_corrupt(const Options &options, const std::string &path, const std::string &reason,
                    bool &copied) {
  if (!options.force) {
    fail_start("variable file " + path + " is corrupt (" + reason +
               "); not starting, so that it is not overwritten (repair or move it, or start "
               "with --force)");
  }
  if (copied) return;
  std::string error;
  const std::string copy = keep_corrupt_copy(path, error);
  if (copy.empty()) fail_start(error + "; not starting on the corrupt file");
  // A journal beside a file the library cannot read whole is not applied,
  // and the first save, which makes the file whole, removes it: its records
  // are kept too.
  std::string journals;
  for (const std::string &journal : {common::journal_path(path), common::next_journal_path(path)}) {
    if (!file_exists(journal)) continue;
    const std::string journal_copy = keep_corrupt_copy(journal, error);
    if (journal_copy.empty()) fail_start(error + "; not starting on the corrupt file");
    journals += ", its journal " + journal + " as " + journal_copy;
  }
  copied = true;
  log_warning("variable file " + path + " is corrupt (" + reason +
              "); going on with what could be read (--force); the old file is kept as " + copy +
              journals);
}

// True for a first start: there was no file to load.  *forced is set when
// --force took a corrupt file (the library then starts no journal).
bool load_variables(const Options &options, const std::string &path, bool *forced) {
  const bool existed = file_exists(path);
  // A first start makes the file (holding nothing) before the load, so that
  // the file and the journal the load starts beside it get the umask's mode
  // rather than the library's 0644 for new files.
  std::string error;
  const bool made = !existed && make_empty_store(path, error);
  if (!existed && !made) fail_start(error + "; not starting, as no save could ever write it");
  struct stat st {};
  if (made && lstat(path.c_str(), &st) == 0)
    first_start_file = MadeFile{path, st.st_dev, st.st_ino};
  bool copied = false;
  int expected = -1;
  const bool journal =
      file_exists(common::journal_path(path)) || file_exists(common::next_journal_path(path));
  if (existed) {
    const FileCheck check = check_variable_file(path);
    if (check.verdict == FileCheck::Verdict::kCorrupt) {
      handle_corrupt(options, path, check.reason, copied);
    } else if (check.verdict == FileCheck::Verdict::kUnreadable) {
      fail_start("cannot read variable file " + path + ": " + check.reason);
    } else {
      expected = check.records;
    }
  }
  const int rc = var_load(options.file ? options.file->c_str() : nullptr);
  // Another vard may have taken the file since the look before var_init.
  if (rc == VAR_ERR_OPEN && !check_file_free(path, error, false)) fail_start(error);
  *forced = copied || rc == VAR_ERR_FILE;
  if (made && rc == VAR_OK) return true;  // said once the journal check passed
  switch (rc) {
    case VAR_OK:
      // The file was whole, but the library's rules may still pass over a
      // record (one it cannot adopt): what is served must be all of it.  A
      // journal beside the file changes what the load brings, so then the
      // count cannot be compared.  More than the file held is no fault:
      // remote calls held until the load was done are served from its end
      // and may already have created variables.
      if (expected >= 0 && !journal && get_var_list(nullptr) < expected) {
        handle_corrupt(options, path,
                       "the library took " + std::to_string(get_var_list(nullptr)) + " of its " +
                           std::to_string(expected) + " records",
                       copied);
      }
      return false;
    case VAR_ERR_OPEN:
      // The file is there by now, made above if need be: the library
      // refused it (its trace line says why).
      fail_start("cannot read variable file " + path + ": " + open_failure(path));
    case VAR_ERR_FILE:
      handle_corrupt(options, path, "short or of another version", copied);
      return false;
    case VAR_ERR_PARAM:
      fail_start("variable file path " + path + " is too long (at most 255 characters)");
    default:
      fail_start("cannot load variable file " + path + ": " + code_text(rc));
  }
}

// What identifies the file's content on disk: a save replaces the file, so
// a new inode or time stamp means that a save wrote it.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileStamp &o) const {
    return exists == o.exists && device == o.device && inode == o.inode &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp stamp_of(const std::string &path) {
  struct stat st {};
  FileStamp stamp;
  if (stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.modified = st.st_mtim;
  return stamp;
}

// What the serving line says of the journal, "" when it is off; a journal
// that should run but does not ends the start: the store would serve writes
// that only a save could keep.  After --force took a corrupt file no journal
// runs (nothing is written beside a file that could not be read whole) and
// *saving is set: vard then saves on its autosave period instead.
std::string journal_serving_state(const Options &options, bool forced, bool *saving) {
  *saving = !options.journal;
  if (!bind_procedures()) {
    log_warning(
        "the remote-call module has no rpc_call: the journal's state is not "
        "known, and the web face and the NATS subjects cannot write");
    return options.journal ? "journal on" : "";
  }
  int32_t rc = VAR_OK;
  const auto status = store_status(&rc);
  if (rc != VAR_OK) fail_start("the store does not tell its status: " + code_text(rc));
  const auto figure = [&](const char *key) {
    const auto it = status.find(key);
    return it != status.end() ? it->second : std::string();
  };
  const std::string journal = figure("journal");
  if (!options.journal) return "";
  if (journal == "off" && forced) {
    *saving = true;
    return std::string("journal off until the next start (the file was corrupt), ") +
           (options.autosave_seconds > 0
                ? "saving every " + seconds_text(options.autosave_seconds) + " s"
                : "saving on SIGHUP and at stop");
  }
  if (journal == "off" || journal.empty()) {
    const std::string why = figure("journal_error");
    fail_start("the journal of " + figure("file") + " did not start" +
               (why.empty() ? std::string() : ": " + why) +
               "; not serving writes that only a save could keep (free the disk or fix the "
               "folder, or start with --journal off)");
  }
  std::string state = journal == "failing"
                          ? "journal on but failing (" + figure("journal_error") + ")"
                          : std::string("journal on");
  if (options.sync_writes) state += ", writes answered once on disk";
  return state;
}

std::string check_journal(const Options &options, bool forced, bool *saving) {
  std::string state = journal_serving_state(options, forced, saving);
  say_first_start();
  return state;
}

// The endpoints that vard serves (the procedures, the change stream) under
// one rule: tcp on loopback without CURVE lets in every local user, so each
// such endpoint needs --tcp-open-to-all-local-users; on other addresses the
// module refuses tcp without CURVE itself, with its own word.
std::vector<std::string> endpoints_open_to_local_users(const Served &served) {
  std::vector<std::string> open;
  for (const std::string &each : {served.endpoint, served.events_endpoint}) {
    if (!served.curve && common::host_is_loopback(common::tcp_host(each))) open.push_back(each);
  }
  return open;
}

int count_variables() {
  const int count = get_var_list(nullptr);
  return count > 0 ? count : 0;
}

}  // namespace

int run_daemon(const Options &options) {
  SignalWatcher signals;  // before any thread exists
  if (!signals.ok()) {
    log_error(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }

  const std::string &endpoint = options.served.endpoint;
  const bool curve = options.served.curve;

  umask(static_cast<mode_t>(std::stoul(options.umask, nullptr, 8)));
  const rlim_t descriptors = raise_descriptor_limit();
  keep_accept_spare();
  const std::vector<std::string> open_endpoints = endpoints_open_to_local_users(options.served);
  if (!open_endpoints.empty() && !options.tcp_open_to_local_users) {
    log_error("endpoint " + open_endpoints.front() +
              " is tcp without CURVE, which every user of this machine could connect to; give "
              "--curve-secret and --curve-clients, or accept it with "
              "--tcp-open-to-all-local-users");
    return 1;
  }

  const std::string path = variable_file_location(options.file);
  std::string error;
  local::LocalOptions local_options;
  if (!local::resolve_local_options(options.local, static_cast<long>(descriptors), curve,
                                    &local_options, &error)) {
    log_error(error);
    return 1;
  }
  if (!check_file_writable(path, error) || !check_file_free(path, error, true) ||
      !check_flag_files(options, error)) {
    log_error(error);
    return 1;
  }

  const bool probed = endpoint_can_be_probed(endpoint);
  if (probed && !endpoint_is_free(endpoint, error)) {
    log_error("endpoint " + endpoint + " is in use: " + error);
    return 1;
  }

  if (!options.http.listen.empty()) {
    // The web face starts after the load: a port already taken ends the
    // start here, before anything is read, served or written.
    const auto listen = http::checked_listen_address(options.http, &error);
    std::string reason;
    if (listen &&
        !varstore::platform::tcp_port_is_free(listen->host, listen->port, listen->ipv6, &reason)) {
      log_error("the web face cannot listen on " + listen->authority(listen->port) + ": " + reason);
      return 1;
    }
  }

  var_init();
  // The server starts in var_init and, held, serves nothing before the load:
  // one that did not start ends vard before the file is even read.  vard
  // holds the calls itself until the web face and the bridge run too, so
  // that a start that fails later has answered no call.
  const bool held = hold_remote_calls(true);
  const ServerState server = query_server_state();
  std::string serving_on = endpoint;
  switch (server.kind) {
    case ServerState::Kind::kServing:
      if (!server.detail.empty()) serving_on = server.detail;
      break;
    case ServerState::Kind::kFailed:
      fail_start("the server did not start: " + server.detail, false);
    case ServerState::Kind::kNotStarted:
      fail_start("the remote-call module started no server on " + endpoint, false);
    case ServerState::Kind::kNoModule:
      fail_start(std::string("no remote-call module: ") + VARSTORE_RPC_MODULE +
                     " could not be loaded, so nothing would be served",
                 false);
    case ServerState::Kind::kUnknown:
      break;
  }
  bool forced = false;
  load_variables(options, path, &forced);
  bool saving = false;  // vard's autosave writes the file (no journal runs)
  const std::string journal_state = check_journal(options, forced, &saving);
  // Archives from here on, so that the changes that the web face, the
  // bridge and the clients make are all in it.
  history::HistoryService archive(options.history, path);
  // The alarms start before any front end can act on them.
  if (!alarms::start_alarms(path, error)) fail_start("cannot start the alarms: " + error, true);
  DescriptorReserve reserve(kReservedDescriptors);
  // Before any front end serves a call, so that it sends every change.
  RemoteWriteSink remote_write(options);
  if (!remote_write.start(path)) fail_start("the remote-write sink cannot start; stopping", true);

  const double period = options.autosave_seconds;
  http::SaveStats save_stats;
  std::unique_ptr<http::HttpServer> web;
  if (!options.http.listen.empty()) {
    web = http::HttpServer::start(options.http, path, save_stats, &error);
    if (!web) fail_start("cannot start the web face: " + error, true);
    // A token goes to standard output once, and only to a terminal: never
    // into the log, nor the journal that takes a service's output.
    std::fputs(web->announcement(isatty(STDOUT_FILENO) == 1).c_str(), stdout);
    std::fflush(stdout);
    if (web->reads_open()) {
      log_warning("the web face at " + web->url() +
                  " shows every variable to everyone who can reach it (on loopback: every user "
                  "of this machine); --http-read-token makes reads need a token");
    }
  }
  FleetBridge fleet(options);
  if (!fleet.start()) {
    // The web face may have answered writes by now: they are kept as at
    // every stop, the file being whole since the load.
    log_error("the fleet bridge cannot start; stopping");
    web.reset();
    archive.store_stopping();
    remote_write.store_stopping();
    alarms::stop_alarms();
    unbind_procedures();
    var_deinit();
    return 1;
  }
  // The local endpoint answers through rpc_call, which no hold stops: it
  // opens last, once every other part of the start has worked.
  std::unique_ptr<local::LocalServer> local_server;
  if (!local_options.path.empty()) {
    local_server = local::LocalServer::start(local_options, &error);
    if (!local_server) {
      log_error("cannot serve the local endpoint unix://" + local_options.path + ": " + error +
                "; stopping");
      fleet.stop();
      web.reset();
      archive.store_stopping();
      remote_write.store_stopping();
      alarms::stop_alarms();
      unbind_procedures();
      var_deinit();
      return 1;
    }
  }
  if (held) hold_remote_calls(false);
  if (server.kind == ServerState::Kind::kUnknown) {
    // A module of its own that does not tell: ask the endpoint instead.
    if (probed && !own_server_answers(endpoint, curve, error)) {
      fail_start("the server did not start on " + endpoint + ": " + error, true);
    }
    if (!probed) log_info("endpoint " + endpoint + " has a wildcard: not checked");
  }
  for (const std::string &open : open_endpoints) {
    log_warning((open == endpoint ? serving_on : open) +
                " is served without CURVE: every user of this machine can connect to it");
  }
  const int count = count_variables();
  log_info("serving " + std::to_string(count) + (count == 1 ? " variable" : " variables") + " of " +
           path + " on " + serving_on +
           (!journal_state.empty() ? ", " + journal_state
            : period > 0           ? ", saving every " + seconds_text(period) + " s"
                                   : ", saving on SIGHUP and at stop") +
           "; " + archive.summary() + "; up to " + std::to_string(descriptors) +
           " open descriptors" +
           (local_server ? "; local clients on unix://" + local_server->path() : std::string()));
  notify_service("READY=1");

  Saver saver(path, save_stats);
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
  auto next_save = Clock::now() + step;
  int stop_signal = 0;
  while (stop_signal == 0) {
    int timeout_ms = -1;
    if (period > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_save - Clock::now());
      // At most an hour at a time: an autosave period of weeks would not fit.
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 3600 * 1000));
    }
    const std::optional<int> signal = signals.wait(timeout_ms);
    if (signal == SIGHUP) {
      ReserveOpened opened(reserve);
      if (saver.save("on SIGHUP")) log_info("saved " + path + " (SIGHUP)");
    } else if (signal == SIGTERM || signal == SIGINT) {
      stop_signal = *signal;
    }
    if (period > 0 && Clock::now() >= next_save) {
      // With the journal, the library rewrites the file itself when the
      // journal asks for a compaction.
      if (saving) {
        ReserveOpened opened(reserve);
        saver.save("autosave");
      }
      next_save = Clock::now() + step;
    }
  }

  notify_service("STOPPING=1");
  log_info(std::string("stopping on ") + (stop_signal == SIGTERM ? "SIGTERM" : "SIGINT"));
  fleet.stop();
  // Local subscribers stay, like the web face's event streams, to get the
  // store's last changes and "stopped".
  if (local_server) local_server->store_stopping();
  reserve.release();
  const bool saved = saver.save("at stop");
  // var_deinit stops the server before it frees the variables, and saves
  // whatever a call changed after the save above; with the connections gone
  // that save may work where the one above did not.
  const FileStamp before = stamp_of(path);
  // No web request calls the store from here on; the web face's event
  // streams stay to send the store's last changes and "stopped".
  if (web) web->store_stopping();
  archive.store_stopping();  // archives the store's last changes as it stops
  remote_write.store_stopping();
  alarms::stop_alarms();
  unbind_procedures();  // the module goes in var_deinit
  var_deinit();
  // Its last changes are in by now: sent, or spooled for the next start.
  remote_write.stop();
  local_server.reset();
  web.reset();
  if (!saved && stamp_of(path) == before) {
    log_error("stopped, but the last changes could not be saved to " + path);
    return 1;
  }
  log_info("saved " + path + (saved ? "" : " when the server had stopped") + " and stopped");
  return 0;
}

}  // namespace varstore::vard
