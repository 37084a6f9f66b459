// vard's JSON front ends' side of the procedure catalog: a JSON object
// becomes exactly the catalog's request items (refused with the member that
// is wrong), and a reply's items become JSON by the catalog's names, with
// a reply that does not have the catalog's shape refused rather than read.
#include "procedure_json.h"

#include <gtest/gtest.h>

#include "varstore/varstore.h"

namespace varstore::vard {
namespace {

using common::procedure_entry;
using common::ProcedureId;
using nlohmann::json;

TEST(ProcedureJson, RequestsAreTheCatalogsItemsOrTheWrongMemberIsNamed) {
  const struct {
    ProcedureId procedure;
    json request;
    std::vector<std::string> items;  // empty with `error`
    std::string error;
  } cases[] = {
      {ProcedureId::kCreateVar,
       {{"name", "speed"}},
       {"speed", "", "", int_item(0)},
       ""},  // desc, initval and persist may be left out
      {ProcedureId::kCreateVar,
       {{"name", "speed"}, {"desc", "d"}, {"initval", "5"}, {"persist", true}, {"extra", 1}},
       {"speed", "d", "5", int_item(1)},
       ""},
      {ProcedureId::kSetdVar,
       {{"id", 101}, {"value", "2.5"}},
       {int_item(101), block_item("2.5")},
       ""},
      {ProcedureId::kGetVarList, json::object(), {}, ""},
      {ProcedureId::kCreateVar, {{"desc", "d"}}, {}, "'name' is missing"},
      {ProcedureId::kCreateVar, {{"name", std::string(32, 'n')}}, {}, "'name' is longer than 31"},
      {ProcedureId::kSetVar, {{"name", "a"}, {"value", 5}}, {}, "'value' must be a string"},
      {ProcedureId::kGetdVar, {{"id", 2147483648LL}}, {}, "'id' is out of the 32-bit range"},
      {ProcedureId::kGetdVar, {{"id", "101"}}, {}, "'id' must be an integer"},
      {ProcedureId::kSetVar, json::array(), {}, "not a JSON object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request.dump());
    std::vector<std::string> items;
    std::string error;
    const bool made = items_from_json(procedure_entry(c.procedure), c.request, items, error);
    EXPECT_EQ(made, c.error.empty()) << error;
    if (c.error.empty()) {
      EXPECT_EQ(items, c.items);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(ProcedureJson, RepliesAreReadByTheCatalogsNamesAndShape) {
  const struct {
    ProcedureId procedure;
    ProcedureReply reply;
    json expected;
  } cases[] = {
      {ProcedureId::kCreateVar,
       {0, {int_item(VAR_OK), int_item(101)}},
       {{"result", 0}, {"id", 101}}},
      {ProcedureId::kCreateVar, {0, {int_item(VAR_ERR_NAME)}}, {{"result", VAR_ERR_NAME}}},
      {ProcedureId::kGetVarId, {0, {int_item(0)}}, {{"result", 0}, {"id", 0}}},
      {ProcedureId::kGetVarList,
       {0, {int_item(1), "a", "", "1", int_item(101), int_item(1)}},
       {{"result", 0},
        {"variables",
         {{{"name", "a"}, {"desc", ""}, {"initval", "1"}, {"id", 101}, {"persist", 1}}}}}},
      {ProcedureId::kGetStatus,
       {0, {int_item(VAR_OK), int_item(1), "file", "/v.dat"}},
       {{"result", 0}, {"figures", {{{"key", "file"}, {"value", "/v.dat"}}}}}},
      // The status that kept the procedure from running.
      {ProcedureId::kSetVar, {VAR_ERR_PARAM, {}}, {{"result", VAR_ERR_PARAM}}},
      // Replies without the catalog's shape.
      {ProcedureId::kGetVar, {0, {int_item(VAR_OK)}}, {{"result", VAR_ERR_RPC}}},
      {ProcedureId::kGetVarList,
       {0, {int_item(2), "a", "", "1", int_item(101), int_item(1)}},
       {{"result", VAR_ERR_RPC}}},
      {ProcedureId::kSetVar, {0, {int_item(VAR_OK), int_item(0)}}, {{"result", VAR_ERR_RPC}}},
      {ProcedureId::kGetdVar, {0, {"ok", "x"}}, {{"result", VAR_ERR_RPC}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(procedure_entry(c.procedure).name));
    EXPECT_EQ(reply_to_json(procedure_entry(c.procedure), c.reply), c.expected);
  }
}

}  // namespace
}  // namespace varstore::vard
