/*
 * Reads the two sides that the fleet tests compare, a JetStream bucket and the in-process store,
 * into the same name-to-text map, so a test can match them with == and print what differs. Bucket
 * readers borrow the caller's connection, make a JetStream context for the one call and free it
 * before returning. Failures come back as empty results, not exceptions, which lets wait_until
 * poll through a cluster that is still settling.
 */
#include "fleet_helpers.h"

#include <cstring>
#include <thread>
#include <vector>

#include "fleet/bucket_reader.h"
#include "fleet/names.h"
#include "varstore/varstore.h"

namespace fleet_test {

Values bucket_values(natsConnection *nc, const std::string &bucket) {
  Values out;
  jsCtx *js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return out;
  std::string error;
  auto entries = varstore::fleet::read_bucket(js, bucket, 5000, &error);
  jsCtx_Destroy(js);
  if (!entries) return out;
  for (const auto &[key, e] : *entries)
    if (!e.deleted && key != varstore::fleet::kPresenceKey) out[key] = e.value;
  return out;
}

Values store_values() {
  Values out;
  const int count = get_var_list(nullptr);
  if (count <= 0) return out;
  std::vector<var_info> list(static_cast<size_t>(count));
  // The first call, without a buffer, gave the size; this one fills the list, and its own count
  // bounds the loop.
  const int listed = get_var_list(list.data());
  char buf[VAR_TEXT_SIZE];
  for (int i = 0; i < listed; ++i) {
    // A variable whose value cannot be read is left out. The name is measured with strnlen because
    // it may fill its array without a terminator.
    if (getd_var(list[i].id, buf) == VAR_OK)
      out[std::string(list[i].name, strnlen(list[i].name, VAR_NAME_SIZE))] = buf;
  }
  return out;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a limit of zero still tests the condition once.
  return done();
}

std::string stream_leader(natsConnection *nc, const std::string &stream) {
  jsCtx *js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return "";
  jsStreamInfo *info = nullptr;
  std::string leader;
  if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    // A stream outside a cluster has no cluster part, and during an election there may be no
    // leader.
    if (info->Cluster != nullptr && info->Cluster->Leader != nullptr)
      leader = info->Cluster->Leader;
    jsStreamInfo_Destroy(info);
  }
  jsCtx_Destroy(js);
  return leader;
}

std::string request(natsConnection *nc, const std::string &subject, const std::string &body) {
  natsMsg *reply = nullptr;
  if (natsConnection_Request(&reply, nc, subject.c_str(), body.data(),
                             static_cast<int>(body.size()), 10000) != NATS_OK)
    return "";
  std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return out;
}

std::string differences(const Values &want, const Values &got) {
  std::string out;
  int shown = 0;
  for (const auto &[k, v] : want) {
    auto it = got.find(k);
    if (it == got.end() || it->second != v) {
      // The count is shared by both loops: 3 differing wanted keys leave room for 2 extra ones,
      // and a sixth difference here ends the loop and silences the next.
      if (++shown > 5) break;
      out += k + ": want '" + v + "', got " +
             (it == got.end() ? "nothing" : "'" + it->second + "'") + "\n";
    }
  }
  for (const auto &[k, v] : got) {
    if (want.count(k) == 0 && ++shown <= 5)
      out += k + ": not in the store, bucket has '" + v + "'\n";
  }
  return out + std::to_string(want.size()) + " wanted, " + std::to_string(got.size()) +
         " in the bucket";
}

}  // namespace fleet_test
