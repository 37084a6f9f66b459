/*
 * Turns one set of health figures into the ordered key and value texts of the status reply. It
 * reads nothing but the figures passed in, so the state words agree with the numbers listed beside
 * them.
 */
#include "remote/status_items.h"

#include <cstdio>

namespace {

std::string number(uint64_t value) {
  return std::to_string(value);
}

// Seconds since the epoch to the millisecond; "0" for never.
std::string seconds(double value) {
  if (value <= 0) return "0";
  char text[32];
  // Three decimals give milliseconds: 12.3456 becomes "12.346".
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

const char *yes_no(bool value) {
  return value ? "yes" : "no";
}

const char *journal_state(const StoreHealthFigures &f) {
  // Off outranks failing, so a failure flag does not show while the journal is off.
  if (!f.journal_on) return "off";
  return f.journal_failing ? "failing" : "appending";
}

const char *save_state(const StoreHealthFigures &f) {
  // A failing save hides an earlier good one; "none" means that no save time is set and none is
  // failing.
  if (f.save_failing) return "failing";
  return f.last_save > 0 ? "ok" : "none";
}

const char *disk_state(const StoreHealthFigures &f) {
  if (!StoreHealth::disk_failing(f)) return "ok";
  return f.keep_writing_without_disk ? "failing, writes kept in memory" : "failing, writes refused";
}

}  // namespace

// Building the strings may throw std::bad_alloc. remote_get_status has the whole list before it
// pushes VAR_OK, so it can still answer with an error alone.
StatusItems status_items(const StoreHealthFigures &f) {
  return {
      {"file", f.file},
      {"journal", journal_state(f)},
      {"journal_error", f.journal_error},
      {"journal_last_sync", seconds(f.journal_last_sync)},
      {"journal_bytes", number(f.journal_bytes)},
      {"journal_failures", number(f.journal_failures)},
      {"journal_appends", number(f.journal_appends)},
      {"journal_appended_bytes", number(f.journal_appended_bytes)},
      {"journal_syncs", number(f.journal_syncs)},
      {"save", save_state(f)},
      {"last_save", seconds(f.last_save)},
      {"saves", number(f.saves)},
      {"save_error", f.save_error},
      {"save_failures", number(f.save_failures)},
      {"disk", disk_state(f)},
      {"recovered_from_damage", yes_no(f.recovered_from_damage)},
      {"damaged_copy", f.damaged_copy},
      {"damaged_bytes_skipped", number(f.damaged_bytes_skipped)},
      {"records_skipped", number(f.records_skipped)},
      {"lock_refusals", number(f.lock_refusals)},
      {"last_refused_pid", std::to_string(f.last_refused_pid)},
  };
}
