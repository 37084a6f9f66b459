// The alarm file's and the alarm journal's lines: a definition, the whole
// state of an alarm, one entry of its history, the end of a definition.
// Each line is a kind, the variable's name, then words (the definition's
// own words, or key=value with the value's spaces, '%' and control bytes
// written as %XX), so that a line holds one alarm's state, not a step:
// reading lines in order leaves each alarm as its last lines say.
#ifndef VARSTORE_VARD_ALARM_LINES_H
#define VARSTORE_VARD_ALARM_LINES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "alarm_evaluator.h"

namespace varstore::vard::alarms {

// One transition as the history keeps it.
struct HistoryEntry {
  std::int64_t time_ns = 0;
  AlarmState state = AlarmState::kNormal;
  Condition condition = Condition::kNone;
  Severity severity = Severity::kNone;
  double limit = 0;
  std::string value;
  Cause cause = Cause::kValue;
  std::string user, comment;
  bool shelved = false;
  bool out_of_service = false;
};

std::string escape(std::string_view text);
bool unescape(std::string_view text, std::string &out);

std::string definition_line(std::string_view name, const Definition &d);
std::string removal_line(std::string_view name);
std::string state_line(std::string_view name, const Runtime &r);
std::string history_line(std::string_view name, const HistoryEntry &e);

enum class LineKind { kDefinition, kRemoval, kState, kHistory };

// One line read back (without its line break); false with a reason.
struct Line {
  LineKind kind = LineKind::kDefinition;
  std::string name;
  Definition definition;
  Runtime state;
  HistoryEntry entry;
};
bool read_line(std::string_view text, Line &out, std::string &error);

}  // namespace varstore::vard::alarms

#endif
