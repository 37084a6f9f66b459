// Remote calls through the fake remote-call module, and the fixture of the
// procedure handlers' tests.
#ifndef VARSTORE_TESTS_REMOTE_REMOTE_CALL_H
#define VARSTORE_TESTS_REMOTE_REMOTE_CALL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_world.h"
#include "test_env.h"
#include "varstore/varstore.h"

using Items = std::vector<std::string>;

// The order counts as well as the names: unbound_pop_test.cpp compares this list as a whole with
// the registrations the fake module recorded.
inline const std::vector<std::string> kProcedures = {
    "create_var", "update_var",   "get_var_info", "get_var_list", "get_var_id",    "set_var",
    "get_var",    "wait_int_var", "setd_var",     "getd_var",     "waitd_int_var", "get_status"};

// Items as readable text: printable ones quoted, 4-byte ones also as int32.
inline std::string show(const Items &items) {
  std::string out = "[";
  for (const std::string &item : items) {
    // The opening bracket is already in the text, so a size above 1 means that an item came before
    // this one.
    if (out.size() > 1) out += ", ";
    bool printable = true;
    // The unsigned type matters, since isprint is undefined for negative values. An empty item
    // stays printable and shows as "", while an integer whose four bytes all happen to be
    // printable shows as text.
    for (unsigned char c : item) printable = printable && std::isprint(c);
    if (printable) {
      out += "\"" +
             (item.size() > 40 ? item.substr(0, 40) + "...(" + std::to_string(item.size()) + ")"
                               : item) +
             "\"";
    } else if (item.size() == 4) {
      int32_t v;
      std::memcpy(&v, item.data(), 4);
      out += "#" + std::to_string(v);
    } else {
      out += "<" + std::to_string(item.size()) + " bytes>";
    }
  }
  return out + "]";
}

// Calls a procedure and checks the handler's result and the whole reply.
inline FakeCall expect_call(const std::string &procedure, const Items &request, const Items &reply,
                            int status = 0) {
  FakeCall call = FakeCall::run(procedure, request);
  EXPECT_EQ(call.status, status) << procedure << " " << show(request);
  EXPECT_EQ(call.reply, reply) << procedure << " " << show(request) << "\n  got      "
                               << show(call.reply) << "\n  expected " << show(reply);
  // The checks above don't stop the test, so the caller gets the call even after a mismatch and
  // can look at what is left in its request.
  return call;
}

class RemoteTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    var_init();
  }
  static std::string value(const char *name) {
    // Zeroed, so that a read that writes nothing gives an empty string instead of stray bytes.
    char buf[VAR_TEXT_SIZE] = {};
    get_var(name, buf);
    return buf;
  }
  static var_info info_of(int id) {
    var_info r{};
    EXPECT_EQ(get_var_info(id, &r), VAR_OK) << id;
    return r;
  }
};

#endif
