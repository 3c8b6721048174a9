// Legacy gateway lookups as the receive callback makes them: which replies
// get one, that they run off the capture thread, and how a search ends.
// The devices are scripted control peers on 127.0.0.x:5198.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/control/control_test_util.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow::testing {
namespace {

const std::vector<uint8_t> kPcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Ipv4Subnet kLoopback24{0x7f000001, 0xffffff00};

Bytes ConfigWithGateway(const std::string& text) {
  Bytes body(400, 0);
  std::memcpy(body.data() + 68, text.data(), text.size());
  return body;
}

// A legacy reply frame naming `mac` and `address`, sent from `source` to
// `destination`.
std::vector<uint8_t> LegacyFrame(const std::vector<uint8_t>& destination,
                                 const std::vector<uint8_t>& source, uint8_t macLow,
                                 const std::string& address) {
  std::vector<uint8_t> frame(280, 0);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = 0x83;
  frame[13] = 0x33;
  LegacyDeviceInfo info{};
  WriteText(info.macText, "00:1a:2b:3c:4d:" + std::string(1, "0123456789abcdef"[macLow >> 4]) +
                              std::string(1, "0123456789abcdef"[macLow & 15]));
  WriteText(info.ipAddress, address);
  info.deviceType = 41000;
  std::memcpy(frame.data() + 28, &info, sizeof info);
  return frame;
}

std::vector<uint8_t> DeviceMac(uint8_t low) {
  return {0x00, 0x1a, 0x2b, 0x3c, 0x4d, low};
}

// A reply sent as a real legacy device sends it: to the searching adapter,
// from the MAC it names.
std::vector<uint8_t> GoodReply(uint8_t low, const std::string& address) {
  return LegacyFrame(kPcMac, DeviceMac(low), low, address);
}

std::vector<uint8_t> CurrentReply(uint8_t low) {
  std::vector<uint8_t> frame(34 + 476, 0);
  std::copy(kPcMac.begin(), kPcMac.end(), frame.begin());
  std::vector<uint8_t> mac = DeviceMac(low);
  std::copy(mac.begin(), mac.end(), frame.begin() + 6);
  frame[12] = 0x83;
  frame[13] = 0x33;
  std::memcpy(frame.data() + 14, "VELMOR", 6);
  frame[22] = 476 & 0xff;
  frame[23] = 476 >> 8;
  frame[26] = 1;
  DeviceEntry entry{};
  std::memcpy(entry.macAddress, mac.data(), 6);
  WriteText(entry.deviceName, "current");
  std::memcpy(frame.data() + 34, &entry, sizeof entry);
  return frame;
}

// The user name of a login request (its first field, NUL-terminated).
std::string UserNameOf(const PeerMessage& login) {
  LoginRequest request{};
  std::memcpy(&request, login.body.data(), std::min(login.body.size(), sizeof request));
  return ReadText(request.userName);
}

std::unique_ptr<ScriptedPeer> Device(bool listen = true) {
  auto peer = ScriptedPeer::OnFreeLoopbackAddress(5198, listen);
  EXPECT_TRUE(peer && peer->Bound());
  return peer;
}

struct Handed {
  DeviceEntry entry;
  ReplyKind kind;
  std::string note;
};

class LegacyLookups : public ::testing::Test {
 protected:
  LegacyLookups() : library({MakePcAdapter()}) {
    library.ListAdapters(adapters);
    discovery = std::make_unique<Discovery>(
        library, adapters, messenger, [this](const DeviceEntry& e, const ReplyDetails& details) {
          std::lock_guard lock(mutex);
          handed.push_back({e, details.kind, std::string(details.gatewayNote)});
          changed.notify_all();
        });
  }

  static AdapterInfo MakePcAdapter() {
    AdapterInfo adapter = RecordingPacketLibrary::MakeAdapter(kPcMac, "eth-a");
    SetAdapterSubnets(adapter, {kLoopback24});
    return adapter;
  }

  void Enable(size_t workers = kLegacyLookupWorkers, size_t perSearch = kLegacyLookupsPerSearch) {
    LegacyLookupConfig config;
    config.credentials = [this] {
      ++credentialReads;
      return Credentials{"user" + std::to_string(credentialReads), "80461"};
    };
    config.enabled = [this] { return lookupsOn; };
    config.timeouts = TestTimeouts();
    config.workers = workers;
    config.perSearch = perSearch;
    discovery->EnableLegacyLookups(std::move(config));
  }

