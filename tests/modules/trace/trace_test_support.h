// Helpers of the trace module tests: a fresh temporary folder, the module
// loaded by dlopen from the build tree, and standard error caught in a file.
#ifndef VARSTORE_TESTS_TRACE_TEST_SUPPORT_H
#define VARSTORE_TESTS_TRACE_TEST_SUPPORT_H

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "varstore/companion.h"

namespace trace_test {

inline constexpr const char *kModulePath = TRACE_MODULE_PATH;

// A temporary folder of the test's own.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("trace-test") {}
};

// The module, loaded afresh; unloaded when this goes.
class TraceModule {
 public:
  TraceModule() {
    handle_ = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    write = reinterpret_cast<trace_write_fn>(dlsym(handle_, "trace_write"));
    enabled = reinterpret_cast<trace_enabled_fn>(dlsym(handle_, "trace_enabled"));
    EXPECT_NE(write, nullptr);
    EXPECT_NE(enabled, nullptr);
  }
  ~TraceModule() { unload(); }
  TraceModule(const TraceModule &) = delete;
  TraceModule &operator=(const TraceModule &) = delete;

  void unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }
  static bool still_loaded() {
    void *h = dlopen(kModulePath, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  }

  trace_write_fn write = nullptr;
  trace_enabled_fn enabled = nullptr;

 private:
  void *handle_ = nullptr;
};

// Clears the module's environment, so that each test states its own.
inline void clear_trace_environment() {
  for (const char *name : {"VARSTORE_TRACE_LEVEL", "VARSTORE_TRACE_FILE", "VARSTORE_TRACE_MAX_SIZE",
                           "VARSTORE_TRACE_MAX_FILES"}) {
    unsetenv(name);
  }
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard error goes to a file while this lives; text() ends the capture.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// The part of a record behind its time stamp ("[4] line").
inline std::string record_body(const std::string &record) {
  constexpr size_t kStampSize = sizeof("2024-05-01 12:34:56.789 ") - 1;
  return record.size() < kStampSize ? std::string() : record.substr(kStampSize);
}

inline size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace trace_test

#endif
