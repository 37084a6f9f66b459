#include "event_json.h"

#include <cstdio>

#include "store_view.h"

namespace varstore::vard::http {

namespace {

std::string run_text(std::uint64_t run_id) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(run_id));
  return text;
}

}  // namespace

nlohmann::json event_json(const varc_event &e) {
  nlohmann::json j = {
      {"kind", varc_event_word(e.kind)}, {"seq", e.seq}, {"run", run_text(e.run_id)}};
  switch (e.kind) {
    case VARC_EVENT_VALUE:
    case VARC_EVENT_DEFINE:
    case VARC_EVENT_CURRENT:
      j["id"] = e.id;
      j["name"] = e.name;
      j["type"] = type_word(e.type);
      j["value"] = e.value;
      j["time_ns"] = e.time_ns;
      j["skipped"] = e.skipped;
      if (e.kind != VARC_EVENT_VALUE) {
        j["desc"] = e.desc;
        j["initval"] = e.initval;
        j["persist"] = e.persist != 0;
      }
      break;
    case VARC_EVENT_RESYNC:
      j["reason"] = e.reason == VARC_RESYNC_RESTART   ? "restart"
                    : e.reason == VARC_RESYNC_DROPPED ? "dropped"
                                                      : "reconnect";
      break;
    case VARC_EVENT_CLEAR:
      j["time_ns"] = e.time_ns;
      break;
    default:
      break;
  }
  return j;
}

std::string dump_json(const nlohmann::json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varstore::vard::http
