// The remote procedures as data: each procedure's name and its request and
// reply items in the order in which they travel, with the item names that
// the JSON front ends use.  The server's registration and item checks, the
// client's requests and replies, the fuzzer and vard's in-process calls all
// read this table, so a procedure or an item changes here and nowhere else.
// docs/protocol.md lists the same table for clients in other languages.
//
// A reply is read thus: when the procedure has a result, the first reply
// item is that result and the further items come only when it is VAR_OK;
// when the procedure has a repeated group, the last of the reply items is a
// count and that many groups of the repeated items follow.
#ifndef VARSTORE_COMMON_PROCEDURE_CATALOG_H
#define VARSTORE_COMMON_PROCEDURE_CATALOG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/wire_format.h"

namespace varstore::common {

enum class ItemKind : std::uint8_t {
  kInt32,  // 4 bytes little-endian
  kText,   // 0 to 255 bytes without NUL
  kBlock,  // exactly 256 bytes holding a NUL-terminated text
  kReal,   // 8 bytes, an IEEE-754 double little-endian (times in seconds, numbers)
};

struct ItemEntry {
  std::string_view name;
  ItemKind kind;
  // Texts and blocks: the size of the field the text fills, its NUL
  // included (a longer text is refused by the procedure).  0 for an int32.
  std::size_t field = 0;
  // A front end that takes named items may leave this one out: it is then
  // the empty text or 0.
  bool optional = false;
};

enum class ProcedureId : std::uint8_t {
  kCreateVar,
  kUpdateVar,
  kGetVarInfo,
  kGetVarList,
  kGetVarId,
  kSetVar,
  kGetVar,
  kWaitIntVar,
  kSetdVar,
  kGetdVar,
  kWaitdIntVar,
  kGetStatus,
  // vard's own, registered by vard beside the library's (kHostProcedures).
  kHistoryAt,
  kHistoryRange,
  kHistoryStatus,
  kAlarmSet,
  kAlarmRemove,
  kAlarmList,
  kAlarmAck,
  kAlarmShelve,
  kAlarmUnshelve,
  kAlarmOutOfService,
  kAlarmHistory,
};

struct ProcedureEntry {
  ProcedureId id;
  std::string_view name;
  std::span<const ItemEntry> request;
  std::span<const ItemEntry> reply;
  // The name of the list that the repeated groups form in a JSON reply,
  // empty when the reply has no repeated group.
  std::string_view group;
  std::span<const ItemEntry> repeated;
  bool has_result;  // the first reply item is the procedure's result code
  bool writes;      // may change the store
};

namespace catalog_items {

inline constexpr ItemEntry int32(std::string_view name, bool optional = false) {
  return {name, ItemKind::kInt32, 0, optional};
}
inline constexpr ItemEntry text(std::string_view name, std::size_t field = kTextBlockSize,
                                bool optional = false) {
  return {name, ItemKind::kText, field, optional};
}
inline constexpr ItemEntry block(std::string_view name) {
  return {name, ItemKind::kBlock, kTextBlockSize, false};
}
inline constexpr ItemEntry real(std::string_view name, bool optional = false) {
  return {name, ItemKind::kReal, 0, optional};
}

inline constexpr ItemEntry kResult = int32("result");
inline constexpr ItemEntry kCount = int32("count");

inline constexpr ItemEntry kCreateRequest[] = {
    text("name", kNameFieldSize), text("desc", kDescFieldSize, true),
    text("initval", kTextBlockSize, true), int32("persist", true)};
inline constexpr ItemEntry kCreateReply[] = {kResult, int32("id")};
inline constexpr ItemEntry kUpdateRequest[] = {
    int32("id"), text("name", kNameFieldSize), text("desc", kDescFieldSize, true),
    text("initval", kTextBlockSize, true), int32("persist", true)};
inline constexpr ItemEntry kResultOnly[] = {kResult};
inline constexpr ItemEntry kById[] = {int32("id")};
inline constexpr ItemEntry kInfoReply[] = {kResult, text("name", kNameFieldSize),
                                           text("desc", kDescFieldSize), text("initval"),
                                           int32("persist")};
inline constexpr ItemEntry kCountOnly[] = {kCount};
inline constexpr ItemEntry kListRecord[] = {text("name", kNameFieldSize),
                                            text("desc", kDescFieldSize), text("initval"),
                                            int32("id"), int32("persist")};
inline constexpr ItemEntry kByName[] = {text("name")};
inline constexpr ItemEntry kIdReply[] = {int32("id")};
inline constexpr ItemEntry kNameValue[] = {text("name"), text("value")};
inline constexpr ItemEntry kValueReply[] = {kResult, text("value")};
inline constexpr ItemEntry kWaitByName[] = {block("name"), int32("expected")};
inline constexpr ItemEntry kIdBlockValue[] = {int32("id"), block("value")};
inline constexpr ItemEntry kWaitById[] = {int32("id"), int32("expected")};
inline constexpr ItemEntry kStatusReply[] = {kResult, kCount};
inline constexpr ItemEntry kStatusPair[] = {text("key"), text("value")};

// The archive of vard (docs/history.md).  Times are seconds since the epoch;
// a time of 0 or less counts back from the server's now.
inline constexpr ItemEntry kHistoryAtRequest[] = {text("name", kNameFieldSize), real("time")};
inline constexpr ItemEntry kHistoryAtReply[] = {kResult, real("time"), int32("type"),
                                                text("value")};
inline constexpr ItemEntry kHistoryRangeRequest[] = {text("name", kNameFieldSize), real("from"),
                                                     real("to", true), int32("points", true),
                                                     int32("limit", true)};
inline constexpr ItemEntry kHistoryRangeReply[] = {kResult, int32("type"), real("next"), kCount};
inline constexpr ItemEntry kHistoryPoint[] = {real("time"), int32("samples"), int32("skipped"),
                                              real("min"),  real("max"),      real("mean"),
                                              text("last")};

// The alarms of vard (docs/alarms.md): who acts (a user or key, at most 31
// bytes) and why.
inline constexpr ItemEntry kAlarmSetRequest[] = {text("name", kNameFieldSize), text("definition"),
                                                 text("user", kNameFieldSize, true),
                                                 text("comment", kTextBlockSize, true)};
inline constexpr ItemEntry kAlarmActRequest[] = {text("name", kNameFieldSize),
                                                 text("user", kNameFieldSize, true),
                                                 text("comment", kTextBlockSize, true)};
inline constexpr ItemEntry kAlarmShelveRequest[] = {text("name", kNameFieldSize), int32("seconds"),
                                                    text("user", kNameFieldSize, true),
                                                    text("comment", kTextBlockSize, true)};
inline constexpr ItemEntry kAlarmServiceRequest[] = {text("name", kNameFieldSize), int32("out"),
                                                     text("user", kNameFieldSize, true),
                                                     text("comment", kTextBlockSize, true)};
// The result with its reason, both always sent.
inline constexpr ItemEntry kAlarmReply[] = {kResult, text("message")};
inline constexpr ItemEntry kAlarmListRequest[] = {int32("all", true)};
inline constexpr ItemEntry kAlarmListRecord[] = {text("name", kNameFieldSize),
                                                 text("definition"),
                                                 text("state"),
                                                 text("condition"),
                                                 text("severity"),
                                                 text("value"),
                                                 text("limit"),
                                                 text("changed"),
                                                 text("shelved_until"),
                                                 text("shelved_by"),
                                                 text("shelved_why"),
                                                 int32("out_of_service"),
                                                 text("by"),
                                                 text("comment"),
                                                 int32("id")};
inline constexpr ItemEntry kAlarmHistoryRequest[] = {text("name", kNameFieldSize)};
inline constexpr ItemEntry kAlarmHistoryReply[] = {kResult, kCount};
inline constexpr ItemEntry kAlarmHistoryRecord[] = {
    text("time"),  text("state"), text("condition"), text("severity"), text("value"),
    text("limit"), text("cause"), text("user"),      text("comment"),  int32("flags")};

}  // namespace catalog_items

// In the order of ProcedureId; docs/protocol.md lists them in this order.
inline constexpr std::array<ProcedureEntry, 12> kProcedureCatalog = [] {
  namespace c = catalog_items;
  using P = ProcedureId;
  return std::array<ProcedureEntry, 12>{{
      {P::kCreateVar, "create_var", c::kCreateRequest, c::kCreateReply, {}, {}, true, true},
      {P::kUpdateVar, "update_var", c::kUpdateRequest, c::kResultOnly, {}, {}, true, true},
      {P::kGetVarInfo, "get_var_info", c::kById, c::kInfoReply, {}, {}, true, false},
      {P::kGetVarList,
       "get_var_list",
       {},
       c::kCountOnly,
       "variables",
       c::kListRecord,
       false,
       false},
      {P::kGetVarId, "get_var_id", c::kByName, c::kIdReply, {}, {}, false, false},
      {P::kSetVar, "set_var", c::kNameValue, c::kResultOnly, {}, {}, true, true},
      {P::kGetVar, "get_var", c::kByName, c::kValueReply, {}, {}, true, false},
      {P::kWaitIntVar, "wait_int_var", c::kWaitByName, c::kResultOnly, {}, {}, true, true},
      {P::kSetdVar, "setd_var", c::kIdBlockValue, c::kResultOnly, {}, {}, true, true},
      {P::kGetdVar, "getd_var", c::kById, c::kValueReply, {}, {}, true, false},
      {P::kWaitdIntVar, "waitd_int_var", c::kWaitById, c::kResultOnly, {}, {}, true, true},
      {P::kGetStatus, "get_status", {}, c::kStatusReply, "figures", c::kStatusPair, true, false},
  }};
}();

// The procedures that vard registers itself (rpc_register) beside the
// library's, in the order of ProcedureId after the library's.
inline constexpr std::array<ProcedureEntry, 11> kHostProcedures = [] {
  namespace c = catalog_items;
  using P = ProcedureId;
  return std::array<ProcedureEntry, 11>{{
      {P::kHistoryAt, "history_at", c::kHistoryAtRequest, c::kHistoryAtReply, {}, {}, true, false},
      {P::kHistoryRange, "history_range", c::kHistoryRangeRequest, c::kHistoryRangeReply, "points",
       c::kHistoryPoint, true, false},
      {P::kHistoryStatus,
       "history_status",
       {},
       c::kStatusReply,
       "figures",
       c::kStatusPair,
       true,
       false},
      {P::kAlarmSet, "alarm_set", c::kAlarmSetRequest, c::kAlarmReply, {}, {}, false, true},
      {P::kAlarmRemove, "alarm_remove", c::kAlarmActRequest, c::kAlarmReply, {}, {}, false, true},
      {P::kAlarmList, "alarm_list", c::kAlarmListRequest, c::kCountOnly, "alarms",
       c::kAlarmListRecord, false, false},
      {P::kAlarmAck, "alarm_ack", c::kAlarmActRequest, c::kAlarmReply, {}, {}, false, true},
      {P::kAlarmShelve,
       "alarm_shelve",
       c::kAlarmShelveRequest,
       c::kAlarmReply,
       {},
       {},
       false,
       true},
      {P::kAlarmUnshelve,
       "alarm_unshelve",
       c::kAlarmActRequest,
       c::kAlarmReply,
       {},
       {},
       false,
       true},
      {P::kAlarmOutOfService,
       "alarm_out_of_service",
       c::kAlarmServiceRequest,
       c::kAlarmReply,
       {},
       {},
       false,
       true},
      {P::kAlarmHistory, "alarm_history", c::kAlarmHistoryRequest, c::kAlarmHistoryReply, "history",
       c::kAlarmHistoryRecord, true, false},
  }};
}();

constexpr const ProcedureEntry &procedure_entry(ProcedureId id) {
  const auto i = static_cast<std::size_t>(id);
  return i < kProcedureCatalog.size() ? kProcedureCatalog[i]
                                      : kHostProcedures[i - kProcedureCatalog.size()];
}

// The procedure of that name (compared byte for byte), the library's or
// vard's own, or nullptr.
constexpr const ProcedureEntry *find_procedure(std::string_view name) {
  for (const ProcedureEntry &entry : kProcedureCatalog) {
    if (entry.name == name) return &entry;
  }
  for (const ProcedureEntry &entry : kHostProcedures) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The place of a named item in a list of items; a name that is not there
// stops the build where this is evaluated at compile time.
consteval std::size_t item_index(std::span<const ItemEntry> items, std::string_view name) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == name) return i;
  }
  throw "no item of that name";
}

