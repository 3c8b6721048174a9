// Connect, login and Disconnect of server against a scripted loopback peer.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/control/control_test_util.h"

namespace brenlow::testing {
namespace {

// Drives Connect, Disconnect and destruction of the server object against a loopback peer that
// plays a script. The steps are laid down first, then started, and Finish reports whether they
// completed; recorded requests and leftover bytes are examined after that. A login needs two
// replies, a zero status word and then a summary, and the tests vary or leave out each of them.
// AwaitClose completes only when the client closes its end, which is how a closed socket becomes
// visible here.
TEST(ControlTimeoutsTest, ProductionValues) {
  const ControlTimeouts production = ControlTimeouts::Production();
  EXPECT_EQ(production.connect, 5000ms);
  EXPECT_EQ(production.reply, 2000ms);
  EXPECT_EQ(production.longReply, 20000ms);
  EXPECT_EQ(production.messageRest, 2000ms);
  auto connection = server::Create("127.0.0.1", 5198, Credentials{});
  EXPECT_EQ(connection->Timeouts().reply, 2000ms);
  EXPECT_EQ(connection->Timeouts().longReply, 20000ms);
  EXPECT_EQ(connection->Timeouts().connect, 5000ms);
}

TEST(ServerLoginTest, SendsRequestKeepsSummaryAndReconnectSendsNothing) {
  ScriptedPeer peer;
  const LoginSummary summary = MakeSummary(3, 90001);
  peer.Accept().Answer(LoginAccepted(summary)).AwaitClose();
  peer.Start();

  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{"operator7", "s3cr3t!"},
                                   TestTimeouts());
  EXPECT_FALSE(connection->IsConnected());
  ASSERT_TRUE(connection->Connect());
  EXPECT_TRUE(connection->IsConnected());
  // Compares the whole 140-byte block, so the bytes after the two named fields must arrive
  // unchanged too.
  EXPECT_EQ(0, std::memcmp(&connection->Summary(), &summary, sizeof summary));
  EXPECT_EQ(connection->Summary().indexCount, 3);
  EXPECT_EQ(connection->Summary().deviceType, 90001);

  // Already connected: true at once, nothing on the wire.
  EXPECT_TRUE(connection->Connect());
  connection.reset();  // closes the connection
  ASSERT_TRUE(peer.Finish());
  // A single accept shows that the second Connect reused the open connection instead of logging in
  // again.
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_EQ(peer.BytesBeforeClose(), 0u);

  ASSERT_EQ(peer.Requests().size(), 1u);
  const PeerMessage& login = peer.Requests()[0];
  EXPECT_EQ(login.header.command, 0xff000001u);
  EXPECT_EQ(login.header.marker, 1u);
  EXPECT_EQ(login.header.bodyLength, 200u);
  EXPECT_EQ(login.header.reserved, 0u);
  EXPECT_EQ(login.header.status, 0u);
  EXPECT_EQ(Bytes(login.header.padding, login.header.padding + 120), Bytes(120, 0));

  // The user name starts at offset 4 and the password at 36, so the name has 32 bytes, enough for
  // 31 and a closing zero. The copied lengths 9 and 7 leave out the literals' own zeros; comparing
  // the full body then proves that everything else is zero.
  Bytes expected(200, 0);
  std::memcpy(expected.data() + 4, "operator7", 9);
  std::memcpy(expected.data() + 36, "s3cr3t!", 7);
  EXPECT_EQ(login.body, expected);
}

struct RefusalCase {
  const char* name;
  std::optional<Bytes> reply;  // none: the peer never answers
};

// Gives GoogleTest a readable case name; it must share the namespace of RefusalCase to be found.
void PrintTo(const RefusalCase& row, std::ostream* os) {
  *os << row.name;
}

class ServerLoginRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ServerLoginRefusalTest, FailsAndClosesSocket) {
  ScriptedPeer peer;
  // The login request is read before any reply is sent. In the case without a reply, the client
  // has to give up through its own timeout.
  peer.Accept().Read();
  if (GetParam().reply) peer.Send(*GetParam().reply);
  peer.AwaitClose();  // completes only once the client has closed its socket
  peer.Start();

  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  EXPECT_FALSE(connection->Connect());
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_TRUE(peer.Finish());  // the object still lives: Connect itself closed the socket
  EXPECT_EQ(peer.BytesBeforeClose(), 0u);
}

const LoginSummary kSummary = MakeSummary(2);
// A well-formed body for the cases where only the command or the header status of the summary
// message is wrong.
Bytes SummaryBody() {
  Bytes body(sizeof kSummary);
  std::memcpy(body.data(), &kSummary, sizeof kSummary);
  return body;
}

