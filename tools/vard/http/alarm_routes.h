// /api/v1/alarms: the alarms as the alarm procedures give them (alarm_list,
// alarm_history), and the operator's acts on them (alarm_set, alarm_remove,
// alarm_ack, alarm_shelve, alarm_unshelve, alarm_out_of_service), called in
// vard's process through the one procedure layer.  Writes need the write
// token; what a write records as its user is "web", or "web:NAME" for the
// name the body gives: the token admits, the name only tells who at the
// page it was.
#ifndef VARSTORE_HTTP_ALARM_ROUTES_H
#define VARSTORE_HTTP_ALARM_ROUTES_H

#include <string_view>

#include "exchange.h"
#include "web_context.h"

namespace varstore::vard::http {

inline constexpr std::string_view kAlarmsPath = "/api/v1/alarms";

// Any method on /api/v1/alarms[/NAME[/ACT]]; `rest` is the path after
// kAlarmsPath (empty, or "/" and the rest, still URL-encoded).
void serve_alarms(Exchange &ex, WebContext &web, std::string_view rest);

}  // namespace varstore::vard::http

#endif
