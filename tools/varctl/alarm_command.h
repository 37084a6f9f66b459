// varctl alarm ... and varctl alarms: the alarm procedures of vard
// (docs/alarms.md), and the alarm records of the change stream for
// varctl watch --alarms.
#ifndef VARSTORE_VARCTL_ALARM_COMMAND_H
#define VARSTORE_VARCTL_ALARM_COMMAND_H

#include "context.h"
#include "event_subscription.h"

namespace varstore::varctl {

void add_alarm_commands(CLI::App &app, Context &context);

// Streams the alarm records of the variables matching the options'
// patterns: first those that stand now, then every transition.
int watch_alarms(Context &context, const StreamOptions &options, long long count, double timeout,
                 bool json);

}  // namespace varstore::varctl

#endif
