#include "rpc_responder.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "common/procedure_catalog.h"
#include "fleet/names.h"
#include "fleet/nats_connect.h"
#include "procedure_json.h"
#include "varstore/varstore.h"

namespace varstore::vard::nats {

namespace {

using nlohmann::json;

// Longest time a set waits for the put of its value before it replies
// without a revision.
constexpr auto kRevisionWait = std::chrono::seconds(5);

void add_revision(json &reply, const std::string &name, Bridge *bridge) {
  if (bridge == nullptr || name.empty()) return;
  auto future = bridge->publish_now(name);
  reply["revision"] = nullptr;  // the put is still on its way, or cannot be made
  if (future.wait_for(kRevisionWait) != std::future_status::ready) return;
  try {
    reply["revision"] = future.get();
  } catch (const std::future_error &) {
    // The bridge stopped before the bucket was bound.
  }
}

// The name of the variable a setd_var wrote, for the revision of its key.
std::string name_of_id(const json &request) {
  const auto id = request.find("id");
  if (id == request.end() || !id->is_number_integer()) return "";
  const json info =
      call_with_json(common::procedure_entry(common::ProcedureId::kGetVarInfo), {{"id", *id}});
  return info.value("result", VAR_ERR_RPC) == VAR_OK ? info.value("name", "") : "";
}

// Every procedure of the catalog, through the one procedure layer (the
// bound on variables, the wait for the disk and the refusal on a full disk
// hold on these subjects as on the socket), and the bridge's own health.
json run(const std::string &procedure, const json &request, Bridge *bridge) {
  if (procedure == "bridge_status") {
    json reply = {{"result", VAR_OK}};
    if (bridge != nullptr) reply["status"] = json::parse(status_json(bridge->status()));
    return reply;
  }
  const common::ProcedureEntry *entry = common::find_procedure(procedure);
  if (entry == nullptr)
    return {{"result", VAR_ERR_NOT_FOUND}, {"error", "no procedure '" + procedure + "'"}};
  json reply = call_with_json(*entry, request);
  if (reply.value("result", VAR_ERR_RPC) != VAR_OK) return reply;
  // A set replies once the bucket holds its value, with the revision.
  if (entry->id == common::ProcedureId::kSetVar)
    add_revision(reply, request.value("name", ""), bridge);
  else if (entry->id == common::ProcedureId::kSetdVar)
    add_revision(reply, name_of_id(request), bridge);
  return reply;
}

}  // namespace

std::string answer_request(const std::string &procedure, const std::string &body, Bridge *bridge) {
  json request = json::object();
  if (!body.empty()) {
    request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object())
      return json{{"result", VAR_ERR_PARAM}, {"error", "the body is not a JSON object"}}.dump();
  }
  return run(procedure, request, bridge).dump();
}

// The connection is borrowed: stop ends the subscription but leaves nc_ open for its owner.
RpcResponder::RpcResponder(natsConnection *nc, std::string host, Bridge &bridge)
    : nc_(nc), host_(std::move(host)), bridge_(bridge) {}

RpcResponder::~RpcResponder() {
  stop();
}

bool RpcResponder::start(std::string *error) {
  const std::string subject = fleet::rpc_subject(host_, "*");
  const natsStatus s = natsConnection_Subscribe(&sub_, nc_, subject.c_str(), on_message, this);
  if (s != NATS_OK) {
    *error = "cannot answer " + subject + ": " + fleet::status_text(s);
    return false;
  }
  return true;
}

void RpcResponder::stop(int drain_ms) {
  if (sub_ == nullptr) return;
  // Drain: no new request is taken, and the one being answered finishes
  // before the bridge it calls goes away.
  if (natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED &&
      natsSubscription_Drain(sub_) == NATS_OK)
    natsSubscription_WaitForDrainCompletion(sub_, drain_ms);
  else
    natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
  sub_ = nullptr;
}

void RpcResponder::on_message(natsConnection *nc, natsSubscription *, natsMsg *msg, void *closure) {
  auto *self = static_cast<RpcResponder *>(closure);
  const char *reply_to = natsMsg_GetReply(msg);
  const char *subject = natsMsg_GetSubject(msg);
  const std::string prefix = fleet::rpc_subject(self->host_, "");
  if (reply_to != nullptr && *reply_to != '\0' && subject != nullptr &&
      std::strncmp(subject, prefix.c_str(), prefix.size()) == 0) {
    const char *data = natsMsg_GetData(msg);
    const std::string body =
        data != nullptr ? std::string(data, static_cast<size_t>(natsMsg_GetDataLength(msg))) : "";
    const std::string answer = answer_request(subject + prefix.size(), body, &self->bridge_);
    natsConnection_Publish(nc, reply_to, answer.data(), static_cast<int>(answer.size()));
  }
  natsMsg_Destroy(msg);
}

}  // namespace varstore::vard::nats
