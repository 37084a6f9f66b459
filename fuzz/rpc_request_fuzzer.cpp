// Fuzz target: the remote-call module's request handling.
//
// The module's own sources are built into this program and serve a real
// ZeroMQ ROUTER socket on an ipc endpoint in a private folder; the library
// binds the module's entries (set into its entry table before var_init, as
// the module is not loaded from a file here) and registers its procedure
// handlers with it.  Each input becomes one multipart request, sent from a
// DEALER socket: the reply must come, its status must be the one the wire
// format prescribes for those frames, its items must have the shape of the
// procedure's reply, and the answers of the procedures that only read must
// equal those of the library's own functions.
//
// Input: byte 0 holds flags (bit 0: send the empty delimiter frame first, as
// a REQ socket does; bits 1-4: the procedure, 0-11 one of the procedure
// catalog's in its order, else the name is the first frame of the input).  Then frames, each a
// length byte L and L bytes (L 254: 256 bytes; L 255: a 16-bit little-endian length follows, taken
// up to the server's frame limit of 1,024 bytes, beyond which it drops the connection instead of
// answering).
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "api/library.h"
#include "common/procedure_catalog.h"
#include "companion/modules.h"
#include "companion/trace.h"
#include "fuzz_support.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

using Frames = std::vector<std::string>;

using varstore::common::ItemEntry;
using varstore::common::ItemKind;
using varstore::common::kProcedureCatalog;
using varstore::common::ProcedureEntry;

constexpr size_t kProcedureCount = kProcedureCatalog.size();
static_assert(kProcedureCount < 16, "the input's selector names every procedure");
using varstore::common::kMaxItemFrames;
constexpr size_t kMaxServedFrame = 1024;

constexpr int kKnownResults[] = {
    VAR_OK,         VAR_ERR_PARAM,     VAR_ERR_WAIT, VAR_ERR_UNAVAILABLE,
    VAR_ERR_RPC,    VAR_ERR_NOT_FOUND, VAR_ERR_NAME, VAR_ERR_NAME_EXISTS,
    VAR_ERR_LOCKED, VAR_ERR_OPEN,      VAR_ERR_FILE};

