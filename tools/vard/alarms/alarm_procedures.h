// The alarm procedures that vard registers beside the library's eleven
// (their items: kHostProcedures in common/procedure_catalog.h; what
// they do: docs/alarms.md).  Each acts on the running alarms and answers
// only once its change is on disk; without running alarms each answers
// VAR_ERR_UNAVAILABLE.
#ifndef VARSTORE_VARD_ALARM_PROCEDURES_H
#define VARSTORE_VARD_ALARM_PROCEDURES_H

#include <functional>
#include <string>

#include "alarm_book.h"

namespace varstore::vard::alarms {

// Binds rpc_register and the push and pop entries of the module handle.
bool bind_alarm_entries(void *module);
bool register_alarm_procedures(std::string &error);

// Runs act on the running alarms; false when none run (alarm_service.cpp).
bool with_alarms(const std::function<void(AlarmBook &, AlarmJournal &)> &act);

}  // namespace varstore::vard::alarms

#endif
