/*
 * Turns the --remote-write flags into the options the sink runs with, in three steps that must
 * keep their order. The flags are registered before the command line is parsed, then the parsed
 * values are checked against each other and completed, then the files they name are tried. All
 * three work on one RemoteWriteFlags, which the parser fills through references, so it must
 * outlive the parse. Without a URL the last two steps succeed at once and check nothing.
 */
#include "remote_write_flags.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "http_post.h"
#include "sample_batch.h"

namespace varstore::vard::remote_write {

namespace {

// The array starts zeroed and its last byte is not offered to gethostname, so even a cut name ends
// in a zero.
std::string machine_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace

void add_remote_write_flags(CLI::App &app, RemoteWriteFlags &f) {
  // Values usable as parsed go straight into the sink's options; the URL, labels and spool size go
  // into f, for finish_remote_write_flags to convert.
  RemoteWriteOptions &o = f.sink;
  const char *group = "Remote write (samples to a time-series database, docs/remote-write.md)";
  app.add_option("--remote-write", f.url,
                 "Send every change of an integer or real variable as a sample to this "
                 "remote-write receiver, http:// or https:// (e.g. "
                 "http://127.0.0.1:9090/api/v1/write); no user or password in it (use the files "
                 "below). Requests wait in the spool FILE.remote-write while it is away")
      ->type_name("URL")
      ->group(group);
  // The emptied description keeps the range out of the help text; the check itself still applies.
  app.add_option("--remote-write-batch", o.batch_samples, "Samples in one request at most")
      ->type_name("N")
      ->check(CLI::Range(1, 100000).description(""))
      ->group(group);
  app.add_option("--remote-write-interval", o.interval_seconds,
                 "Seconds a sample waits at most before its request is sealed and sent")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.01, 3600.0).description(""))
      ->group(group);
  // A fraction is allowed: 0.5 gives 524288 bytes. The upper end, 2^20 MiB, is 2^40 bytes and fits
  // the int64_t it ends in.
  app.add_option("--remote-write-spool", f.spool_mib,
                 "Bound of the spool on disk in MiB: when full, its oldest requests are dropped "
                 "(and said in the log); 0 keeps no spool on disk (16 MiB in memory, lost at a "
                 "stop)")
      ->type_name("MIB")
      ->check(CLI::Range(0.0, 1048576.0).description(""))
      ->group(group);
  app.add_option("--remote-write-metric", o.metric,
                 "Metric name of every sample; the variable is in the labels name and id")
      ->type_name("NAME")
      ->group(group);
  app.add_option("--remote-write-label", f.labels,
                 "A label added to every series, repeatable. Default: host=<this machine's "
                 "name>; host= (empty) leaves it out")
      ->type_name("NAME=VALUE")
      ->group(group);
  app.add_option("--remote-write-bearer-file", o.bearer_file,
                 "File whose first line is a bearer token for the receiver (mode 0600)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--remote-write-basic-auth-file", o.basic_auth_file,
                 "File whose first line is USER:PASSWORD for the receiver (mode 0600)")
      ->type_name("FILE")
      ->group(group);
  app.add_option("--remote-write-ca", o.ca_file,
                 "https: CA certificates to trust (PEM). Default: the system's")
      ->type_name("FILE")
      ->group(group);
  // The lower end matters to HttpPost, which converts to whole milliseconds: 0.1 s gives 100,
  // while 0 would mean no limit to libcurl.
  app.add_option("--remote-write-timeout", o.timeout_seconds,
                 "Seconds a request may take before it counts as unanswered (and is sent again)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.1, 600.0).description(""))
      ->group(group);
}

// Works in place, so after a false return f.sink may be partly filled and is not to be used.
bool finish_remote_write_flags(RemoteWriteFlags &f, std::string *error) {
  if (!f.url) return true;
  RemoteWriteOptions &o = f.sink;
  o.url = *f.url;
  const std::size_t scheme = o.url.find("://");
  const std::string kind = scheme == std::string::npos ? "" : o.url.substr(0, scheme);
  const std::size_t host_end =
      o.url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
  const std::string authority =
      scheme == std::string::npos ? "" : o.url.substr(scheme + 3, host_end - scheme - 3);
  if ((kind != "http" && kind != "https") || authority.empty()) {
    *error = "--remote-write '" + shown_url(o.url) + "' is not an http:// or https:// URL";
    return false;
  }
  // Only the authority is searched: an '@' in the path or query is allowed.
  if (authority.find('@') != std::string::npos) {
    *error =
        "--remote-write: the URL may not hold a user or password (use "
        "--remote-write-basic-auth-file or --remote-write-bearer-file)";
    return false;
  }
  if (!o.bearer_file.empty() && !o.basic_auth_file.empty()) {
    *error = "--remote-write-bearer-file and --remote-write-basic-auth-file exclude each other";
    return false;
  }
  if (!valid_metric_name(o.metric)) {
    *error =
        "--remote-write-metric '" + o.metric + "' is not a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*)";
    return false;
  }
  bool host_given = false;
  // Emptied first, so that a second call does not add the labels twice.
  o.labels.clear();
  for (const std::string &label : f.labels) {
    // The first '=' splits, so "site=a=b" is the label site with the value "a=b".
    const std::size_t eq = label.find('=');
    const std::string name = label.substr(0, eq);
    if (eq == std::string::npos || !valid_label_name(name) || name == "id" || name == "name") {
      *error = "--remote-write-label '" + label +
               "' is not NAME=VALUE with a label name [a-zA-Z_][a-zA-Z0-9_]* other than id, "
               "name and __*__";
      return false;
    }
    const auto same = [&](const auto &l) { return l.first == name; };
    // "host=" leaves nothing in o.labels, so a second host label after it is found only through
    // host_given.
    if (std::any_of(o.labels.begin(), o.labels.end(), same) || (name == "host" && host_given)) {
      *error = "--remote-write-label: label " + name + " is given twice";
      return false;
    }
    // Set for an empty value too, which is how "host=" holds back the default below.
    host_given = host_given || name == "host";
    // An empty value is no label at all to the receivers.
    if (eq + 1 < label.size()) o.labels.emplace_back(name, label.substr(eq + 1));
  }
  if (!host_given) o.labels.emplace_back("host", machine_name());
  // The default of 256 MiB becomes 268435456 bytes.
  o.spool_bytes = static_cast<int64_t>(f.spool_mib * (1 << 20));
  return true;
}

// Needs the options as finish_remote_write_flags left them.
bool check_remote_write_files(const RemoteWriteFlags &f, std::string *error) {
  if (!f.url) return true;
  // The sender reads the credentials itself at start; here only whether it
  // will be able to.
  HttpPost probe(f.sink);
  // Goes through the same set-up as the real sender, credential files included, but sends nothing;
  // the probe's handle is freed on return.
  if (!probe.start(error)) return false;
  const std::string &ca = f.sink.ca_file;
  // A failed stream open need not set errno, so it is cleared first: a stale value would add a
  // wrong reason to the message. Only opening is tried here; the certificates are not parsed.
  errno = 0;
  if (!ca.empty() && !std::ifstream(ca)) {
    *error = "cannot read " + ca + " (--remote-write-ca)" +
             (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  }
  return true;
}

}  // namespace varstore::vard::remote_write
