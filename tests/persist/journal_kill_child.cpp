// A host that writes persisted variables with the journal on until it is
// killed.
//
//   journal_kill_child <file> <round> <variables> wait|nowait
//
// It loads the file, defines d<round>, waits until that is on disk and
// writes 0 (4 bytes) to standard output; then again and again sets v<i> to
// r<round>k<k> for every i, waits until the journal has it on disk and
// writes k.  With nowait it waits for nothing and pauses a millisecond
// after each report instead.  The journal is set through the environment
// (see the test).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/library.h"
#include "store/registry.h"
#include "varstore/varstore.h"

namespace {

bool waits = true;

bool acknowledge(int k) {
  if (!waits) {
    usleep(1000);
  } else if (!GetVarManage()->durability().wait_for_changes_so_far()) {
    return false;
  }
  return write(STDOUT_FILENO, &k, sizeof k) == static_cast<ssize_t>(sizeof k);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  waits = std::strcmp(argv[4], "nowait") != 0;
  const char *path = argv[1];
  int round = std::atoi(argv[2]);
  int variables = std::atoi(argv[3]);
  var_init();
  int loaded = var_load(path);
  if (loaded != VAR_OK && loaded != VAR_ERR_OPEN) return 3;
  char name[VAR_NAME_SIZE];
  char text[VAR_TEXT_SIZE];
  for (int i = 0; i < variables; ++i) {
    std::snprintf(name, sizeof name, "v%d", i);
    var_info info{};
    std::snprintf(info.name, sizeof info.name, "%s", name);
    std::snprintf(info.initval, sizeof info.initval, "r-1k0");
    info.persist = 1;
    if (get_var_id(name) == 0 && create_var(&info) != VAR_OK) return 4;
  }
  var_info def{};
  std::snprintf(def.name, sizeof def.name, "d%d", round);
  std::snprintf(def.initval, sizeof def.initval, "made");
  int created = create_var(&def);
  if (created != VAR_OK) {
    std::fprintf(stderr, "create_var %s: %d\n", def.name, created);
    return 5;
  }
  if (!acknowledge(0)) {
    std::fprintf(stderr, "not on disk: %s (%s)\n",
                 GetVarManage()->durability().replies_wait() ? "journal failing" : "no journal",
                 std::getenv("LD_LIBRARY_PATH"));
    return 5;
  }
  for (int k = 1;; ++k) {
    for (int i = 0; i < variables; ++i) {
      std::snprintf(name, sizeof name, "v%d", i);
      std::snprintf(text, sizeof text, "r%dk%d", round, k);
      if (set_var(name, text) != VAR_OK) return 6;
    }
    if (!acknowledge(k)) return 7;
  }
}
