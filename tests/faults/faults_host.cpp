// faults_host FILE OTHER ROUNDS: a host of libvarstore (the shared library
// with its real modules) that keeps working while the test breaks its
// settings or trace file.  Each round loads FILE or OTHER in turn (so that
// the library stores each as the setting var/path when a setting names the
// other), checks that the counter holds what the last round saved there,
// sets it and saves.  Prints "done ok" and exits 0 when every call gave what
// it should.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "varstore/varstore.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
  if (ok) return;
  std::printf("failed: %s\n", what.c_str());
  ++failures;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: faults_host FILE OTHER ROUNDS\n");
    return 2;
  }
  const std::string files[2] = {argv[1], argv[2]};
  const int rounds = std::atoi(argv[3]);
  std::map<std::string, int> saved;

  expect(var_init() == VAR_OK, "var_init");
  for (int round = 1; round <= rounds; ++round) {
    const std::string &file = files[round % 2];
    int rc = var_load(file.c_str());
    bool first = saved.count(file) == 0;
    expect(rc == VAR_OK || (first && rc == VAR_ERR_OPEN),
           "round " + std::to_string(round) + ": var_load " + file + " gave " + std::to_string(rc));
    if (get_var_id("counter") == 0) {
      var_info info{};
      std::strcpy(info.name, "counter");
      std::strcpy(info.initval, "0");
      info.persist = 1;
      expect(create_var(&info) == VAR_OK, "create_var");
    }
    int expected = first ? 0 : saved[file];
    int got = get_int_var("counter");
    expect(got == expected, "round " + std::to_string(round) + ": counter " + std::to_string(got) +
                                ", expected " + std::to_string(expected));
    expect(set_int_var("counter", round) == VAR_OK, "set_int_var");
    expect(get_int_var("counter") == round, "get_int_var");
    rc = var_save();
    expect(rc == VAR_OK,
           "round " + std::to_string(round) + ": var_save gave " + std::to_string(rc));
    saved[file] = round;
  }
  expect(var_deinit() == VAR_OK, "var_deinit");
  std::printf(failures == 0 ? "done ok\n" : "done with %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
