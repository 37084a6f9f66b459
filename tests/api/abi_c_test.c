/* The public header from C: every family through the shared library. */
#include <string.h>

#include "varstore/varstore.h"

/* Each step returns its own number on failure, so the result names the step that broke; 0 means
   all passed. Near the end the value is set to 0, the wait for 0 succeeds and leaves 1, which
   ipvar_geti then reads. */
int c_host_round_trip(void) {
  var_info info;
  char buf[256];
  ipvar *h;
  memset(&info, 0, sizeof info);
  strcpy(info.name, "c_var");
  strcpy(info.initval, "12");
  if (var_init() != VAR_OK) return 1;
  if (create_var(&info) != VAR_OK || info.id != 101) return 2;
  if (get_int_var("c_var") != 12) return 3;
  if (set_var("c_var", "2.5") != VAR_OK) return 4;
  if (getd_var(info.id, buf) != VAR_OK || strcmp(buf, "2.50000000") != 0) return 5;
  h = get_ipvars("c_var");
  if (h == NULL || ipvar_type(h) != VAR_TYPE_DOUBLE) return 6;
  if (ipvar_seti(h, 0) != VAR_OK || waitd_int_var(info.id, 0) != VAR_OK) return 7;
  if (ipvar_geti(h) != 1 || get_var_list(NULL) != 1) return 8;
  if (var_deinit() != VAR_OK) return 9;
  return 0;
}
