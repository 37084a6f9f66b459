/*
 * Translates between JSON objects and the item lists that procedures take and return, driven by
 * the tables of the catalog entry. items_from_json walks the request items in order, converts each
 * member by its kind and stops at the first wrong one with a message. reply_to_json walks the
 * reply with one running index and accepts it only when the items are used up exactly, save for a
 * failed procedure's early end. call_with_json chains the two around call_procedure, so without
 * bound procedures a well-formed request gives VAR_ERR_RPC.
 */
#include "procedure_json.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/wire_format.h"
#include "varstore/varstore.h"

namespace varstore::vard {

namespace {

using common::ItemEntry;
using common::ItemKind;
using nlohmann::json;

std::string member(const ItemEntry &item) {
  return "'" + std::string(item.name) + "'";
}

bool int_from_json(const ItemEntry &item, const json &value, std::int32_t &out,
                   std::string &error) {
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1 : 0;
    return true;
  }
  // A number written as 3.0 is a float to the JSON library, so it does not get in here and is
  // refused as no integer.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The unsigned test catches values too large for int64: 18446744073709551615 would read as -1
    // in v and pass the two range tests.
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max() &&
        !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT32_MAX)) {
      out = static_cast<std::int32_t>(v);
      return true;
    }
    error = member(item) + " is out of the 32-bit range";
    return false;
  }
  error = member(item) + " must be an integer";
  return false;
}

bool text_from_json(const ItemEntry &item, const json &value, std::string &out,
                    std::string &error) {
  if (!value.is_string()) {
    error = member(item) + " must be a string";
    return false;
  }
  out = value.get<std::string>();
  // The field's size includes a closing NUL: a field of 256 takes 255 bytes and refuses 256. Bytes
  // are counted, not characters, so accented letters in UTF-8 use up more than one.
  if (out.size() >= item.field || out.find('\0') != std::string::npos) {
    error = member(item) + " is longer than " + std::to_string(item.field - 1) +
            " bytes or holds a NUL";
    return false;
  }
  return true;
}

bool real_from_json(const ItemEntry &item, const json &value, double &out, std::string &error) {
  // Integers pass as well, since is_number covers both kinds.
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    error = member(item) + " must be a finite number";
    return false;
  }
  out = value.get<double>();
  return true;
}

// Reads one reply item into `out` by its kind; false when the frame does
// not have the item's shape.  A real that is no number (NaN: none) is null.
bool item_to_json(const ItemEntry &item, const std::string &frame, json &out) {
  // Must come before the decoding: the decoders get only a pointer and cannot tell that a frame is
  // too short.
  if (!common::item_size_fits(item.kind, frame.size())) return false;
  if (item.kind == ItemKind::kInt32) {
    out = common::decode_int32_le(reinterpret_cast<const unsigned char *>(frame.data()));
  } else if (item.kind == ItemKind::kReal) {
    const double value =
        common::decode_real_le(reinterpret_cast<const unsigned char *>(frame.data()));
    out = std::isfinite(value) ? json(value) : json(nullptr);
  } else {
    // Cuts a block's NUL padding. The frame's size bounds the search, as a text frame need not
    // hold a NUL.
    out = std::string(frame.data(), strnlen(frame.data(), frame.size()));
  }
  return true;
}

json failed(std::int32_t result) {
  return {{"result", result}};
}

}  // namespace

bool items_from_json(const common::ProcedureEntry &entry, const json &request,
                     std::vector<std::string> &items, std::string &error) {
  items.clear();
  if (!request.is_object()) {
    error = "the request is not a JSON object";
    return false;
  }
  for (const ItemEntry &item : entry.request) {
    const auto it = request.find(std::string(item.name));
    // An optional item left out still adds its 0 or empty text below, because the procedure knows
    // its items by position.
    if (it == request.end() && !item.optional) {
      error = member(item) + " is missing";
      return false;
    }
    if (item.kind == ItemKind::kInt32) {
      std::int32_t value = 0;
      if (it != request.end() && !int_from_json(item, *it, value, error)) return false;
      items.push_back(int_item(value));
    } else if (item.kind == ItemKind::kReal) {
      double value = 0;
      if (it != request.end() && !real_from_json(item, *it, value, error)) return false;
      items.push_back(real_item(value));
    } else {
      std::string text;
      if (it != request.end() && !text_from_json(item, *it, text, error)) return false;
      items.push_back(item.kind == ItemKind::kBlock ? block_item(text) : text);
    }
  }
  return true;
}

json reply_to_json(const common::ProcedureEntry &entry, const ProcedureReply &reply) {
  if (reply.status != 0) return failed(reply.status);
  json out = json::object();
  // Stands for a procedure that returns no result of its own; a reply item named "result"
  // overwrites it in the loop.
  out["result"] = VAR_OK;
  std::size_t next = 0;
  std::int32_t count = 0;
  for (const ItemEntry &item : entry.reply) {
    if (next == reply.items.size()) {
      // Only a result that is not VAR_OK may end the reply early.
      if (entry.has_result && next == 1 && out["result"] != VAR_OK) return out;
      return failed(VAR_ERR_RPC);
    }
    json value;
    if (!item_to_json(item, reply.items[next++], value)) return failed(VAR_ERR_RPC);
    // The count is kept out of the object, where the length of the group's list shows it.
    if (item.name == "count" && !entry.repeated.empty()) {
      count = value.get<std::int32_t>();
    } else {
      out[std::string(item.name)] = value;
    }
  }
  if (!entry.repeated.empty()) {
    const std::size_t left = reply.items.size() - next;
    // With two items to a group, a count of 3 needs exactly 6 items left. The sign is tested first
    // because a negative count would turn into a huge size_t. Checking before the loop keeps its
    // indexing within the reply.
    if (count < 0 || left != entry.repeated.size() * static_cast<std::size_t>(count))
      return failed(VAR_ERR_RPC);
    json groups = json::array();
    for (std::int32_t g = 0; g < count; ++g) {
      json group = json::object();
      for (const ItemEntry &item : entry.repeated) {
        if (!item_to_json(item, reply.items[next++], group[std::string(item.name)]))
          return failed(VAR_ERR_RPC);
      }
      groups.push_back(std::move(group));
    }
    out[std::string(entry.group)] = std::move(groups);
  }
  // Catches surplus items after a reply without a repeated group; with a group, the test above has
  // already settled it.
  if (next != reply.items.size()) return failed(VAR_ERR_RPC);
  return out;
}

json call_with_json(const common::ProcedureEntry &entry, const json &request) {
  std::vector<std::string> items;
  std::string error;
  if (!items_from_json(entry, request, items, error))
    return {{"result", VAR_ERR_PARAM}, {"error", error}};
  return reply_to_json(entry, call_procedure(entry.id, items));
}

}  // namespace varstore::vard