  void Feed(const std::vector<uint8_t>& frame) { discovery->OnFrame(frame.data(), frame.size()); }

  bool WaitForHanded(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return handed.size() >= count; });
  }

  std::vector<Handed> Handed_() {
    std::lock_guard lock(mutex);
    return handed;
  }

  RecordingPacketLibrary library;
  AdapterTable adapters{};
  RecordingMessenger messenger;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handed> handed;
  int credentialReads = 0;
  bool lookupsOn = true;
  std::unique_ptr<Discovery> discovery;
};

TEST_F(LegacyLookups, AQualifyingReplyIsLookedUpAndHandedOnWithItsGateway) {
  auto device = Device();
  device->Accept()
      .Answer(LoginAccepted(MakeSummary(1)))
      .Answer(ControlMessage(kCmdGetNetworkConfig, ConfigWithGateway("127.0.0.254")))
      .AwaitClose();
  device->Start();
  Enable();
  ASSERT_TRUE(discovery->OpenCapture(0));
  discovery->SendLegacyProbe();
  Feed(GoodReply(1, device->Address()));
  ASSERT_TRUE(WaitForHanded(1));
  std::vector<Handed> got = Handed_();
  EXPECT_EQ(got[0].kind, ReplyKind::kLegacy);
  EXPECT_EQ(ReadText(got[0].entry.netParams.gateway), "127.0.0.254");
  EXPECT_EQ(got[0].note, "");
  ASSERT_TRUE(device->Finish());
  // The login read at the search's start went out.
  ASSERT_FALSE(device->Requests().empty());
  EXPECT_EQ(UserNameOf(device->Requests()[0]), "user1");
}

// Legacy devices that answer by broadcast, from the MAC they name, get
// their gateway as those that answer the adapter do.
TEST_F(LegacyLookups, ABroadcastReplyFromTheNamedMacIsLookedUpToo) {
  auto device = Device();
  device->Accept()
      .Answer(LoginAccepted(MakeSummary(1)))
      .Answer(ControlMessage(kCmdGetNetworkConfig, ConfigWithGateway("127.0.0.253")))
      .AwaitClose();
  device->Start();
  Enable();
  ASSERT_TRUE(discovery->OpenCapture(0));
  discovery->SendLegacyProbe();
  std::vector<uint8_t> frame = GoodReply(1, device->Address());
  std::fill(frame.begin(), frame.begin() + 6, 0xff);
  Feed(frame);
  ASSERT_TRUE(WaitForHanded(1));
  std::vector<Handed> got = Handed_();
  EXPECT_EQ(ReadText(got[0].entry.netParams.gateway), "127.0.0.253");
  EXPECT_EQ(got[0].note, "");
  ASSERT_TRUE(device->Finish());
}

// Replies that must not make the station log in anywhere: each is listed
// at once with an empty gateway, and no connection reaches the device.
struct RefusedCase {
  const char* name;
  enum Setup {
    kOtherStation,
    kForeignSource,
    kBroadcastForeignSource,
    kNoSearch,
    kCurrentOnlySearch,
    kLookupsOff,
    kOffLink
  } setup;
  const char* note;  // a part of the reason given
};

