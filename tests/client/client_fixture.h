// A client and a scripted fake server on a fresh ipc endpoint.
#ifndef VARSTORE_CLIENT_CLIENT_FIXTURE_H
#define VARSTORE_CLIENT_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_server.h"
#include "varstore/client.h"

namespace varstore::testing {

// Gives each test a private ipc endpoint, a scripted server and clients on it. A test calls serve
// or serve_reply to start the server and open to get a client, in either order, since a client may
// be opened with no server there.
class ClientTest : public ::testing::Test {
 protected:
  std::string endpoint() const { return "ipc://" + dir_.path() + "/rpc"; }

  void serve(FakeServer::Handler handler, std::optional<CurveServerKeys> curve = std::nullopt) {
    server_ = std::make_unique<FakeServer>(endpoint(), std::move(handler), std::move(curve));
  }

  // Answers every request with the same frames.
  void serve_reply(Frames reply) {
    // The reply is copied into the handler, which lives on after this call returns.
    serve([reply](const Frames &) { return std::optional<Frames>(reply); });
  }

  varc_client *open(int timeout_ms = 10000) {
    varc_options options{};
    const std::string ep = endpoint();
    options.endpoint = ep.c_str();
    options.timeout_ms = timeout_ms;
    varc_client *client = nullptr;
    EXPECT_EQ(varc_open(&options, &client), VAR_OK) << varc_open_error();
    // The fixture owns the client and closes it; a test must not close it again.
    clients_.emplace_back(client, &varc_close);
    return client;
  }

  // Members are destroyed in reverse order: clients first, then the server, and the directory with
  // the socket last.
  TempDir dir_;
  std::unique_ptr<FakeServer> server_;
  std::vector<std::unique_ptr<varc_client, void (*)(varc_client *)>> clients_;
};

// Texts too long for their field are cut and still end in a NUL.
inline var_info definition(const char *name, const char *desc, const char *initval, int32_t persist,
                           int32_t id = 0) {
  var_info info{};
  snprintf(info.name, sizeof(info.name), "%s", name);
  snprintf(info.desc, sizeof(info.desc), "%s", desc);
  snprintf(info.initval, sizeof(info.initval), "%s", initval);
  info.id = id;
  info.persist = persist;
  return info;
}

}  // namespace varstore::testing

#endif
