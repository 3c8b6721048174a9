// The legacy gateway lookup against scripted devices on 127.0.0.x:5198.
#include "discovery/legacy_gateway.h"

#include <cstring>

#include "platform/text/fixed_text.h"
#include "tests/control/control_test_util.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow::testing {
namespace {

// Runs the gateway lookup against scripted devices and checks that the entry receives gateway text
// only after an accepted login and an accepted configuration read. The subnets passed in decide
// whether an address is contacted at all, so the loopback network must be listed for the scripted
// device to be reached. The last test checks that address rule by itself, without a socket.
const Ipv4Subnet kLoopback24{0x7f000001, 0xffffff00};  // 127.0.0.1/24

LegacyDeviceInfo InfoFor(const std::string& address) {
  LegacyDeviceInfo info{};
  WriteText(info.ipAddress, address);
  info.controlPort = 1;  // never used: the lookup always goes to 5198
  return info;
}

std::string Gateway(const DeviceEntry& entry) {
  return ReadText(entry.netParams.gateway);
}

// Places the text at offset 68 of a zeroed body. The copy is cut to what fits, 332 bytes for the
// usual 400, and size must be at least 68 because the unsigned subtraction would otherwise wrap.
Bytes ConfigWithGateway(const std::string& text, size_t size = 400) {
  Bytes body(size, 0);
  std::memcpy(body.data() + 68, text.data(), std::min(text.size(), size - 68));
  return body;
}

// A device on a free 127.0.0.x address, port 5198.
std::unique_ptr<ScriptedPeer> Device() {
  auto peer = ScriptedPeer::OnFreeLoopbackAddress(5198);
  EXPECT_TRUE(peer && peer->Bound());
  return peer;
}

struct ReadCase {
  const char* name;
  Bytes reply;
  std::string gateway;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase; failures then show the case name instead of raw bytes.
void PrintTo(const ReadCase& row, std::ostream* os) {
  *os << row.name;
}

class LegacyGatewayReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LegacyGatewayReadTest, FillsGatewayFromReadReply) {
  auto device = Device();
  ASSERT_TRUE(device->Bound());
  device->Accept().Answer(LoginAccepted(MakeSummary(1))).Answer(GetParam().reply).AwaitClose();
  device->Start();

  DeviceEntry entry{};
  LookUpLegacyGateway(entry, InfoFor(device->Address()), {kLoopback24}, Credentials{},
                      TestTimeouts());
  EXPECT_EQ(Gateway(entry), GetParam().gateway);
  // Login, one GetNetworkConfig without a body, then the connection closed
  // (Disconnect) whatever the read gave.
  ASSERT_TRUE(device->Finish());
  // Exactly two requests also rules out a retry after a refused or oversized reply.
  ASSERT_EQ(device->Requests().size(), 2u);
  EXPECT_EQ(device->Requests()[1].header.command, kCmdGetNetworkConfig);
  EXPECT_EQ(device->Requests()[1].header.bodyLength, 0u);
  EXPECT_EQ(device->BytesBeforeClose(), 0u);
}

// The short reply ends just where the gateway would begin, and its filling of sevens would show up
// in the result if the lookup read it. Forty nines are cut to 31. The refused read carries a good
// address but header status 1, and the oversized one has 401 bytes, one more than the accepted
// bodies, so in both a readable gateway must still be ignored.
INSTANTIATE_TEST_SUITE_P(
    Replies, LegacyGatewayReadTest,
    ::testing::Values(
        ReadCase{"GatewayAtOffset68",
                 ControlMessage(kCmdGetNetworkConfig, ConfigWithGateway("192.168.1.1")),
                 "192.168.1.1"},
        ReadCase{"ShortReplyOf68Bytes", ControlMessage(kCmdGetNetworkConfig, Bytes(68, '7')), ""},
        ReadCase{"LongTextCutTo31",
                 ControlMessage(kCmdGetNetworkConfig, ConfigWithGateway(std::string(40, '9'))),
                 std::string(31, '9')},
        ReadCase{"RefusedRead",
                 ControlMessage(kCmdGetNetworkConfig, ConfigWithGateway("192.168.1.1"), 1), ""},
        ReadCase{"OversizedRead",
                 ControlMessage(kCmdGetNetworkConfig, ConfigWithGateway("10.0.0.1", 401)), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyGatewayTest, RefusedPortLeavesGatewayEmpty) {
  // Bound but not listening: the port stays taken, so no other process can answer on it, while a
  // connection attempt is refused.
  auto reserved = ScriptedPeer::OnFreeLoopbackAddress(5198, /*listen=*/false);
  ASSERT_TRUE(reserved && reserved->Bound());
  DeviceEntry entry{};
  WriteText(entry.netParams.gateway, "");
  LookUpLegacyGateway(entry, InfoFor(reserved->Address()), {kLoopback24}, Credentials{},
                      TestTimeouts());
  EXPECT_EQ(Gateway(entry), "");
}

TEST(LegacyGatewayTest, RefusedLoginSkipsReadAndClosesConnection) {
  auto device = Device();
  ASSERT_TRUE(device->Bound());
  // Status word 1 refuses the login. The script has no answer for a second request, and the count
  // below shows that none was sent.
  device->Accept().Answer(StatusWordReply(kCmdLogin, 1)).AwaitClose();
  device->Start();
  DeviceEntry entry{};
  LookUpLegacyGateway(entry, InfoFor(device->Address()), {kLoopback24}, Credentials{},
                      TestTimeouts());
  EXPECT_EQ(Gateway(entry), "");
  ASSERT_TRUE(device->Finish());
  EXPECT_EQ(device->Requests().size(), 1u);
  EXPECT_EQ(device->BytesBeforeClose(), 0u);
}

// The address of a legacy reply is not trusted: a device outside the
// adapter's own subnets gets no connection, so no password goes to it.
TEST(LegacyGatewayTest, OffLinkAddressGetsNoConnectionAttempt) {
  // The script is never started, so a connection attempt would stay pending and be seen by the
  // final check.
  auto device = Device();
  ASSERT_TRUE(device->Bound());
  DeviceEntry entry{};
  LookUpLegacyGateway(entry, InfoFor(device->Address()), {{0x0a530001, 0xffff0000}}, Credentials{},
                      TestTimeouts());
  LookUpLegacyGateway(entry, InfoFor(device->Address()), {}, Credentials{}, TestTimeouts());
  EXPECT_EQ(Gateway(entry), "");
  EXPECT_FALSE(device->HasPendingConnection());
}

TEST(LegacyGatewayTest, OnLinkAddressCheck) {
  const std::vector<Ipv4Subnet> subnets = {kLoopback24, {0x7f000209, 0xffffffff}};
  struct Row {
    const char* address;
    bool onLink;
  } rows[] = {
      {"127.0.0.5", true},    {"127.0.0.254", true},  {"127.0.2.9", true},  // a /32 of its own
      {"127.0.0.0", false},   {"127.0.0.255", false}, {"127.0.1.5", false},  {"127.0.0.05", false},
      {" 127.0.0.5", false},  {"127.0.0.5 ", false},  {"127.0.0", false},    {"127.0.0.5.1", false},
      {"127.0.0.256", false}, {"127.1", false},       {"0x7f.0.0.5", false}, {"", false},
      {"localhost", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsOnLinkAddress(row.address, subnets), row.onLink) << row.address;
  }
  EXPECT_FALSE(IsOnLinkAddress("127.0.0.5", {}));
}

}  // namespace
}  // namespace brenlow::testing
