/* A small host of the library: creates, sets, reads and lists variables,
 * then saves them to the variable file named on the command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varstore/varstore.h"

static void define(const char *name, const char *initval, int persist, const char *desc) {
  var_info info;
  memset(&info, 0, sizeof info);
  snprintf(info.name, sizeof info.name, "%s", name);
  snprintf(info.desc, sizeof info.desc, "%s", desc);
  snprintf(info.initval, sizeof info.initval, "%s", initval);
  info.persist = persist;
  int r = create_var(&info);
  if (r == VAR_ERR_NAME_EXISTS)
    printf("%-8s already defined\n", name);
  else if (r != VAR_OK)
    printf("%-8s not created: %d\n", name, r);
  else
    printf("%-8s created with id %d\n", name, info.id);
}

int main(int argc, char **argv) {
  const char *file = argc > 1 ? argv[1] : "example.dat";
  var_init();
  int r = var_load(file);
  if (r != VAR_OK && r != VAR_ERR_OPEN) {
    fprintf(stderr, "%s: cannot load (%d)\n", file, r);
    return 1;
  }
  define("speed", "0", 1, "motor speed, rpm");
  define("label", "line A", 0, "station label");
  define("ready", "0", 0, "handshake flag");

  set_int_var("speed", get_int_var("speed") + 100);
  set_double_var("ratio", 0.5); /* no such variable: refused */
  wait_int_var("ready", 0);     /* 0 -> 1 */

  /* Room for every variable, and for a few that other threads might add. */
  int room = get_var_list(NULL) + 8;
  var_info *list = calloc((size_t)room, sizeof *list);
  if (list == NULL) return 1;
  int n = get_var_list(list);
  for (int i = 0; i < n; ++i) {
    char value[256];
    get_var(list[i].name, value);
    printf("%5d  %-8s = %-10s  %s\n", list[i].id, list[i].name, value, list[i].desc);
  }
  free(list);
  r = var_save();
  var_deinit();
  printf("saved to %s: %d\n", file, r);
  return r == VAR_OK ? 0 : 1;
}
