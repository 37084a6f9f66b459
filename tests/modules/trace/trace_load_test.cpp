// Loading and unloading the trace module: nothing starts at load, everything
// is flushed and released at unload, and only the two entries are exported.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "trace_test_support.h"

namespace trace_test {
namespace {

// Takes counts of threads and open descriptors from /proc as a baseline, drives a TraceModule
// through load, write and unload, and compares the counts again. The fixture points
// VARSTORE_TRACE_FILE into its own temporary folder before a test body loads the module, and
// clears the environment afterwards. The ELF test needs neither: it reads the module's symbol
// table through readelf without loading it.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The descriptor that the iterator itself holds on /proc/self/fd is counted too. It adds the same
// one to each call, so two results can be compared with each other.
size_t open_descriptor_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

class TraceLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_trace_environment();
    setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  }
  void TearDown() override { clear_trace_environment(); }
  std::string trace_file() const { return dir_.file("trace.log"); }
  TempDir dir_;
};

TEST_F(TraceLoadTest, LoadingStartsNoThreadAndOpensNoFile) {
  size_t threads = thread_count();
  size_t descriptors = open_descriptor_count();
  TraceModule module;
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(module.enabled(4), 1);
  // Asking enabled() must not create the file; the first recorded line does.
  EXPECT_FALSE(std::filesystem::exists(trace_file()));
  EXPECT_EQ(module.write(4, "first"), 0);
  EXPECT_TRUE(std::filesystem::exists(trace_file()));
  EXPECT_EQ(thread_count(), threads);
  module.unload();
  EXPECT_FALSE(TraceModule::still_loaded());
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_F(TraceLoadTest, HundredLoadsAndUnloadsLoseNoLine) {
  constexpr int kRounds = 100;
  constexpr int kLines = 25;
  size_t descriptors = open_descriptor_count();
  for (int round = 0; round < kRounds; ++round) {
    TraceModule module;
    for (int i = 0; i < kLines; ++i) {
      std::string line = "round " + std::to_string(round) + " line " + std::to_string(i);
      ASSERT_EQ(module.write(1, line.c_str()), 0);
    }
    module.unload();
    // If the module stayed mapped, the next round would reuse the old instance instead of testing
    // a fresh load, so the test stops here.
    ASSERT_FALSE(TraceModule::still_loaded()) << "round " << round;
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);

  std::vector<std::string> records = read_lines(trace_file());
  ASSERT_EQ(records.size(), static_cast<size_t>(kRounds * kLines));
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(record_body(records[round * kLines + i]),
                "[1] round " + std::to_string(round) + " line " + std::to_string(i));
    }
  }
}

// Exported names, and whether any symbol is unique (STB_GNU_UNIQUE would keep
// the module in memory after dlclose).
struct DynamicSymbols {
  std::set<std::string> defined;
  bool any_unique = false;
};

DynamicSymbols read_dynamic_symbols(const std::string &path) {
  DynamicSymbols symbols;
  std::string command = "readelf --dyn-syms -W '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  // An empty result makes the export check fail, so a readelf that cannot be started does not pass
  // unnoticed.
  if (!pipe) return symbols;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    std::istringstream row(buffer);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Blank lines and the table's title have fewer than seven fields and are skipped. The name is
    // read separately because a symbol may have none.
    if (!(row >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    row >> name;
    if (bind == "UNIQUE") symbols.any_unique = true;
    // UND marks symbols the module imports, and "Ndx" is the column heading row, which has enough
    // fields to get this far.
    if (ndx != "UND" && ndx != "Ndx" && !name.empty()) symbols.defined.insert(name);
  }
  return symbols;
}

TEST(TraceModuleElf, ExportsOnlyItsEntriesAndNoUniqueSymbol) {
  DynamicSymbols symbols = read_dynamic_symbols(kModulePath);
  EXPECT_EQ(symbols.defined, (std::set<std::string>{"trace_write", "trace_enabled"}));
  EXPECT_FALSE(symbols.any_unique);
}

}  // namespace
}  // namespace trace_test