int32_t int_of(const std::string &f) {
  FUZZ_CHECK(f.size() == 4, "int32 item of %zu bytes", f.size());
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(f[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

bool item_fits(ItemKind kind, const std::string &f) {
  return varstore::common::item_size_fits(kind, f.size()) &&
         (kind != ItemKind::kText || f.find('\0') == std::string::npos);
}

void check_result(int32_t r) {
  for (int known : kKnownResults)
    if (r == known) return;
  fuzz::fail("unknown result code %d", r);
}

const ProcedureEntry *find_procedure(const std::string &name) {
  return varstore::common::find_procedure(name);
}

void check_items(const std::string &name, const Frames &items, size_t at,
                 std::span<const ItemEntry> entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    FUZZ_CHECK(item_fits(entries[i].kind, items[at + i]), "%s: item %zu (%s) of %zu bytes",
               name.c_str(), at + i, std::string(entries[i].name).c_str(), items[at + i].size());
}

// The reply items have the shape the catalog gives the procedure: the
// result (then nothing more unless it is VAR_OK), the fixed items, and as
// many repeated groups as the count before them says.
void check_shape(const ProcedureEntry &entry, const Frames &items) {
  const std::string name(entry.name);
  if (entry.has_result && int_of(items[0]) != VAR_OK) {
    FUZZ_CHECK(items.size() == 1, "%s: result %d with %zu items", name.c_str(), int_of(items[0]),
               items.size());
    return;
  }
  FUZZ_CHECK(items.size() >= entry.reply.size(), "%s: %zu items", name.c_str(), items.size());
  check_items(name, items, 0, entry.reply);
  size_t groups = 0;
  if (!entry.repeated.empty()) {
    const int32_t count = int_of(items[entry.reply.size() - 1]);
    FUZZ_CHECK(count >= 0, "%s: count %d", name.c_str(), count);
    groups = static_cast<size_t>(count);
  }
  FUZZ_CHECK(items.size() == entry.reply.size() + groups * entry.repeated.size(),
             "%s: %zu items for %zu groups", name.c_str(), items.size(), groups);
  for (size_t g = 0; g < groups; ++g)
    check_items(name, items, entry.reply.size() + g * entry.repeated.size(), entry.repeated);
}

struct Server {
  std::string dir;
  std::string endpoint;
  std::string seed;  // the variable file every input starts from
  std::string paths[2];
  int next_path = 0;
  bool changed = true;  // the last input may have changed the variables
  zmq::context_t context;
  zmq::socket_t socket{context, zmq::socket_type::dealer};
};
Server *server = nullptr;

void make_seed_variables() {
  struct Seed {
    const char *name, *initval;
    int persist;
  } seeds[] = {
      {"i", "0", 0}, {"one", "1", 1}, {"d", "2.5", 0}, {"s", "text", 1}, {"locked", "7", 0}};
  for (const Seed &s : seeds) {
    var_info info{};
    std::strcpy(info.name, s.name);
    std::strcpy(info.desc, "seed");
    std::strcpy(info.initval, s.initval);
    info.persist = s.persist;
    if (create_var(&info) != VAR_OK) fuzz::fail("cannot create %s", s.name);
  }
}

// Back to the seed variables: the load's clearing may save the last input's
// changes, so it saves them to the other of two files.
void reset_variables() {
  const std::string &path = server->paths[server->next_path];
  server->next_path ^= 1;
  fuzz::write_file(path, server->seed.data(), server->seed.size());
  int rc = var_load(path.c_str());
  FUZZ_CHECK(rc == VAR_OK, "loading the seed gave %d", rc);
  ipvar *locked = get_ipvars("locked");
  FUZZ_CHECK(locked != nullptr, "no seed variable");
  ipvar_lock(locked);
}

// One whole message; a signal (libFuzzer's timer) does not cut it short.
void send_frames(const Frames &request) {
  for (size_t i = 0; i < request.size(); ++i) {
    zmq::message_t part(request[i].data(), request[i].size());
    int flags = i + 1 < request.size() ? ZMQ_SNDMORE : 0;
    while (zmq_msg_send(part.handle(), server->socket.handle(), flags) < 0) {
      FUZZ_CHECK(zmq_errno() == EINTR, "send: %s", zmq_strerror(zmq_errno()));
    }
  }
}

Frames receive_frames(size_t request_size) {
  Frames reply;
  for (;;) {
    zmq::message_t part;
    while (zmq_msg_recv(part.handle(), server->socket.handle(), 0) < 0) {
      FUZZ_CHECK(zmq_errno() == EINTR, "no reply within 10 s to a request of %zu frames (%s)",
                 request_size, zmq_strerror(zmq_errno()));
    }
    reply.emplace_back(static_cast<const char *>(part.data()), part.size());
    if (!part.more()) return reply;
  }
}

Frames call(const Frames &request) {
  send_frames(request);
  return receive_frames(request.size());
}

// The status that the wire format prescribes for these frames.
int32_t expected_status(const Frames &request, size_t body) {
  if (request.size() <= body || request[body].empty()) return VAR_ERR_PARAM;
  const ProcedureEntry *p = find_procedure(request[body]);
  if (p == nullptr) return VAR_ERR_NOT_FOUND;
  size_t items = std::min(request.size() - body - 1, kMaxItemFrames);
  if (items < p->request.size()) return VAR_ERR_PARAM;
  for (size_t i = 0; i < p->request.size(); ++i) {
    if (!item_fits(p->request[i].kind, request[body + 1 + i])) return VAR_ERR_PARAM;
  }
  return 0;
}

void check_definition_items(const Frames &r, size_t at, const var_info &info) {
  FUZZ_CHECK(r[at] == std::string(info.name, strnlen(info.name, sizeof info.name)) &&
                 r[at + 1] == std::string(info.desc, strnlen(info.desc, sizeof info.desc)) &&
                 r[at + 2] == std::string(info.initval, strnlen(info.initval, sizeof info.initval)),
             "definition texts of %d", info.id);
}

// The reply items (after the status) of a procedure that ran.
void check_reply(const ProcedureEntry &entry, const Frames &items, const Frames &args) {
  const std::string name(entry.name);
  FUZZ_CHECK(!items.empty(), "%s replied no item", name.c_str());
  check_shape(entry, items);
  if (name == "get_var_list") {
    int32_t count = int_of(items[0]);
    std::vector<var_info> list(static_cast<size_t>(count));
    FUZZ_CHECK(get_var_list(nullptr) == count, "get_var_list count");
    if (count > 0) get_var_list(list.data());
    for (int32_t k = 0; k < count; ++k) {
      size_t at = 1 + 5 * static_cast<size_t>(k);
      FUZZ_CHECK(int_of(items[at + 3]) == list[k].id && int_of(items[at + 4]) == list[k].persist,
                 "get_var_list record %d", k);
      check_definition_items(items, at, list[k]);
    }
    return;
  }
  if (name == "get_var_id") {
    FUZZ_CHECK(int_of(items[0]) == get_var_id(args[0].c_str()), "get_var_id answer");
    return;
  }
  int32_t result = int_of(items[0]);
  check_result(result);
  if (name == "create_var" && result == VAR_OK) {
    FUZZ_CHECK(int_of(items[1]) > 100, "create_var gave id %d", int_of(items[1]));
  } else if (name == "get_var_info") {
    var_info info{};
    int32_t id = int_of(args[0]);
    FUZZ_CHECK(get_var_info(id, &info) == result, "get_var_info result");
    if (result == VAR_OK) {
      check_definition_items(items, 1, info);
      FUZZ_CHECK(int_of(items[4]) == info.persist, "get_var_info persist");
    }
  } else if (name == "get_var" || name == "getd_var") {
    char value[VAR_TEXT_SIZE] = {};
    int32_t direct =
        name == "get_var" ? get_var(args[0].c_str(), value) : getd_var(int_of(args[0]), value);
    FUZZ_CHECK(direct == result, "%s: %d remotely, %d directly", name.c_str(), result, direct);
    if (result == VAR_OK) {
      FUZZ_CHECK(items[1] == value, "%s text", name.c_str());
    }
  }
}

Frames parse_input(const uint8_t *data, size_t size, bool *delimiter) {
  Frames frames;
  *delimiter = size > 0 && (data[0] & 1) != 0;
  size_t selector = size > 0 ? (data[0] >> 1) & 0x0f : kProcedureCount;
  size_t at = 1;
  if (selector < kProcedureCount) frames.emplace_back(kProcedureCatalog[selector].name);
  while (at < size && frames.size() < 100) {
    size_t length = data[at++];
    if (length == 254) {
      length = VAR_TEXT_SIZE;
    } else if (length == 255) {
      length = 0;
      if (at < size) length = data[at++];
      if (at < size) length |= static_cast<size_t>(data[at++]) << 8;
      length = std::min(length, kMaxServedFrame);
    }
    length = std::min(length, size - at);
    frames.emplace_back(reinterpret_cast<const char *>(data + at), length);
    at += length;
  }
  if (frames.empty()) frames.emplace_back();
  if (*delimiter) frames.insert(frames.begin(), std::string());
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  server = new Server;
  server->dir = fuzz::work_dir();
  server->endpoint = "ipc://" + server->dir + "/rpc";
  setenv("VARSTORE_RPC_ENDPOINT", server->endpoint.c_str(), 1);
  CompanionTable &table = companions();
  table.rpc_register.store(rpc_register);
  table.rpc_pop_params.store(rpc_pop_params);
  table.rpc_push_params.store(rpc_push_params);
  table.rpc_pop_strings.store(rpc_pop_strings);
  table.rpc_push_strings.store(rpc_push_strings);
  var_init();
  fuzz::require_no_companion_modules();

  server->paths[0] = server->dir + "/a.dat";
  server->paths[1] = server->dir + "/b.dat";
  if (var_load(server->paths[0].c_str()) != VAR_ERR_OPEN) fuzz::fail("a.dat exists");
  make_seed_variables();
  if (var_save() != VAR_OK) fuzz::fail("cannot save the seed");
  server->seed = fuzz::read_file(server->paths[0]);

  server->socket.set(zmq::sockopt::linger, 0);
  server->socket.set(zmq::sockopt::rcvtimeo, 10000);
  server->socket.set(zmq::sockopt::sndtimeo, 10000);
  server->socket.connect(server->endpoint);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Every input meets the seed variables.
  if (server->changed) reset_variables();
  server->changed = false;
  bool delimiter = false;
  Frames request = parse_input(data, size, &delimiter);
  size_t body = request[0].empty() ? 1 : 0;  // the empty first frame is the delimiter
  Frames reply = call(request);

  size_t at = 0;
  if (body == 1) {
    FUZZ_CHECK(reply.size() >= 1 && reply[0].empty(), "reply without the delimiter");
    at = 1;
  }
  FUZZ_CHECK(reply.size() > at, "reply without a status");
  int32_t status = int_of(reply[at]);
  int32_t expected = expected_status(request, body);
  FUZZ_CHECK(status == expected, "status %d, expected %d", status, expected);
  Frames items(reply.begin() + static_cast<long>(at) + 1, reply.end());
  if (status != 0) {
    FUZZ_CHECK(items.empty(), "status %d with %zu items", status, items.size());
    return 0;
  }
  const ProcedureEntry &entry = *find_procedure(request[body]);
  server->changed = entry.writes;
  Frames args(request.begin() + static_cast<long>(body) + 1, request.end());
  check_reply(entry, items, args);
  return 0;
}
