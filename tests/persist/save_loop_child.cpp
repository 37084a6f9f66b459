// A host that saves the variable file in a loop until it is killed.
//
//   save_loop_child <file> <round> <variables>
//
// It loads the file, then again and again sets variable v<i> to the text
// r<round>k<k>i<i> for every i and saves; after save k it writes k (4 bytes)
// to standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "varstore/varstore.h"

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const char *path = argv[1];
  int round = std::atoi(argv[2]);
  int variables = std::atoi(argv[3]);
  var_init();
  if (var_load(path) != VAR_OK) return 3;
  for (int k = 1;; ++k) {
    for (int i = 0; i < variables; ++i) {
      char name[VAR_NAME_SIZE];
      char text[VAR_TEXT_SIZE];
      std::snprintf(name, sizeof name, "v%d", i);
      std::snprintf(text, sizeof text, "r%dk%di%d", round, k, i);
      if (set_var(name, text) != VAR_OK) return 4;
    }
    if (var_save() != VAR_OK) return 5;
    if (write(STDOUT_FILENO, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) return 6;
  }
}
