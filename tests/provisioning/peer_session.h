// A control connection logged in to a scripted loopback peer that answers a
// given list of replies, one per request, for the provisioning procedures.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "control/server.h"
#include "tests/support/scripted_peer.h"

namespace brenlow::testing {

class PeerSession {
 public:
  // Starts the peer with a login and `replies`, and connects. Check
  // connection() afterwards: null when the login failed.
  explicit PeerSession(const std::vector<Bytes>& replies, int32_t deviceType = 60000) {
    LoginSummary summary{};
    summary.indexCount = 1;
    summary.deviceType = deviceType;
    peer_.Accept().Answer(LoginAccepted(summary));
    for (const Bytes& reply : replies) peer_.Answer(reply);
    peer_.AwaitClose();
    peer_.Start();
    connection_ = server::Create(peer_.Address(), peer_.Port(), Credentials{});
    if (!connection_->Connect()) connection_.reset();
  }

  server& connection() { return *connection_; }
  bool connected() const { return connection_ != nullptr; }

  // Closes the connection, waits for the script's end and returns the
  // requests that followed the login.
  std::vector<PeerMessage> Finish() {
    if (connection_) connection_->Disconnect();
    EXPECT_TRUE(peer_.Finish()) << "the peer's script did not complete";
    std::vector<PeerMessage> requests = peer_.Requests();
    if (!requests.empty()) requests.erase(requests.begin());
    return requests;
  }

 private:
  ScriptedPeer peer_;
  boost::shared_ptr<server> connection_;
};

// A connection object that never logged in.
inline boost::shared_ptr<server> NotConnected() {
  return server::Create("127.0.0.1", 5198, Credentials{});
}

inline Bytes BodyOf(const void* record, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  return Bytes(bytes, bytes + size);
}

}  // namespace brenlow::testing
