// The transport routines (connect with time-out, send, receive) on a raw
// socket, and the waits server applies to them, against a scripted peer.
#include "control/transport.h"

#include <fcntl.h>

#include <cstring>

#include "tests/control/control_test_util.h"

namespace brenlow::testing {
namespace {

constexpr uint32_t kCode = 0xff000049;
constexpr uint32_t kOtherCode = 0xff000047;

// A client socket connected to a started peer.
class TransportTest : public ::testing::Test {
 protected:
  void Connect() {
    peer.Start();
    socket = sockets::CreateTcpSocket();
    ASSERT_NE(socket, sockets::kInvalidSocket);
    ASSERT_TRUE(ConnectWithTimeout(peer.Address(), socket, peer.Port(), 2000ms));
  }
  ~TransportTest() override {
    sockets::CloseSocket(socket);
    peer.Stop();
  }
  bool Receive(uint32_t expected, size_t& length, void* destination,
               std::chrono::milliseconds wait = 2000ms) {
    framing = Framing::kLost;
    return ReceiveControlMessage(wait, expected, length, destination, socket, 500ms, &framing);
  }

  ScriptedPeer peer;
  sockets::SocketHandle socket = sockets::kInvalidSocket;
  Framing framing = Framing::kIntact;  // as the last Receive left it
};

bool IsBlocking(sockets::SocketHandle socket) {
  return (::fcntl(socket, F_GETFL, 0) & O_NONBLOCK) == 0;
}

TEST_F(TransportTest, ConnectLeavesSocketBlockingEitherWay) {
  peer.Accept();
  Connect();
  EXPECT_TRUE(IsBlocking(socket));

  ScriptedPeer reserved("127.0.0.1", 0, /*listen=*/false);
  sockets::SocketHandle refused = sockets::CreateTcpSocket();
  EXPECT_FALSE(ConnectWithTimeout("127.0.0.1", refused, reserved.Port(), 2000ms));
  EXPECT_TRUE(IsBlocking(refused));
  sockets::CloseSocket(refused);
  EXPECT_FALSE(ConnectWithTimeout("127.0.0.1", sockets::kInvalidSocket, peer.Port(), 2000ms));
}

TEST_F(TransportTest, SendBuildsHeaderAndGathersBody) {
  peer.Accept().Read().Read();
  Connect();
  const Bytes body = Pattern(37);
  ASSERT_TRUE(SendControlMessage(0xff001063, body.data(), body.size(), socket, 500ms));
  ASSERT_TRUE(SendControlMessage(0xff000011, nullptr, 0, socket, 500ms));
  ASSERT_TRUE(peer.Finish());
  ASSERT_EQ(peer.Requests().size(), 2u);
  const PeerMessage& first = peer.Requests()[0];
  EXPECT_EQ(first.header.command, 0xff001063u);
  EXPECT_EQ(first.header.marker, 1u);
  EXPECT_EQ(first.header.bodyLength, 37u);
  EXPECT_EQ(first.header.reserved, 0u);
  EXPECT_EQ(first.header.status, 0u);
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(peer.Requests()[1].header.bodyLength, 0u);
}

TEST_F(TransportTest, LargestBodyAcceptedOneMoreRefusedUnread) {
  const Bytes largest = Pattern(4096, 3);
  const Bytes tooLong = Pattern(4097, 7);
  peer.Accept().Send(ControlMessage(kCode, largest)).Send(ControlMessage(kCode, tooLong));
  Connect();

  Bytes destination(4096, 0);
  size_t length = destination.size();
  ASSERT_TRUE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(length, 4096u);
  EXPECT_EQ(destination, largest);

  length = destination.size();
  EXPECT_FALSE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(framing, Framing::kLost);
  // The body is still in the socket, byte for byte.
  Bytes rest(tooLong.size());
  size_t got = 0;
  while (got < rest.size()) {
    long n = sockets::Receive(socket, rest.data() + got, rest.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(rest, tooLong);
}

TEST_F(TransportTest, OverCapacityDropsMessageAndLeavesDestination) {
  peer.Accept()
      .Send(ControlMessage(kCode, Pattern(21)))
      .Send(ControlMessage(kCode, Pattern(20, 9)));
  Connect();
  Bytes destination(20, 0xAA);
  size_t length = 20;
  EXPECT_FALSE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(framing, Framing::kIntact);
  EXPECT_EQ(destination, Bytes(20, 0xAA));
  EXPECT_EQ(length, 20u);
  ASSERT_TRUE(Receive(kCode, length, destination.data()));  // next message starts clean
  EXPECT_EQ(destination, Pattern(20, 9));
}

TEST_F(TransportTest, EmptyBodySucceedsWithDestinationUntouched) {
  peer.Accept().Send(ControlMessage(kCode));
  Connect();
  Bytes destination(16, 0xAA);
  size_t length = 16;
  ASSERT_TRUE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(destination, Bytes(16, 0xAA));
}

TEST_F(TransportTest, NonZeroStatusCopiesBodyAndFails) {
  peer.Accept().Send(ControlMessage(kCode, Pattern(10), 5));
  Connect();
  Bytes destination(16, 0xAA);
  size_t length = 16;
  EXPECT_FALSE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(framing, Framing::kIntact);
  EXPECT_EQ(length, 10u);
  Bytes expected = Pattern(10);
  expected.resize(16, 0xAA);
  EXPECT_EQ(destination, expected);
}

// The peer answers the timed-out request only after the client's next
// request, so the order is fixed without relying on timing.
TEST_F(TransportTest, LateReplyIsConsumedByNextReceive) {
  peer.Accept().Read().Send(
      Concat(ControlMessage(kCode, Pattern(4)), ControlMessage(kOtherCode, Pattern(4, 50))));
  Connect();
  Bytes destination(4, 0);
  size_t length = 4;
  EXPECT_FALSE(Receive(kCode, length, destination.data(), 100ms));  // nothing yet
  EXPECT_EQ(framing, Framing::kIntact);
  ASSERT_TRUE(SendControlMessage(kOtherCode, nullptr, 0, socket, 500ms));
  length = 4;
  EXPECT_FALSE(Receive(kOtherCode, length, destination.data()));  // the stale reply, dropped
  EXPECT_EQ(framing, Framing::kIntact);
  EXPECT_EQ(destination, Bytes(4, 0));
  length = 4;
  ASSERT_TRUE(Receive(kOtherCode, length, destination.data()));
  EXPECT_EQ(destination, Pattern(4, 50));
}

TEST_F(TransportTest, HeaderInTwoPiecesIsReassembled) {
  const Bytes message = ControlMessage(kCode, Pattern(12));
  peer.Accept()
      .Send(Bytes(message.begin(), message.begin() + 100))
      .Pause(50ms)
      .Send(Bytes(message.begin() + 100, message.end()));
  Connect();
  Bytes destination(12, 0);
  size_t length = 12;
  ASSERT_TRUE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(destination, Pattern(12));
}

struct CutCase {
  const char* name;
  size_t sentBytes;  // of a 140 + 100 byte message
  bool peerCloses;   // otherwise it stalls with the connection open
};

void PrintTo(const CutCase& row, std::ostream* os) {
  *os << row.name;
}

class TransportCutTest : public TransportTest, public ::testing::WithParamInterface<CutCase> {};

// A stalled peer holds the connection open far beyond the read bound; the
// receive must still end (an unbounded read would hang the test).
TEST_P(TransportCutTest, FailsTheReceive) {
  const Bytes message = ControlMessage(kCode, Pattern(100));
  peer.Accept().Send(Bytes(message.begin(), message.begin() + GetParam().sentBytes));
  if (GetParam().peerCloses) {
    peer.Close();
  } else {
    peer.Pause(ScriptedPeer::kStepLimit);
  }
  Connect();
  Bytes destination(100, 0);
  size_t length = 100;
  EXPECT_FALSE(Receive(kCode, length, destination.data()));
  EXPECT_EQ(framing, Framing::kLost);
  EXPECT_EQ(destination, Bytes(100, 0));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TransportCutTest,
                         ::testing::Values(CutCase{"StallMidHeader", 60, false},
                                           CutCase{"StallMidBody", 190, false},
                                           CutCase{"CloseBeforeAnything", 0, true},
                                           CutCase{"CloseMidHeader", 60, true},
                                           CutCase{"CloseMidBody", 190, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// CorrectBadPixels waits longer than every other command: a reply that
// comes well after the normal wait but well within the long one.
TEST(ServerWaitTest, CorrectBadPixelsUsesLongerWait) {
  const ControlTimeouts timeouts{2000ms, 300ms, 8000ms, 500ms};
  ScriptedPeer peer;
  peer.Accept()
      .Answer(LoginAccepted(MakeSummary(1)))
      .Read()
      .Pause(1500ms)
      .Send(StatusWordReply(kCmdCorrectBadPixels, 0))
      .Read()
      .Pause(1500ms)
      .Send(StatusWordReply(kCmdReboot, 0))
      .AwaitClose();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, timeouts);
  ASSERT_TRUE(connection->Connect());
  EXPECT_TRUE(connection->CorrectBadPixels());
  EXPECT_FALSE(connection->Reboot());
  EXPECT_TRUE(connection->IsConnected());  // a failed command keeps the flag
  connection.reset();
  EXPECT_TRUE(peer.Finish());
}

// A device that closes the connection: the command fails and the
// connection is closed, so the next command fails without sending.
TEST(ServerWaitTest, PeerClosingFailsCommandAndClosesConnection) {
  ScriptedPeer peer;
  peer.Accept().Answer(LoginAccepted(MakeSummary(1))).Read().Close();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  ASSERT_TRUE(connection->Connect());
  EXPECT_FALSE(connection->Reboot());
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_TRUE(peer.Finish());
  EXPECT_FALSE(connection->Command12());
  EXPECT_EQ(peer.Requests().size(), 2u);  // the login and Reboot
}

struct LostBoundaryCase {
  const char* name;
  Bytes reply;  // what the peer sends for Command12
  bool stall;   // the peer then holds the connection open without sending
};

void PrintTo(const LostBoundaryCase& row, std::ostream* os) {
  *os << row.name;
}

// A 4097-byte body whose first 144 bytes are a whole status-0 reply to
// SetWord55: read as a message after the refused header, it would pass for
// SetWord55's answer.
Bytes OversizedBodyHidingAReply() {
  Bytes body = StatusWordReply(kCmdSetWord55, 0);
  body.resize(4097, 0xEE);
  return ControlMessage(kCmdCommand12, body);
}

// The first 100 bytes of a reply's header; after a pause (longer than the
// rest-of-message bound) the peer sends a whole status-0 reply to SetWord55.
Bytes HeaderCutThenAReply() {
  Bytes cut = StatusWordReply(kCmdCommand12, 0);
  cut.resize(100);
  return cut;
}

// 10 bytes of a 200-byte body, then as above.
Bytes BodyCutThenAReply() {
  Bytes cut = ControlMessage(kCmdCommand12, Pattern(200));
  cut.resize(150);
  return cut;
}

class LostBoundaryTest : public ::testing::TestWithParam<LostBoundaryCase> {};

// Command12 fails in a way that leaves the stream inside a message; the
// connection is closed, and SetWord55, for which the peer would send a
// status-0 reply after the stale bytes, fails without sending anything.
TEST_P(LostBoundaryTest, ClosesConnectionSoNoStaleByteIsTakenForAReply) {
  const ControlTimeouts timeouts{2000ms, 1000ms, 8000ms, 300ms};
  ScriptedPeer peer;
  peer.Accept().Answer(LoginAccepted(MakeSummary(1))).Read().Send(GetParam().reply);
  if (GetParam().stall) peer.Pause(1000ms).Send(StatusWordReply(kCmdSetWord55, 0));
  peer.AwaitClose();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, timeouts);
  ASSERT_TRUE(connection->Connect());
  EXPECT_FALSE(connection->Command12());
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_FALSE(connection->SetWord55(7));
  connection.reset();
  // The peer's late send may meet the closed connection; only what reached
  // it matters.
  peer.Finish();
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[1].header.command, kCmdCommand12);
  EXPECT_EQ(peer.BytesBeforeClose(), 0u) << "SetWord55 must not be sent";
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LostBoundaryTest,
    ::testing::Values(LostBoundaryCase{"BodyOver4096", OversizedBodyHidingAReply(), false},
                      LostBoundaryCase{"ExpiryMidHeader", HeaderCutThenAReply(), true},
                      LostBoundaryCase{"ExpiryMidBody", BodyCutThenAReply(), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures on whole messages keep the connection: nothing read within the
// wait, and a whole reply with another code.
TEST(ServerWaitTest, WholeMessageFailuresKeepConnection) {
  const ControlTimeouts timeouts{2000ms, 300ms, 8000ms, 300ms};
  ScriptedPeer peer;
  peer.Accept()
      .Answer(LoginAccepted(MakeSummary(1)))
      .Read()                                  // Command12: no answer
      .Answer(StatusWordReply(kCmdReboot, 0))  // Command12 again: another code
      .Answer(StatusWordReply(kCmdSetWord55, 0))
      .AwaitClose();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, timeouts);
  ASSERT_TRUE(connection->Connect());
  EXPECT_FALSE(connection->Command12());
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_FALSE(connection->Command12());
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_TRUE(connection->SetWord55(7));
  connection.reset();
  EXPECT_TRUE(peer.Finish());
}

// A peer that never reads: the socket's buffers fill and a send gives up
// within its bound instead of blocking the caller.
TEST_F(TransportTest, SendToAPeerThatStopsReadingTimesOut) {
  peer.Accept().Pause(ScriptedPeer::kStepLimit);
  Connect();
  const Bytes body = Pattern(4096);
  bool failed = false;
  // Loopback buffers hold a few megabytes: a few thousand messages.
  for (int i = 0; i < 100000 && !failed; ++i) {
    failed = !SendControlMessage(kCode, body.data(), body.size(), socket, 100ms);
  }
  EXPECT_TRUE(failed);
  peer.Stop();
}

}  // namespace
}  // namespace brenlow::testing
