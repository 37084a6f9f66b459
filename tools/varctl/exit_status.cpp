/*
 * Sorts result codes into exit statuses: a server that was not reached, a wrong endpoint or key,
 * and, for other failures, an error from the procedure.
 */
#include "exit_status.h"

#include "varstore/client.h"

namespace varstore::varctl {

int exit_status_for(int code) {
  switch (code) {
    case VAR_OK:
      return kExitOk;
    case VARC_ERR_TIMEOUT:
    case VARC_ERR_REFUSED:
    case VARC_ERR_HANDSHAKE:
    case VARC_ERR_LOST:
    case VARC_ERR_NOT_PRIVATE:  // the server is not reached, on purpose
      return kExitUnreachable;
    case VARC_ERR_ENDPOINT:
    case VARC_ERR_KEY:
      return kExitUsage;
    default:
      return kExitProcedureError;
  }
}

}  // namespace varstore::varctl
