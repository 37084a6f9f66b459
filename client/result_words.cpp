/*
 * Turns a result code into a short English phrase for messages and logs. One switch covers both
 * the VAR_* results and the VARC_ERR_* codes of the client, so a caller need not know which side a
 * code came from.
 */
#include "varstore/client.h"

// The phrases are string literals: the pointer stays good for the life of the program and must not
// be freed.
extern "C" VARC_API const char *varc_result_word(int code) {
  switch (code) {
    case VAR_OK:
      return "ok";
    case VAR_ERR_PARAM:
      return "bad argument";
    case VAR_ERR_WAIT:
      return "wait failed";
    case VAR_ERR_UNAVAILABLE:
      return "unavailable";
    case VAR_ERR_RPC:
      return "rpc unavailable";
    case VAR_ERR_NOT_FOUND:
      return "not found";
    case VAR_ERR_NAME:
      return "bad name";
    case VAR_ERR_NAME_EXISTS:
      return "name exists";
    case VAR_ERR_LOCKED:
      return "locked";
    case VAR_ERR_OPEN:
      return "cannot open file";
    case VAR_ERR_NO_SPACE:
      return "no space left on device";
    case VAR_ERR_FILE:
      return "bad file";
    case VAR_ERR_DENIED:
      return "denied";
    case VARC_ERR_TIMEOUT:
      return "timeout";
    case VARC_ERR_REFUSED:
      return "refused";
    case VARC_ERR_HANDSHAKE:
      return "handshake failed";
    case VARC_ERR_LOST:
      return "connection lost";
    case VARC_ERR_PROTOCOL:
      return "protocol error";
    case VARC_ERR_NO_PROCEDURE:
      return "no such procedure";
    case VARC_ERR_ENDPOINT:
      return "bad endpoint";
    case VARC_ERR_KEY:
      return "bad key";
    case VARC_ERR_SYSTEM:
      return "system error";
    case VARC_ERR_NOT_RUN:
      return "not run";
    case VARC_ERR_NOT_PRIVATE:
      return "folder not private";
    case VARC_ERR_STALE:
      return "stale view";
    // A code without a case of its own still gets a phrase, so the result is never NULL and can be
    // printed directly.
    default:
      return "unknown";
  }
}
