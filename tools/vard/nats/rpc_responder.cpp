#include "rpc_responder.h"

#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "fleet/names.h"
#include "fleet/nats_connect.h"
#include "procedure_call.h"
#include "varstore/varstore.h"

namespace varstore::vard::nats {

namespace {

using nlohmann::json;

// A request field that is missing or of the wrong kind.
struct BadRequest {
  std::string what;
};

// Longest time a set waits for the put of its value before it replies
// without a revision.
constexpr auto kRevisionWait = std::chrono::seconds(5);

std::string text_field(const json &req, const char *key, size_t limit) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string())
    throw BadRequest{std::string("'") + key + "' must be a string"};
  std::string text = it->get<std::string>();
  if (text.size() >= limit || text.find('\0') != std::string::npos)
    throw BadRequest{std::string("'") + key + "' is longer than " + std::to_string(limit - 1) +
                     " bytes or holds a NUL"};
  return text;
}

int32_t int_field(const json &req, const char *key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_number_integer())
    throw BadRequest{std::string("'") + key + "' must be an integer"};
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw BadRequest{std::string("'") + key + "' is out of the 32-bit range"};
  return static_cast<int32_t>(v);
}

bool persist_field(const json &req) {
  auto it = req.find("persist");
  if (it == req.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  throw BadRequest{"'persist' must be true, false or an integer"};
}

var_info definition(const json &req) {
  var_info info{};
  const std::string name = text_field(req, "name", VAR_NAME_SIZE);
  const std::string desc = req.contains("desc") ? text_field(req, "desc", VAR_DESC_SIZE) : "";
  const std::string initval =
      req.contains("initval") ? text_field(req, "initval", VAR_TEXT_SIZE) : "";
  std::memcpy(info.name, name.data(), name.size());
  std::memcpy(info.desc, desc.data(), desc.size());
  std::memcpy(info.initval, initval.data(), initval.size());
  info.persist = persist_field(req) ? 1 : 0;
  return info;
}

std::string text_of(const char *buf, size_t size) {
  return std::string(buf, strnlen(buf, size));
}

json info_json(const var_info &info) {
  return {{"id", info.id},
          {"name", text_of(info.name, sizeof info.name)},
          {"desc", text_of(info.desc, sizeof info.desc)},
          {"initval", text_of(info.initval, sizeof info.initval)},
          {"persist", info.persist != 0}};
}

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

std::string name_of_id(int32_t id) {
  var_info info{};
  if (get_var_info(id, &info) != VAR_OK) return "";
  return text_of(info.name, sizeof info.name);
}

json value_reply(int result, const char *buf) {
  json reply = {{"result", result}};
  if (result == VAR_OK) reply["value"] = text_of(buf, VAR_TEXT_SIZE);
  return reply;
}

// The request items of a definition: name, desc and initval texts, persist.
std::vector<std::string> definition_items(const var_info &info) {
  return {text_of(info.name, sizeof info.name), text_of(info.desc, sizeof info.desc),
          text_of(info.initval, sizeof info.initval), int_item(info.persist)};
}

// Writes go through the library's procedures in process, as a remote write
// through the socket does, so that the bound on variables, the wait for the
// disk and the refusal on a full disk hold on these subjects too.
json run(const std::string &procedure, const json &req, Bridge *bridge) {
  char buf[VAR_TEXT_SIZE] = "";
  if (procedure == "create_var") {
    const ProcedureReply call = call_procedure("create_var", definition_items(definition(req)));
    const int r = call.result();
    json reply = {{"result", r}};
    if (r == VAR_OK) reply["id"] = call.int_at(1, 0);
    return reply;
  }
  if (procedure == "update_var") {
    std::vector<std::string> items = definition_items(definition(req));
    items.insert(items.begin(), int_item(int_field(req, "id")));
    return {{"result", call_write("update_var", items)}};
  }
  if (procedure == "get_var_info") {
    var_info info{};
    const int r = get_var_info(int_field(req, "id"), &info);
    json reply = {{"result", r}};
    if (r == VAR_OK) reply["info"] = info_json(info);
    return reply;
  }
  if (procedure == "get_var_list") {
    // Spare records beyond the count, so that variables made between the
    // count and the listing still fit.
    json list = json::array();
    const int count = get_var_list(nullptr);
    if (count > 0) {
      std::vector<var_info> all(static_cast<size_t>(count) + 4096);
      const int listed = std::min<int>(get_var_list(all.data()), static_cast<int>(all.size()));
      for (int i = 0; i < listed; ++i) list.push_back(info_json(all[static_cast<size_t>(i)]));
    }
    return {{"result", VAR_OK}, {"variables", list}};
  }
  if (procedure == "get_var_id") {
    return {{"result", VAR_OK}, {"id", get_var_id(text_field(req, "name", VAR_NAME_SIZE).c_str())}};
  }
  if (procedure == "set_var" || procedure == "setd_var") {
    std::string name;
    int r;
    const std::string value = text_field(req, "value", VAR_TEXT_SIZE);
    if (procedure == "set_var") {
      name = text_field(req, "name", VAR_NAME_SIZE);
      r = call_write("set_var", {name, value});
    } else {
      const int32_t id = int_field(req, "id");
      r = call_write("setd_var", {int_item(id), block_item(value)});
      name = name_of_id(id);
    }
    json reply = {{"result", r}};
    if (r == VAR_OK) add_revision(reply, name, bridge);
    return reply;
  }
  if (procedure == "get_var") {
    return value_reply(get_var(text_field(req, "name", VAR_NAME_SIZE).c_str(), buf), buf);
  }
  if (procedure == "getd_var") return value_reply(getd_var(int_field(req, "id"), buf), buf);
  if (procedure == "wait_int_var") {
    return {
        {"result", call_write("wait_int_var", {block_item(text_field(req, "name", VAR_NAME_SIZE)),
                                               int_item(int_field(req, "expected"))})}};
  }
  if (procedure == "waitd_int_var") {
    return {{"result", call_write("waitd_int_var", {int_item(int_field(req, "id")),
                                                    int_item(int_field(req, "expected"))})}};
  }
  if (procedure == "bridge_status") {
    json reply = {{"result", VAR_OK}};
    if (bridge != nullptr) reply["status"] = json::parse(status_json(bridge->status()));
    return reply;
  }
  return {{"result", VAR_ERR_NOT_FOUND}, {"error", "no procedure '" + procedure + "'"}};
}

}  // namespace

std::string answer_request(const std::string &procedure, const std::string &body, Bridge *bridge) {
  json req = json::object();
  if (!body.empty()) {
    req = json::parse(body, nullptr, false);
    if (req.is_discarded() || !req.is_object())
      return json{{"result", VAR_ERR_PARAM}, {"error", "the body is not a JSON object"}}.dump();
  }
  try {
    return run(procedure, req, bridge).dump();
  } catch (const BadRequest &bad) {
    return json{{"result", VAR_ERR_PARAM}, {"error", bad.what}}.dump();
  } catch (const std::exception &e) {
    return json{{"result", VAR_ERR_PARAM}, {"error", e.what()}}.dump();
  }
}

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