consteval std::size_t request_index(ProcedureId id, std::string_view name) {
  return item_index(procedure_entry(id).request, name);
}

inline constexpr std::size_t kRealSize = 8;

// The size of an item's frame; 0 for a text, whose size varies.
constexpr std::size_t item_frame_size(ItemKind kind) {
  return kind == ItemKind::kInt32   ? kInt32Size
         : kind == ItemKind::kBlock ? kTextBlockSize
         : kind == ItemKind::kReal  ? kRealSize
                                    : 0;
}

// Whether a frame of that many bytes can be an item of this kind (a text's
// bytes must also hold no NUL, which the caller checks).
constexpr bool item_size_fits(ItemKind kind, std::size_t size) {
  return kind == ItemKind::kText ? size <= kMaxTextLength : size == item_frame_size(kind);
}

namespace catalog_checks {

constexpr bool in_order() {
  for (std::size_t i = 0; i < kProcedureCatalog.size(); ++i) {
    if (static_cast<std::size_t>(kProcedureCatalog[i].id) != i) return false;
  }
  return true;
}
static_assert(in_order(), "the catalog lists the procedures in the order of ProcedureId");

constexpr bool host_in_order() {
  for (std::size_t i = 0; i < kHostProcedures.size(); ++i) {
    if (static_cast<std::size_t>(kHostProcedures[i].id) != kProcedureCatalog.size() + i)
      return false;
  }
  return true;
}
static_assert(host_in_order(),
              "vard's procedures follow the library's in the order of ProcedureId");

constexpr bool groups_follow_a_count() {
  for (const auto &catalog : {std::span<const ProcedureEntry>(kProcedureCatalog),
                              std::span<const ProcedureEntry>(kHostProcedures)}) {
    for (const ProcedureEntry &entry : catalog) {
      if (entry.repeated.empty()) continue;
      if (entry.reply.empty() || entry.reply.back().name != "count" || entry.group.empty())
        return false;
    }
  }
  return true;
}
static_assert(groups_follow_a_count(), "a repeated group follows a count item");

}  // namespace catalog_checks

}  // namespace varstore::common

#endif
