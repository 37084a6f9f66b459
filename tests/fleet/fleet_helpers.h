// What the fleet tests share: a bucket's values, the in-process store's
// values, and waiting for a condition.
#ifndef VARSTORE_FLEET_FLEET_HELPERS_H
#define VARSTORE_FLEET_FLEET_HELPERS_H

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace fleet_test {

using Values = std::map<std::string, std::string>;

// The bucket's live keys and values (deleted keys and the presence key
// left out); empty when it cannot be read.
Values bucket_values(natsConnection *nc, const std::string &bucket);

// Every variable of the store in this process.
Values store_values();

// Polls `done` until it holds or `limit` passes.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The server name of the stream's leader ("" when unknown).
std::string stream_leader(natsConnection *nc, const std::string &stream);

// A request with a JSON body on the subject; the reply body ("" on failure).
std::string request(natsConnection *nc, const std::string &subject, const std::string &body);

// Lines describing where two value sets differ (at most a few), for messages.
std::string differences(const Values &want, const Values &got);

}  // namespace fleet_test

#endif
