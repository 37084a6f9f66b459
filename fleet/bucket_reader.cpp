/*
 * Collects the latest message of each key of a JetStream bucket into a map. read_bucket asks for
 * the stream's message count, then reads from an ordered consumer until the server reports nothing
 * pending, and turns each message into a BucketEntry with entry_of_message. An error or timeout on
 * the way discards what was gathered, so the caller gets a complete pass or nullopt.
 */
#include "fleet/bucket_reader.h"

#include <cstring>

#include "fleet/names.h"
#include "fleet/nats_connect.h"

namespace varstore::fleet {

namespace {

std::string header(natsMsg *msg, const char *name) {
  const char *value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return "";
  return value;
}

// Missing, non-numeric or too large text gives 0 instead of an exception. Digits at the front are
// enough: "12ab" gives 12.
uint64_t number(const std::string &text) {
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (const std::exception &) {
    return 0;
  }
}

}  // namespace

BucketEntry entry_of_message(natsMsg *msg) {
  BucketEntry e;
  const char *data = natsMsg_GetData(msg);
  // The length is passed along, so a value may hold NUL bytes.
  if (data != nullptr) e.value.assign(data, static_cast<size_t>(natsMsg_GetDataLength(msg)));
  e.type = header(msg, kTypeHeader);
  e.time_ns = static_cast<int64_t>(number(header(msg, kTimeHeader)));
  e.seq = number(header(msg, kSeqHeader));
  const std::string op = header(msg, kOperationHeader);
  e.deleted = op == "DEL" || op == "PURGE";
  e.revision = natsMsg_GetSequence(msg);
  // A message delivered by a consumer has no sequence of its own here; it is taken from the
  // delivery metadata instead.
  if (e.revision == 0) {
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      e.revision = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
  }
  return e;
}

std::optional<std::map<std::string, BucketEntry>> read_bucket(jsCtx *js, const std::string &bucket,
                                                              int timeout_ms, std::string *error) {
  const std::string stream = stream_of(bucket);
  const std::string prefix = key_subject(bucket, "");
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, stream.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    *error = "cannot read bucket " + bucket + ": " + status_text(s);
    return std::nullopt;
  }
  const uint64_t messages = info->State.Msgs;
  jsStreamInfo_Destroy(info);
  std::map<std::string, BucketEntry> out;
  // Without this an empty bucket would wait for a first message until the timeout and be reported
  // as an error.
  if (messages == 0) return out;

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Ordered = true;
  so.Config.DeliverPolicy = js_DeliverLastPerSubject;
  natsSubscription *sub = nullptr;
  // The ">" matches one or more tokens, so keys with dots such as vs.presence are read too; "*"
  // would miss them.
  const std::string filter = prefix + ">";
  s = js_SubscribeSync(&sub, js, filter.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) {
    *error = "cannot read bucket " + bucket + ": " + status_text(s);
    return std::nullopt;
  }
  for (;;) {
    natsMsg *msg = nullptr;
    s = natsSubscription_NextMsg(&msg, sub, timeout_ms);
    if (s != NATS_OK) {
      *error = "cannot read bucket " + bucket + ": " + status_text(s);
      natsSubscription_Destroy(sub);
      return std::nullopt;
    }
    uint64_t left = 0;
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      // Counts what is still to come after this message: with three keys it goes 2, 1, 0, and the
      // loop ends without waiting for a timeout.
      left = meta->NumPending;
      BucketEntry e = entry_of_message(msg);
      e.revision = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
      const char *subject = natsMsg_GetSubject(msg);
      if (subject != nullptr && std::strncmp(subject, prefix.c_str(), prefix.size()) == 0)
        out[subject + prefix.size()] = std::move(e);
    }
    natsMsg_Destroy(msg);
    if (left == 0) break;
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return out;
}

}  // namespace varstore::fleet
