// The names a host's bridge and the clients of a fleet share on NATS: bucket,
// keys, subjects, headers.  docs/fleet.md describes them for other clients.
// The words of Vs-Type are those of every public format (common/type_words.h).
#ifndef VARSTORE_FLEET_NAMES_H
#define VARSTORE_FLEET_NAMES_H

#include <string>

namespace varstore::fleet {

// Headers of every put the bridge makes.
inline constexpr const char *kTypeHeader = "Vs-Type";  // "int", "real" or "text"
inline constexpr const char *kTimeHeader = "Vs-Time";  // change time, ns since the epoch
inline constexpr const char *kSeqHeader = "Vs-Seq";    // the change's sequence number
// JetStream's key-value operation header (DEL marks a deleted key).
inline constexpr const char *kOperationHeader = "KV-Operation";

// The key of the host's presence record.  It holds a dot, so it never
// collides with a variable name (an identifier).
inline constexpr const char *kPresenceKey = "vs.presence";

// The key of an alarmed variable's alarm state is this and the variable's
// name (dots again: never a variable's name).
inline constexpr const char *kAlarmKeyPrefix = "vs.alarm.";

// A host name usable in a bucket name and a subject token: 1 to 64 of
// [A-Za-z0-9_-].
bool valid_host(const std::string &host);

// This machine's host name with every character that valid_host refuses
// replaced by '-' ("plant-a.example" -> "plant-a-example").
std::string default_host();

std::string default_bucket(const std::string &host);  // VS_<host>
std::string stream_of(const std::string &bucket);     // KV_<bucket>
std::string key_subject(const std::string &bucket, const std::string &key);
std::string rpc_subject(const std::string &host, const std::string &procedure);

}  // namespace varstore::fleet

#endif