class RefusedLookup : public LegacyLookups, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLookup, ListsAtOnceWithoutConnecting) {
  const RefusedCase& c = GetParam();
  auto device = Device();
  Enable();
  ASSERT_TRUE(discovery->OpenCapture(0));
  if (c.setup == RefusedCase::kLookupsOff) lookupsOn = false;
  if (c.setup == RefusedCase::kCurrentOnlySearch) discovery->SendSearchProbe();
  if (c.setup != RefusedCase::kNoSearch && c.setup != RefusedCase::kCurrentOnlySearch) {
    discovery->SendCombinedSearch();
  }
  std::string address = c.setup == RefusedCase::kOffLink ? "127.0.1.9" : device->Address();
  std::vector<uint8_t> frame = GoodReply(7, address);
  if (c.setup == RefusedCase::kOtherStation) frame[5] ^= 0x40;  // another station's MAC
  if (c.setup == RefusedCase::kBroadcastForeignSource)
    std::fill(frame.begin(), frame.begin() + 6, 0xff);
  if (c.setup == RefusedCase::kForeignSource || c.setup == RefusedCase::kBroadcastForeignSource)
    frame[11] = 0x99;  // not the MAC the reply names
  Feed(frame);
  std::vector<Handed> got = Handed_();  // handed on within OnFrame
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, ReplyKind::kLegacy);
  EXPECT_EQ(ReadText(got[0].entry.netParams.gateway), "");
  EXPECT_NE(got[0].note.find(c.note), std::string::npos) << got[0].note;
  if (std::string(c.note).empty()) {
    EXPECT_EQ(got[0].note, "");
  }
  discovery->CloseCapture(Discovery::PendingLookups::kFinish);
  EXPECT_FALSE(device->HasPendingConnection());
  EXPECT_EQ(device->Accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefusedLookup,
    ::testing::Values(
        RefusedCase{"SentToAnotherStation", RefusedCase::kOtherStation, "another station"},
        RefusedCase{"SourceIsNotTheNamedMac", RefusedCase::kForeignSource, "Ethernet source"},
        RefusedCase{"BroadcastFromAnotherSource", RefusedCase::kBroadcastForeignSource,
                    "Ethernet source"},
        RefusedCase{"NoSearchOfOurs", RefusedCase::kNoSearch, "no legacy search"},
        RefusedCase{"CurrentProtocolSearchOnly", RefusedCase::kCurrentOnlySearch,
                    "no legacy search"},
        RefusedCase{"LookupsTurnedOff", RefusedCase::kLookupsOff, ""},
        RefusedCase{"AddressOffTheAdaptersSubnets", RefusedCase::kOffLink, "subnets"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyLookups, OneLookupPerAddressAndABoundedNumberPerSearch) {
  auto shared = Device(/*listen=*/false);  // refused at once
  auto other = Device(false);
  auto third = Device(false);
  Enable(kLegacyLookupWorkers, /*perSearch=*/2);
  ASSERT_TRUE(discovery->OpenCapture(0));
  discovery->SendLegacyProbe();
  Feed(GoodReply(1, shared->Address()));
  Feed(GoodReply(2, shared->Address()));  // another MAC naming the same address
  Feed(GoodReply(3, other->Address()));
  Feed(GoodReply(4, third->Address()));  // beyond the limit of two
  discovery->CloseCapture(Discovery::PendingLookups::kFinish);
  std::vector<Handed> got = Handed_();
  ASSERT_EQ(got.size(), 4u);  // every reply listed
  std::map<uint8_t, std::string> notes;
  for (const Handed& h : got) notes[h.entry.macAddress[5]] = h.note;
  EXPECT_NE(notes[1].find("no login"), std::string::npos) << notes[1];
  EXPECT_NE(notes[2].find("same address"), std::string::npos) << notes[2];
  EXPECT_NE(notes[3].find("no login"), std::string::npos) << notes[3];
  EXPECT_NE(notes[4].find("limit of 2"), std::string::npos) << notes[4];
}

// Devices that accept the connection and never answer hold their lookups
// for the login's reply wait; the capture thread goes on meanwhile.
TEST_F(LegacyLookups, SlowLookupsDoNotHoldBackOtherRepliesAndNoneIsLost) {
  std::vector<std::unique_ptr<ScriptedPeer>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(Device());  // listens, never accepts or answers
  Enable();
  ASSERT_TRUE(discovery->OpenCapture(0));
  discovery->SendCombinedSearch();
  for (uint8_t i = 0; i < 3; ++i) Feed(GoodReply(0x10 + i, silent[i]->Address()));
  Feed(CurrentReply(0x20));
  // The current reply was handed on inside OnFrame, before any lookup ended
  // (each waits at least the 1 s login reply wait).
  std::vector<Handed> got = Handed_();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, ReplyKind::kCurrent);
  // A repeat of a pending legacy reply, and a current reply from its MAC,
  // lose to it: the first reply wins.
  Feed(GoodReply(0x10, silent[0]->Address()));
  Feed(CurrentReply(0x11));
  EXPECT_EQ(Handed_().size(), 1u);

  discovery->CloseCapture(Discovery::PendingLookups::kFinish);
  got = Handed_();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(got[i].kind, ReplyKind::kLegacy);
    EXPECT_NE(got[i].note.find("no login"), std::string::npos) << "note: " << got[i].note;
  }
  for (auto& peer : silent) EXPECT_TRUE(peer->HasPendingConnection());
}