// The first seven cases fail at the first reply, the last four after a good status word. That word
// is four bytes, so bodies of 0, 2 and 8 bytes are all refused. The status in the header and the
// one in the body must both be zero: HeaderStatusNonZero sends word 0 with header status 3. A
// summary may be shorter than 140 bytes, as the next test shows, but 141 is one too many.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServerLoginRefusalTest,
    ::testing::Values(
        RefusalCase{"StatusWord1", StatusWordReply(kCmdLogin, 1)},
        RefusalCase{"EmptyBody", ControlMessage(kCmdLogin)},
        RefusalCase{"TwoByteBody", ControlMessage(kCmdLogin, Bytes{0, 0})},
        RefusalCase{"BodyOverCapacity", ControlMessage(kCmdLogin, Bytes(8, 0))},
        RefusalCase{"OtherCode", StatusWordReply(kCmdReboot, 0)},
        RefusalCase{"HeaderStatusNonZero", StatusWordReply(kCmdLogin, 0, 3)},
        RefusalCase{"NoAnswer", std::nullopt},
        RefusalCase{"NoSummary", StatusWordReply(kCmdLogin, 0)},
        RefusalCase{"SummaryOtherCode", Concat(StatusWordReply(kCmdLogin, 0),
                                               ControlMessage(kCmdReboot, SummaryBody()))},
        RefusalCase{"SummaryHeaderStatus",
                    Concat(StatusWordReply(kCmdLogin, 0),
                           ControlMessage(kCmdLoginSummary, SummaryBody(), 1))},
        RefusalCase{"SummaryTooLong", Concat(StatusWordReply(kCmdLogin, 0),
                                             ControlMessage(kCmdLoginSummary, Bytes(141, 1)))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLoginTest, ShortSummaryKeepsTheRestOfTheBlock) {
  ScriptedPeer peer;
  const LoginSummary first = MakeSummary(4, 70000);
  // Two four-byte words cover only indexCount and deviceType, leaving the 132 bytes of rest
  // without new data.
  Bytes shortBody = Concat(WordBytes(9), WordBytes(95000));  // 8 of 140 bytes
  // One peer serves two connections in turn, a full summary first and a short one second, so that
  // both logins reach the same server object.
  peer.Accept().Answer(LoginAccepted(first)).AwaitClose();
  peer.Accept()
      .Answer(Concat(StatusWordReply(kCmdLogin, 0), ControlMessage(kCmdLoginSummary, shortBody)))
      .AwaitClose();
  peer.Start();

  ScriptedPeer freshPeer;
  freshPeer.Accept()
      .Answer(Concat(StatusWordReply(kCmdLogin, 0), ControlMessage(kCmdLoginSummary, shortBody)))
      .AwaitClose();
  freshPeer.Start();

  // On a fresh object the uncovered bytes are zero.
  auto fresh = server::Create(freshPeer.Address(), freshPeer.Port(), Credentials{}, TestTimeouts());
  ASSERT_TRUE(fresh->Connect());
  EXPECT_EQ(fresh->Summary().indexCount, 9);
  EXPECT_EQ(fresh->Summary().deviceType, 95000);
  EXPECT_EQ(Bytes(fresh->Summary().rest, fresh->Summary().rest + 132), Bytes(132, 0));
  fresh.reset();
  EXPECT_TRUE(freshPeer.Finish());

  // After an earlier login they keep that login's contents.
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  ASSERT_TRUE(connection->Connect());
  // Without this, the next Connect would return true at once, since the object is already
  // connected, and the short summary would never be received.
  connection->Disconnect();
  ASSERT_TRUE(connection->Connect());
  EXPECT_EQ(connection->Summary().indexCount, 9);
  EXPECT_EQ(connection->Summary().deviceType, 95000);
  // The first two fields now come from the second login, while these bytes still hold the pattern
  // of the first.
  EXPECT_EQ(0, std::memcmp(connection->Summary().rest, first.rest, sizeof first.rest));
  connection.reset();
  EXPECT_TRUE(peer.Finish());
}

TEST(ServerLoginTest, FailedLoginThenNewSocketLogsIn) {
  ScriptedPeer peer;
  peer.Accept().Answer(StatusWordReply(kCmdLogin, 1)).AwaitClose();
  peer.Accept().Answer(LoginAccepted(MakeSummary(1))).AwaitClose();
  peer.Start();

  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  EXPECT_FALSE(connection->Connect());
  EXPECT_FALSE(connection->IsConnected());
  // The same object is used again: a refused login must leave it able to open a new socket, which
  // the two accepts below confirm.
  EXPECT_TRUE(connection->Connect());
  EXPECT_TRUE(connection->IsConnected());
  connection.reset();
  ASSERT_TRUE(peer.Finish());
  EXPECT_EQ(peer.Accepted(), 2);
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[1].header.command, kCmdLogin);
}

