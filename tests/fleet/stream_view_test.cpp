// The change stream's events as the bridge's changes: snapshot, values,
// renames, clears and resyncs.
#include <gtest/gtest.h>

#include <cstring>

#include "stream_source.h"
#include "varstore/varstore.h"

namespace fleet_test {
namespace {

using varstore::vard::nats::StreamView;
using varstore::vard::nats::VariableState;

// seq stays 0 in these events, so the growing numbers that feed checks cannot be copied from them.
// Text longer than a field is cut by snprintf.
varc_event event(int kind, int32_t id = 0, const char *name = "", const char *value = "") {
  varc_event e{};
  e.kind = kind;
  e.id = id;
  e.type = VAR_TYPE_INT;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  std::snprintf(e.value, sizeof e.value, "%s", value);
  return e;
}

// What the view hands on for a run of events: "name=value" or "name gone".
std::vector<std::string> feed(StreamView &view, const std::vector<varc_event> &events,
                              uint64_t *last_seq = nullptr) {
  std::vector<std::string> out;
  for (const auto &e : events) {
    // One event may yield no change or several: a clear reports each variable it removes.
    view.apply(e, [&](VariableState &&v) {
      out.push_back(v.removed ? v.name + " gone" : v.name + "=" + v.value);
      if (last_seq != nullptr) {
        EXPECT_GT(v.seq, *last_seq) << "numbers must keep growing";
        *last_seq = v.seq;
      }
    });
  }
  // Sorted so that the expected lists do not depend on the order in which the view reports the
  // changes of one run.
  std::sort(out.begin(), out.end());
  return out;
}

// A single view lives through all the steps, each starting from the state the one before left, so
// they cannot be reordered alone.
TEST(FleetStreamView, FollowsSnapshotValuesRenamesClearsAndResyncs) {
  StreamView view;
  // Shared by the first feed and every step, so a resync or clear may not restart the numbering.
  // The first change must already be above 0.
  uint64_t seq = 0;
  EXPECT_FALSE(view.synced());
  EXPECT_EQ(feed(view,
                 {event(VARC_EVENT_CURRENT, 1, "a", "1"), event(VARC_EVENT_CURRENT, 2, "b", "2"),
                  event(VARC_EVENT_SYNCED)},
                 &seq),
            (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(view.synced());
  EXPECT_EQ(view.snapshot().size(), 2u);

  // In the resync step the view holds a=3, c=2, d=0 and receives a=3, c=9, e=5. Unchanged a is not
  // reported, and d is gone because the new snapshot ends without it.
  struct Step {
    const char *what;
    std::vector<varc_event> events;
    std::vector<std::string> changes;
  } steps[] = {
      {"a value", {event(VARC_EVENT_VALUE, 1, "a", "3")}, {"a=3"}},
      {"a rename", {event(VARC_EVENT_DEFINE, 2, "c", "2")}, {"b gone", "c=2"}},
      {"a new variable", {event(VARC_EVENT_DEFINE, 3, "d", "0")}, {"d=0"}},
      {"a resync: unchanged a, changed c, d gone, e new",
       {event(VARC_EVENT_RESYNC), event(VARC_EVENT_CURRENT, 1, "a", "3"),
        event(VARC_EVENT_CURRENT, 2, "c", "9"), event(VARC_EVENT_CURRENT, 5, "e", "5"),
        event(VARC_EVENT_SYNCED)},
       {"c=9", "d gone", "e=5"}},
      {"a clear", {event(VARC_EVENT_CLEAR)}, {"a gone", "c gone", "e gone"}},
      {"a load after it", {event(VARC_EVENT_DEFINE, 1, "a", "7")}, {"a=7"}},
      {"the store stops", {event(VARC_EVENT_STOPPED)}, {"a gone"}},
  };
  for (const auto &step : steps)
    EXPECT_EQ(feed(view, step.events, &seq), step.changes) << step.what;
  // The stop is reported as removals too, so the last step leaves the view with nothing.
  EXPECT_TRUE(view.snapshot().empty());
}

}  // namespace
}  // namespace fleet_test
