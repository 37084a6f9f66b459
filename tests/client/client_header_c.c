/* The client header used from C. */
#include <string.h>

#include "varstore/client.h"

/* Returns 1 only if the client header compiles as C and each call gives its expected result, with
   both out-pointers still null after the two refused calls. */
int client_header_works_from_c(void) {
  char buf[256];
  varc_options options = {0};
  varc_client *client = NULL;
  varc_subscription *sub = NULL;
  options.endpoint = "nonsense";
  if (varc_open(&options, &client) != VARC_ERR_ENDPOINT || client != NULL) return 0;
  if (varc_default_endpoint(buf, sizeof(buf)) <= 0) return 0;
  if (varc_subscribe_flags(NULL, NULL, VARC_SUBSCRIBE_FINAL_AFTER_QUIET << 1, &sub) !=
          VAR_ERR_PARAM ||
      sub != NULL) {
    return 0;
  }
  return strcmp(varc_result_word(VAR_ERR_LOCKED), "locked") == 0;
}
