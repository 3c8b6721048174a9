// Shared pieces of the control-connection tests: short waits, a login
// summary, and a runner that logs a server in against a scripted peer, runs
// one call and reports what reached the peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "control/server.h"
#include "tests/support/scripted_peer.h"

namespace brenlow::testing {

using namespace std::chrono_literals;

// Waits that keep the tests short and still leave a loaded (sanitizer)
// machine plenty of room for loopback answers.
inline ControlTimeouts TestTimeouts() {
  return {2000ms, 1000ms, 8000ms, 500ms};
}

inline LoginSummary MakeSummary(int32_t indexCount, int32_t deviceType = 60001) {
  LoginSummary summary{};
  summary.indexCount = indexCount;
  summary.deviceType = deviceType;
  for (size_t i = 0; i < sizeof summary.rest; ++i) summary.rest[i] = static_cast<uint8_t>(0x80 + i);
  return summary;
}

struct Exchange {
  bool result = false;
  std::vector<PeerMessage> requests;  // after the login request
  size_t strayBytes = 0;              // bytes the peer got but did not read as a message
  bool peerCompleted = false;
};

// Logs in (summary with `indexCount`), runs `call`, answers the single
// request it sends with `reply` when one is given, then destroys the server.
inline Exchange RunCommand(const std::function<bool(server&)>& call,
                           const std::optional<Bytes>& reply, int32_t indexCount = 1) {
  Exchange exchange;
  ScriptedPeer peer;
  EXPECT_TRUE(peer.Bound());
  peer.Accept().Answer(LoginAccepted(MakeSummary(indexCount)));
  if (reply) peer.Answer(*reply);
  peer.AwaitClose();
  peer.Start();
  {
    auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
    EXPECT_TRUE(connection->Connect());
    exchange.result = call(*connection);
  }
  exchange.peerCompleted = peer.Finish();
  const auto& all = peer.Requests();
  if (!all.empty()) exchange.requests.assign(all.begin() + 1, all.end());
  exchange.strayBytes = peer.BytesBeforeClose();
  return exchange;
}

}  // namespace brenlow::testing