TEST_F(LegacyLookups, FinishingListsQueuedRepliesAtOnceWithTheirReason) {
  auto slow = Device();
  auto queued = Device();
  Enable(/*workers=*/1);
  ASSERT_TRUE(discovery->OpenCapture(0));
  discovery->SendLegacyProbe();
  Feed(GoodReply(1, slow->Address()));
  Feed(GoodReply(2, queued->Address()));  // waits for the one worker
  discovery->CloseCapture(Discovery::PendingLookups::kFinish);
  std::vector<Handed> got = Handed_();
  ASSERT_EQ(got.size(), 2u);
  std::map<uint8_t, std::string> notes;
  for (const Handed& h : got) notes[h.entry.macAddress[5]] = h.note;
  EXPECT_NE(notes[1].find("no login"), std::string::npos) << notes[1];
  EXPECT_NE(notes[2].find("search ended before its lookup started"), std::string::npos) << notes[2];
  EXPECT_FALSE(queued->HasPendingConnection());
}

TEST_F(LegacyLookups, DroppingEndsEveryDeliveryOfTheSearch) {
  auto slow = Device();
  Enable();
  ASSERT_TRUE(discovery->OpenCapture(0));
  discovery->SendLegacyProbe();
  Feed(GoodReply(1, slow->Address()));
  discovery->EndSearch();  // as the window does before it empties its list
  // Well past the lookup's login wait: its result was discarded.
  std::this_thread::sleep_for(TestTimeouts().reply + std::chrono::milliseconds(500));
  EXPECT_TRUE(Handed_().empty());
  // Replies of no search are listed at once, without a lookup.
  Feed(GoodReply(2, slow->Address()));
  ASSERT_EQ(Handed_().size(), 1u);
  discovery->CloseCapture();
}

TEST_F(LegacyLookups, TheLoginIsReadAtEverySearch) {
  std::vector<std::unique_ptr<ScriptedPeer>> devices;
  Enable();
  ASSERT_TRUE(discovery->OpenCapture(0));
  for (uint8_t search = 1; search <= 2; ++search) {
    auto device = Device();
    device->Accept().Answer(StatusWordReply(kCmdLogin, 1)).AwaitClose();
    device->Start();
    discovery->SendLegacyProbe();
    Feed(GoodReply(search, device->Address()));
    discovery->CloseCapture(Discovery::PendingLookups::kFinish);
    ASSERT_TRUE(device->Finish());
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(UserNameOf(device->Requests()[0]), "user" + std::to_string(search));
    ASSERT_TRUE(discovery->OpenCapture(0));
  }
  EXPECT_EQ(credentialReads, 2);
}

// The on-link rule uses the adapter's addresses as they are when a search
// starts, not as they were when the adapters were listed.
TEST(LegacyLookupSubnets, AnAdapterAddressedAfterListingGetsLookups) {
  VirtualSegment segment;
  MacAddress pcMac;
  std::copy(kPcMac.begin(), kPcMac.end(), pcMac.begin());
  VirtualPortId port = segment.AddPort({pcMac, "vnet0", "", {}});  // no address yet
  VirtualPacketLibrary library(segment, {port});
  AdapterTable adapters{};
  library.ListAdapters(adapters);
  RecordingMessenger messenger;
  std::mutex mutex;
  std::vector<std::string> notes;
  Discovery discovery(library, adapters, messenger,
                      [&](const DeviceEntry&, const ReplyDetails& details) {
                        std::lock_guard lock(mutex);
                        notes.emplace_back(details.gatewayNote);
                      });
  LegacyLookupConfig config;
  config.timeouts = TestTimeouts();
  discovery.EnableLegacyLookups(std::move(config));
  auto device = Device(/*listen=*/false);
  ASSERT_TRUE(discovery.OpenCapture(0));

  discovery.SendLegacyProbe();
  std::vector<uint8_t> reply = GoodReply(1, device->Address());
  discovery.OnFrame(reply.data(), reply.size());
  segment.SetPortSubnets(port, {kLoopback24});
  discovery.SendLegacyProbe();
  reply = GoodReply(2, device->Address());
  discovery.OnFrame(reply.data(), reply.size());
  discovery.CloseCapture(Discovery::PendingLookups::kFinish);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("subnets"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("no login"), std::string::npos) << notes[1];  // looked up: refused
  EXPECT_EQ(AdapterSubnets(adapters.adapters[0]).size(), 0u);           // the table kept its copy
}

}  // namespace
}  // namespace brenlow::testing
