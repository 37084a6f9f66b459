// vard's alarms as one part: the book, its files, the evaluator it sets on
// the change stream and the procedures it registers beside the library's.
//
// start() after the variable file is loaded (and before the calls are let
// through): it reads FILE.alarms and its journal (a damaged file or one from
// a newer vard stops the start, with the reason), writes them anew, sets the
// evaluator (rpc_stream_evaluate) and registers the alarm procedures
// (rpc_register).  stop() before var_deinit: it unsets the evaluator, writes
// what waits and makes every alarm procedure answer VAR_ERR_UNAVAILABLE.
#ifndef VARSTORE_VARD_ALARM_SERVICE_H
#define VARSTORE_VARD_ALARM_SERVICE_H

#include <string>

#include "alarm_book.h"

namespace varstore::vard::alarms {

// False with the reason when the alarms cannot run.
bool start_alarms(const std::string &variable_file, std::string &error);
void stop_alarms();

// The figures of the running alarms, for /metrics; false when none run.
bool alarm_figures(AlarmFigures &out);

}  // namespace varstore::vard::alarms

#endif
