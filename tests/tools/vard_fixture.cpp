/*
 * Gives each test a private temporary folder, runs vard and varctl against it, and turns variable
 * files into records and back. The constructor makes the folder and the destructor removes it.
 * Each program started here gets environment(), which points its endpoint, settings and trace into
 * that folder, so a set_env() call counts only for programs started after it. start_vard() returns
 * a running process that the test ends with stop_vard(), while run_vard() and varctl() return a
 * finished result.
 */
#include "vard_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/variable_file.h"
#include "varstore/client.h"

namespace varstore::testing {

namespace {

using common::kFileHeaderSize;
using common::kFileRecordSize;

// Does no bounds check: parse_variable_file() has compared the size of bytes with the record count
// before it calls this.
std::int32_t le32(const std::string &bytes, std::size_t at) {
  return common::decode_int32_le(reinterpret_cast<const unsigned char *>(bytes.data() + at));
}

// Text ends at the first NUL. Without one, find() gives npos and substr() keeps the full width, so
// a text that fills its field comes back whole.
std::string field(const std::string &bytes, std::size_t at, std::size_t size) {
  const std::string raw = bytes.substr(at, size);
  return raw.substr(0, raw.find('\0'));
}

}  // namespace

std::optional<std::vector<FileRecord>> parse_variable_file(const std::string &bytes) {
  if (bytes.size() < kFileHeaderSize) return std::nullopt;
  const common::FileHeader header =
      common::decode_file_header(reinterpret_cast<const unsigned char *>(bytes.data()));
  // The order matters: a negative count is turned away before whole_file_size() sees it. The size
  // must match exactly, so both a cut-off file and trailing bytes give nullopt.
  if (header.version != VAR_FILE_VERSION || header.count < 0 ||
      bytes.size() != common::whole_file_size(header.count)) {
    return std::nullopt;
  }
  std::vector<FileRecord> records;
  for (std::int32_t i = 0; i < header.count; ++i) {
    // Records follow the header without gaps: record 2 starts at the header size plus two record
    // sizes.
    const std::size_t at = kFileHeaderSize + kFileRecordSize * static_cast<std::size_t>(i);
    records.push_back({field(bytes, at + offsetof(var_info, name), sizeof(var_info::name)),
                       field(bytes, at + offsetof(var_info, desc), sizeof(var_info::desc)),
                       field(bytes, at + offsetof(var_info, initval), sizeof(var_info::initval)),
                       le32(bytes, at + offsetof(var_info, id)),
                       le32(bytes, at + offsetof(var_info, persist))});
  }
  return records;
}

std::string variable_file_bytes(const std::vector<FileRecord> &records) {
  std::string bytes(kFileHeaderSize, '\0');
  common::encode_file_header(static_cast<std::int32_t>(records.size()),
                             reinterpret_cast<unsigned char *>(bytes.data()));
  for (const FileRecord &r : records) {
    // Starting from zeros pads short texts with NULs and leaves any byte not set below at zero.
    std::string record(kFileRecordSize, '\0');
    auto *at = reinterpret_cast<unsigned char *>(record.data());
    // string::copy() writes at most the field's size and adds no NUL, so a longer text is cut
    // instead of running into the next field.
    r.name.copy(record.data() + offsetof(var_info, name), sizeof(var_info::name));
    r.desc.copy(record.data() + offsetof(var_info, desc), sizeof(var_info::desc));
    r.initval.copy(record.data() + offsetof(var_info, initval), sizeof(var_info::initval));
    common::encode_int32_le(r.id, at + offsetof(var_info, id));
    common::encode_int32_le(r.persist, at + offsetof(var_info, persist));
    bytes += record;
  }
  return bytes;
}

VardTest::VardTest() {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vstools-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

VardTest::~VardTest() {
  std::error_code ignored;
  // Removing the entries needs the owner's rights on the folder, so they are restored in case a
  // test took them away. The error_code overloads keep filesystem errors from being thrown out of
  // the destructor.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

Environment VardTest::environment() const {
  Environment env;
  env["LD_LIBRARY_PATH"] = TOOLS_LIBRARY_PATH;  // empty: removed
  env["VARSTORE_RPC_ENDPOINT"] = endpoint();
  env["VARSTORE_SETTINGS"] = dir_ + "/settings.ini";
  env["VARSTORE_TRACE_FILE"] = dir_ + "/trace.log";
  for (const char *unset : {"VARSTORE_RPC_CURVE_SECRET_FILE", "VARSTORE_RPC_CURVE_CLIENTS_FILE",
                            "VARSTORE_RPC_SERVER_KEY_FILE", "VARSTORE_RPC_CLIENT_KEY_FILE"}) {
    env[unset] = "";
  }
  // Applied last, so that a test's set_env() overrides the defaults above.
  for (const auto &[name, value] : extra_env_) env[name] = value;
  return env;
}

std::unique_ptr<ChildProcess> VardTest::start_vard(const std::vector<std::string> &flags,
                                                   bool ready) {
  std::vector<std::string> argv = {VARD_PATH, "--file", file()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto vard =
      std::make_unique<ChildProcess>(argv, environment(), dir_ + "/vard.out", dir_ + "/vard.err");
  if (ready) {
    // EXPECT, not ASSERT: a fatal assertion cannot return from a function with a result, and the
    // caller still gets its process.
    EXPECT_TRUE(wait_until_answering(*vard)) << vard_log();
  }
  return vard;
}

// Asks at endpoint(), so a vard told to serve elsewhere needs another way of waiting. Gives up
// when vard ends or after about 60 s.
bool VardTest::wait_until_answering(ChildProcess &vard) {
  varc_options options{};
  const std::string ep = endpoint();
  options.endpoint = ep.c_str();
  options.timeout_ms = 2000;
  varc_client *client = nullptr;
  if (varc_open(&options, &client) != VAR_OK) return false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool answered = false;
  while (!answered && vard.running() && std::chrono::steady_clock::now() < give_up) {
    var_info *list = nullptr;
    int32_t count = 0;
    answered = varc_get_var_list(client, &list, &count) == VAR_OK;
    varc_free_list(list);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  varc_close(client);
  // vard says it serves only after its own checks; wait for that line too.
  while (answered && vard.running() && vard_log().find("serving") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return answered;
}

int VardTest::stop_vard(ChildProcess &vard) {
  vard.signal(SIGTERM);
  const std::optional<int> status = vard.wait(std::chrono::seconds(60));
  // -1 stands for a vard that had not ended within 60 s, so a check for status 0 fails on it too.
  return status ? *status : -1;
}

// Adds no --file, unlike start_vard(): the caller passes every flag.
RunResult VardTest::run_vard(const std::vector<std::string> &flags) {
  std::vector<std::string> argv = {VARD_PATH};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return run_program(argv, environment(), dir_);
}

RunResult VardTest::varctl(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {VARCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, environment(), dir_);
}

}  // namespace varstore::testing
