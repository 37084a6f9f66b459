// Answers the host's remote procedures on NATS: vs.<host>.rpc.<procedure>.
//
// Each request body is one JSON object, each reply one JSON object with
// "result" (a VAR_* code of varstore.h) and the procedure's items; a body
// that is not a JSON object, a missing or mistyped field, or text longer
// than the library takes gets result -1000 (VAR_ERR_PARAM) and "error",
// and an unknown procedure -988 (VAR_ERR_NOT_FOUND).  The procedures and
// their items are those of the one procedure table (common/procedure_catalog.h),
// called in process through rpc_call (procedure_json.h), named as there;
// only bridge_status is the bridge's own.  vard stays the only writer of its
// bucket; a set waits (at most a few seconds) for the bridge's put of the
// new value and replies with its revision.
#ifndef VARSTORE_NATS_RPC_RESPONDER_H
#define VARSTORE_NATS_RPC_RESPONDER_H

#include <nats/nats.h>

#include <string>

namespace varstore::vard::nats {

class Bridge;

// The reply body for one request (exposed for tests and fuzzing).
std::string answer_request(const std::string &procedure, const std::string &body, Bridge *bridge);

class RpcResponder {
 public:
  RpcResponder(natsConnection *nc, std::string host, Bridge &bridge);
  ~RpcResponder();
  bool start(std::string *error);
  // Takes no new request; waits up to drain_ms for the one being answered.
  void stop(int drain_ms = 3000);

 private:
  static void on_message(natsConnection *nc, natsSubscription *sub, natsMsg *msg, void *closure);

  natsConnection *nc_;
  std::string host_;
  Bridge &bridge_;
  natsSubscription *sub_ = nullptr;
};

}  // namespace varstore::vard::nats

#endif
