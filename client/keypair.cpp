/*
 * Fills both buffers with a fresh CURVE pair as z85 text, 41 bytes each.
 */
#include <zmq.h>

#include "varstore/client.h"

extern "C" VARC_API int varc_curve_keypair(char *public_key, char *secret_key) {
  if (public_key == nullptr || secret_key == nullptr) return VAR_ERR_PARAM;
  return zmq_curve_keypair(public_key, secret_key) == 0 ? VAR_OK : VARC_ERR_KEY;
}