TEST(ServerLoginTest, RefusedPortFails) {
  // Port 0 lets the system pick a free port. It is bound without listening, so it stays reserved
  // while connections to it are refused.
  ScriptedPeer reserved("127.0.0.1", 0, /*listen=*/false);
  ASSERT_TRUE(reserved.Bound());
  auto connection = server::Create("127.0.0.1", reserved.Port(), Credentials{}, TestTimeouts());
  EXPECT_FALSE(connection->Connect());
  EXPECT_FALSE(connection->IsConnected());
}

TEST(ServerLoginTest, RefusesBadCredentialsAndAddressesBeforeConnecting) {
  ScriptedPeer peer;
  const std::string longText(32, 'a');
  // Each row has one fault: a 32-byte name, a 32-byte password, a password with a zero byte, or an
  // address that is not strict dotted decimal. The literal is split after \0 because \061 would be
  // read as one octal escape, the character 1; the length 6 then keeps the bytes behind the zero.
  for (const auto& [address, credentials] :
       std::vector<std::pair<std::string, Credentials>>{{peer.Address(), {longText, "80461"}},
                                                        {peer.Address(), {"admin", longText}},
                                                        {peer.Address(),
                                                         {"admin", std::string("804\0"
                                                                               "61",
                                                                               6)}},
                                                        {"localhost", {}},
                                                        {"127.1", {}},
                                                        {"127.0.0.1 ", {}}}) {
    auto connection = server::Create(address, peer.Port(), credentials, TestTimeouts());
    EXPECT_FALSE(connection->Connect()) << address;
  }
  // The peer's script was never started, so any attempt from the loop would still be waiting here.
  EXPECT_FALSE(peer.HasPendingConnection());
}

// A socket number freed by a failed Connect may be reused by anything; the
// object must not close it again.
TEST(ServerLifecycleTest, DisconnectAndDestructionLeaveForeignDescriptorsAlone) {
  ScriptedPeer reserved("127.0.0.1", 0, /*listen=*/false);
  auto failed = server::Create("127.0.0.1", reserved.Port(), Credentials{}, TestTimeouts());
  // Covers an object that never had a socket, beside one whose socket was closed by the failed
  // Connect.
  auto never = server::Create("127.0.0.1", reserved.Port(), Credentials{}, TestTimeouts());
  ASSERT_FALSE(failed->Connect());

  int pipeEnds[2];
  // POSIX hands out the lowest free descriptor numbers, so the pipe is likely to get the one that
  // Connect gave back.
  ASSERT_EQ(::pipe(pipeEnds), 0);  // likely takes the freed number
  // Each object gets both an explicit Disconnect and a destruction, since either path could close
  // a number the object no longer owns.
  failed->Disconnect();
  never->Disconnect();
  failed.reset();
  never.reset();
  // F_GETFD fails with -1 on a closed descriptor, so both pipe ends must still be open.
  EXPECT_NE(::fcntl(pipeEnds[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(pipeEnds[1], F_GETFD), -1);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(ServerLifecycleTest, DisconnectClosesAndLaterCommandsSendNothing) {
  ScriptedPeer peer;
  peer.Accept().Answer(LoginAccepted(MakeSummary(1))).AwaitClose();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  ASSERT_TRUE(connection->Connect());
  connection->Disconnect();
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_TRUE(peer.Finish());  // saw the close while the object lives
  // Disconnect just closes the socket; no farewell message goes out first.
  EXPECT_EQ(peer.BytesBeforeClose(), 0u);
  connection->Disconnect();  // again: nothing to close
  EXPECT_FALSE(connection->IsConnected());
}

TEST(ServerLifecycleTest, DestructionClosesConnectedSocket) {
  ScriptedPeer peer;
  peer.Accept().Answer(LoginAccepted(MakeSummary(1))).AwaitClose();
  peer.Start();
  auto connection = server::Create(peer.Address(), peer.Port(), Credentials{}, TestTimeouts());
  ASSERT_TRUE(connection->Connect());
  boost::shared_ptr<server> second = connection;  // shared ownership: the last release closes
  // Drops one of two owners, so the connection must stay up; releasing the second runs the
  // destructor, and only then can the peer's AwaitClose complete.
  connection.reset();
  EXPECT_TRUE(second->IsConnected());
  second.reset();
  EXPECT_TRUE(peer.Finish());
}

}  // namespace
}  // namespace brenlow::testing
