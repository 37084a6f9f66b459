/*
 * Builds and reads variable files byte by byte, and runs vard and varctl as separate programs
 * inside a folder that belongs to one test. The constructor makes that folder, environment()
 * points both programs at the endpoint, settings and trace in it, and the destructor deletes it.
 * start_vard launches the server and, by default, polls it through wait_until_answering before the
 * test gets it; the test then ends it with stop_vard. run_vard and varctl instead run a program to
 * its end and return its status and output.
 */
#include "vard_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "varstore/client.h"

namespace varstore::testing {

namespace {

// Name is 32 bytes at 0, desc 32 at 32, initval 256 at 64, then id at 320 and persist at 324: 324
// + 4 = 328.
constexpr std::size_t kRecordSize = 328;

std::int32_t le32(const std::string &bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Going through unsigned char keeps a byte such as 0xDB from being sign-extended over the
    // higher bits. The bytes DB 07 00 00 give 219 + 7 * 256 = 2011.
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return static_cast<std::int32_t>(v);
}

std::string field(const std::string &bytes, std::size_t at, std::size_t size) {
  const std::string raw = bytes.substr(at, size);
  // Without a NUL, find gives npos and the whole field is kept, so a text that fills its field is
  // read in full.
  return raw.substr(0, raw.find('\0'));
}

}  // namespace

std::optional<std::vector<FileRecord>> parse_variable_file(const std::string &bytes) {
  // The size is tested first because le32 indexes four bytes without a check of its own.
  if (bytes.size() < 8 || le32(bytes, 0) != 2011) return std::nullopt;
  const std::int32_t count = le32(bytes, 4);
  // A negative count must be ruled out before the cast, which would turn it into a huge size. A
  // count of 2 needs exactly 8 + 656 = 664 bytes.
  if (count < 0 || bytes.size() != 8 + kRecordSize * static_cast<std::size_t>(count)) {
    return std::nullopt;
  }
  std::vector<FileRecord> records;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + kRecordSize * static_cast<std::size_t>(i);
    records.push_back({field(bytes, at, 32), field(bytes, at + 32, 32), field(bytes, at + 64, 256),
                       le32(bytes, at + 320), le32(bytes, at + 324)});
  }
  return records;
}

std::string variable_file_bytes(const std::vector<FileRecord> &records) {
  // Hides the le32 above inside this function and goes the other way, from number to bytes.
  const auto le32 = [](std::int32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
    return b;
  };
  std::string bytes = le32(2011) + le32(static_cast<std::int32_t>(records.size()));
  for (const FileRecord &r : records) {
    // Starts as all NULs because copy adds no terminator; copy also cuts a text at its field's
    // width, so it cannot run into the next field.
    std::string record(kRecordSize, '\0');
    r.name.copy(record.data(), 32);
    r.desc.copy(record.data() + 32, 32);
    r.initval.copy(record.data() + 64, 256);
    record.replace(320, 4, le32(r.id));
    record.replace(324, 4, le32(r.persist));
    bytes += record;
  }
  return bytes;
}

VardTest::VardTest() {
  char pattern[] = "/tmp/vstools-XXXXXX";
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

VardTest::~VardTest() {
  std::error_code ignored;
  // A test may have taken the owner's rights from the folder, which would block the removal.
  // Errors are dropped, since a destructor must not throw.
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
  // Applied last, so set_env overrides every default above, the endpoint included.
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
    EXPECT_TRUE(wait_until_answering(*vard)) << vard_log();
  }
  return vard;
}

bool VardTest::wait_until_answering(ChildProcess &vard) {
  varc_options options{};
  // The options hold a bare pointer, so this string has to outlive their use.
  const std::string ep = endpoint();
  options.endpoint = ep.c_str();
  options.timeout_ms = 2000;
  varc_client *client = nullptr;
  if (varc_open(&options, &client) != VAR_OK) return false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool answered = false;
  // Also ends when vard does, so a failed start is reported without waiting out the 60 seconds.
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
  // -1 stands for no exit status within 60 seconds, so a test that expects 0 fails.
  return status ? *status : -1;
}

// Unlike start_vard this adds no --file, so a test that cares where the variables go passes it in
// the flags.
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
