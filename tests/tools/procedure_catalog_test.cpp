// The procedure catalog against what a running vard serves: every procedure
// of the catalog answers a request of exactly the catalog's items with a
// reply of exactly the catalog's shape, refuses the same request with any
// item missing or of the wrong size, and the C client reaches each one.  A
// procedure or item changed in the server but not in the catalog (or the
// other way) fails here, where a client written from the table would.
#include "common/procedure_catalog.h"

#include <cstdio>
#include <functional>
#include <zmq.hpp>

#include "vard_fixture.h"
#include "varstore/client.h"

namespace varstore::testing {
namespace {

using common::ItemEntry;
using common::ItemKind;
using common::kProcedureCatalog;
using common::ProcedureEntry;
using Frames = std::vector<std::string>;

std::string int32_item(std::int32_t v) {
  std::string item(common::kInt32Size, '\0');
  common::encode_int32_le(v, reinterpret_cast<unsigned char *>(item.data()));
  return item;
}

std::int32_t int32_of(const std::string &item) {
  return common::decode_int32_le(reinterpret_cast<const unsigned char *>(item.data()));
}

// A request item that the procedure takes and answers with VAR_OK on the
// store the test makes: variable "a" (id 101, holding 0), a fresh name for
// create_var.
std::string sample_item(const ProcedureEntry &entry, const ItemEntry &item) {
  if (item.kind == ItemKind::kInt32) return int32_item(item.name == "id" ? 101 : 0);
  std::string text = item.name == "name"   ? (entry.name == "create_var" ? "fresh" : "a")
                     : item.name == "desc" ? ""
                                           : "0";
  if (item.kind == ItemKind::kBlock) text.resize(common::kTextBlockSize, '\0');
  return text;
}

class Server {
 public:
  explicit Server(const std::string &endpoint) : socket_(context_, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvtimeo, 60000);
    socket_.connect(endpoint);
  }
  // Sends the procedure's name and the items; the reply's frames after
  // the delimiter.
  Frames call(std::string_view name, const Frames &items) {
    socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(name.data(), name.size()),
                 items.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
    for (std::size_t i = 0; i < items.size(); ++i)
      socket_.send(zmq::buffer(items[i]),
                   i + 1 < items.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    Frames reply;
    for (;;) {
      zmq::message_t part;
      if (!socket_.recv(part)) return {};
      reply.emplace_back(part.to_string());
      if (!part.more()) break;
    }
    if (!reply.empty() && reply.front().empty()) reply.erase(reply.begin());
    return reply;
  }

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

Frames sample_request(const ProcedureEntry &entry) {
  Frames items;
  for (const ItemEntry &item : entry.request) items.push_back(sample_item(entry, item));
  return items;
}

// Empty when the reply items (after the status) have the catalog's shape
// for a result of VAR_OK, else what is wrong.
std::string shape_error(const ProcedureEntry &entry, const Frames &items) {
  auto fits = [](const ItemEntry &item, const std::string &frame) {
    return common::item_size_fits(item.kind, frame.size()) &&
           (item.kind != ItemKind::kText || frame.find('\0') == std::string::npos);
  };
  if (items.size() < entry.reply.size()) return std::to_string(items.size()) + " items";
  for (std::size_t i = 0; i < entry.reply.size(); ++i) {
    if (!fits(entry.reply[i], items[i])) return "item " + std::string(entry.reply[i].name);
  }
  if (entry.has_result && int32_of(items[0]) != VAR_OK)
    return "result " + std::to_string(int32_of(items[0]));
  std::size_t groups = 0;
  if (!entry.repeated.empty())
    groups = static_cast<std::size_t>(int32_of(items[entry.reply.size() - 1]));
  if (items.size() != entry.reply.size() + groups * entry.repeated.size())
    return std::to_string(items.size()) + " items for " + std::to_string(groups) + " groups";
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t i = 0; i < entry.repeated.size(); ++i) {
      if (!fits(entry.repeated[i], items[entry.reply.size() + g * entry.repeated.size() + i]))
        return "group " + std::to_string(g) + " item " + std::string(entry.repeated[i].name);
    }
  }
  if (!entry.repeated.empty() && groups == 0) return "no group to check";
  return "";
}

class ToolsProcedureCatalog : public VardTest {};

TEST_F(ToolsProcedureCatalog, EveryProcedureIsServedWithExactlyItsItems) {
  auto vard = start_vard();
  Server server(endpoint());
  const Frames made = server.call("create_var", {"a", "", "0", int32_item(0)});
  ASSERT_EQ(made, (Frames{int32_item(0), int32_item(VAR_OK), int32_item(101)})) << vard_log();

  for (const ProcedureEntry &entry : kProcedureCatalog) {
    SCOPED_TRACE(std::string(entry.name));
    const Frames request = sample_request(entry);
    const Frames reply = server.call(entry.name, request);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(int32_of(reply[0]), 0);
    EXPECT_EQ(shape_error(entry, Frames(reply.begin() + 1, reply.end())), "");

    // Any item missing, or an int32 or block of another size, stops the
    // procedure before it runs.
    for (std::size_t cut = 0; cut < request.size(); ++cut) {
      Frames shorter(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(server.call(entry.name, shorter), Frames{int32_item(VAR_ERR_PARAM)})
          << "with only " << cut << " items";
      Frames resized = request;
      resized[cut] += entry.request[cut].kind == ItemKind::kText
                          ? std::string(common::kTextBlockSize, 'x')
                          : std::string(1, '\0');
      EXPECT_EQ(server.call(entry.name, resized), Frames{int32_item(VAR_ERR_PARAM)})
          << "item " << entry.request[cut].name << " of " << resized[cut].size() << " bytes";
    }
  }
  EXPECT_EQ(server.call("no_such_procedure", {}), Frames{int32_item(VAR_ERR_NOT_FOUND)});
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(ToolsProcedureCatalog, TheClientReachesEveryProcedure) {
  auto vard = start_vard();
  const std::string address = endpoint();
  varc_options options{};
  options.endpoint = address.c_str();
  varc_client *client = nullptr;
  ASSERT_EQ(varc_open(&options, &client), VAR_OK) << varc_open_error();
  var_info info{};
  std::snprintf(info.name, sizeof info.name, "a");
  std::snprintf(info.initval, sizeof info.initval, "0");
  int32_t id = 0;
  // One call of each procedure, in the catalog's order; each answers VAR_OK
  // with its reply read whole.
  const std::function<int()> calls[] = {
      [&] { return varc_create_var(client, &info, &id); },
      [&] { return varc_update_var(client, &info); },
      [&] { return varc_get_var_info(client, id, &info); },
      [&] {
        var_info *list = nullptr;
        int32_t count = 0;
        const int rc = varc_get_var_list(client, &list, &count);
        varc_free_list(list);
        return rc == VAR_OK && count == 1 ? VAR_OK : VAR_ERR_FILE;
      },
      [&] {
        int32_t found = 0;
        const int rc = varc_get_var_id(client, "a", &found);
        return rc == VAR_OK && found == id ? VAR_OK : VAR_ERR_FILE;
      },
      [&] { return varc_set_var(client, "a", "0"); },
      [&] {
        char value[VAR_TEXT_SIZE];
        return varc_get_var(client, "a", value);
      },
      [&] { return varc_wait_int_var(client, "a", 0); },
      [&] { return varc_setd_var(client, id, "0"); },
      [&] {
        char value[VAR_TEXT_SIZE];
        return varc_getd_var(client, id, value);
      },
      [&] { return varc_waitd_int_var(client, id, 0); },
      [&] {
        varc_status_item *items = nullptr;
        int32_t count = 0;
        const int rc = varc_get_status(client, &items, &count);
        varc_free_status(items);
        return rc == VAR_OK && count > 0 ? VAR_OK : VAR_ERR_FILE;
      },
  };
  ASSERT_EQ(std::size(calls), kProcedureCatalog.size());
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    if (i == 1) info.id = id;
    EXPECT_EQ(calls[i](), VAR_OK) << kProcedureCatalog[i].name;
  }
  varc_close(client);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
