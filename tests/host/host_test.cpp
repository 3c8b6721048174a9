// The host probes: the link read from sysfs texts and what it means for
// carrying frames, netmask prefixes, the capture right from the status text,
// and the exclusive file lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/capture_right.h"
#include "platform/host/exclusive_file_lock.h"
#include "platform/host/interface_addresses.h"
#include "platform/host/link_state.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

// One fake sysfs directory and what must be read from it. A file missing from the list is not
// created, so a case also shows what an unreadable value turns into.
struct LinkCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // sysfs file, content
  // Filled in the order operState, adminUp, carrier, speedMbps, present. std::nullopt means the
  // value was absent or not accepted, which is different from false.
  LinkState expected;
  LinkUse use;
};

// adminUp follows the lowest bit of flags: 0x1003 has it, 0x1002 does not. Texts are trimmed and
// must then parse whole, so "1000M" gives no speed, and neither does "-1". The use needs more than
// operstate: "up" with unreadable flags stays kUnknown, "dormant" counts as kNoCarrier in spite of
// carrier 1, and "unknown" with the link switched on and carrier 1 counts as kUp.
const LinkCase kLinkCases[] = {
    {"Up",
     {{"operstate", "up\n"}, {"flags", "0x1003\n"}, {"carrier", "1\n"}, {"speed", "1000\n"}},
     {"up", true, true, 1000, true},
     LinkUse::kUp},
    // What the kernel shows for `ip link set dev down`: carrier and speed refuse to be read.
    {"SwitchedOff",
     {{"operstate", "down\n"}, {"flags", "0x1002\n"}},
     {"down", false, std::nullopt, std::nullopt, true},
     LinkUse::kDown},
    {"NoCable",
     {{"operstate", "down\n"}, {"flags", "0x1003\n"}, {"carrier", "0\n"}, {"speed", "-1\n"}},
     {"down", true, false, std::nullopt, true},
     LinkUse::kNoCarrier},
    // A veth whose peer is down.
    {"PeerDown",
     {{"operstate", "lowerlayerdown\n"}, {"flags", "0x1003\n"}, {"carrier", "0\n"}},
     {"lowerlayerdown", true, false, std::nullopt, true},
     LinkUse::kNoCarrier},
    {"Dormant",
     {{"operstate", "dormant\n"}, {"flags", "0x1003\n"}, {"carrier", "1\n"}},
     {"dormant", true, true, std::nullopt, true},
     LinkUse::kNoCarrier},
    // A driver that keeps no operational state (tun, dummy): the kernel
    // counts it as running.
    {"NoOperationalState",
     {{"operstate", "unknown\n"}, {"flags", "0x10c1\n"}, {"carrier", "1\n"}},
     {"unknown", true, true, std::nullopt, true},
     LinkUse::kUp},
    {"BlanksAround",
     {{"operstate", "  up \r\n"}, {"flags", " 0X1\n"}, {"carrier", "1 \n"}, {"speed", "\t100\n"}},
     {"up", true, true, 100, true},
     LinkUse::kUp},
    {"NothingThere",
     {},
     {"unknown", std::nullopt, std::nullopt, std::nullopt, true},
     LinkUse::kUnknown},
    {"Garbage",
     {{"operstate", "\n"}, {"flags", "zz\n"}, {"carrier", "2\n"}, {"speed", "fast\n"}},
     {"unknown", std::nullopt, std::nullopt, std::nullopt, true},
     LinkUse::kUnknown},
    {"TrailingGarbage",
     {{"operstate", "up\n"}, {"flags", "0x1003x\n"}, {"speed", "1000M\n"}},
     {"up", std::nullopt, std::nullopt, std::nullopt, true},
     LinkUse::kUnknown},
};

// The instantiated tests run under the suite name "Files/LinkStateTest", so the plain TESTs below
// can use the name LinkStateTest without clashing with this fixture.
class LinkStateTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkStateTest, ReadFromSysfs) {
  testing::ScratchDirectory directory;
  for (const auto& [file, content] : GetParam().files) {
    testing::WriteWholeFile(directory.path() / file, content);
  }
  LinkState link = ReadLinkState(directory.path());
  const LinkState& expected = GetParam().expected;
  EXPECT_EQ(link.present, expected.present);
  EXPECT_EQ(link.operState, expected.operState);
  EXPECT_EQ(link.adminUp, expected.adminUp);
  EXPECT_EQ(link.carrier, expected.carrier);
  EXPECT_EQ(link.speedMbps, expected.speedMbps);
  // Judges the link just read, not the expected one, so a case covers reading and judging
  // together.
  EXPECT_EQ(LinkUseOf(link), GetParam().use);
}

// The case name ends the test's name, as in "Files/LinkStateTest.ReadFromSysfs/NoCable".
// GoogleTest therefore needs it to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, LinkStateTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkStateTest, AGoneInterfaceIsDownAndUnseenSysfsUnknown) {
  testing::ScratchDirectory directory;
  // The parent directory exists and has no "eth9" in it, which proves the interface is gone:
  // present is false, and the link counts as down.
  LinkState gone = ReadLinkState(directory.path() / "eth9");
  EXPECT_EQ(gone.present, false);
  EXPECT_EQ(LinkUseOf(gone), LinkUse::kDown);

  // Here the parent is missing as well, so nothing is known about the interface. present stays
  // empty, and the use must be kUnknown and not kDown.
  LinkState unseen = ReadLinkState(directory.path() / "no-sysfs" / "eth9");
  EXPECT_EQ(unseen.present, std::nullopt);
  EXPECT_EQ(LinkUseOf(unseen), LinkUse::kUnknown);
}

// Joined to a directory, a name such as "." would lead to that directory itself, which exists.
// Expecting present to be false shows that such names are turned away and not found by accident.
TEST(LinkStateTest, NamesThatAreNoSinglePathComponentAreNeverLookedUp) {
  for (const char* name : {"", ".", "..", "../lo", "lo/..", "/"}) {
    LinkState link = InterfaceLinkState(name);
    EXPECT_EQ(link.present, false) << name;
    EXPECT_EQ(link.adminUp, std::nullopt) << name;
    EXPECT_EQ(link.operState, "unknown") << name;
  }
}

TEST(InterfaceAddressesTest, PrefixLengthOfMasks) {
  const struct {
    // The first octet is in the high byte, and the leading one bits are counted from there:
    // 0xfffffffc has 30 of them, while 0x7fffffff starts with a zero and gives 0.
    uint32_t mask;
    int prefix;
  } cases[] = {
      {0x00000000, 0},
      {0x80000000, 1},
      {0xff000000, 8},
      {0xffff0000, 16},
      {0xffffff00, 24},
      {0xfffffffc, 30},
      {0xfffffffe, 31},
      {0xffffffff, 32},
      {0xff00ff00, 8},  // not contiguous: up
                        // to the first zero
                        // bit
      {0x7fffffff, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixLength(c.mask), c.prefix) << std::hex << c.mask;
}

TEST(InterfaceAddressesTest, SubnetContainsItsHostsOnly) {
  // The subnet holds the interface's own address, host bits included, so both sides have to be
  // masked: 0x0a53ffff and 0x0a530001 both become 0x0a530000, but 0x0a540001 becomes 0x0a540000.
  Ipv4Subnet subnet{0x0a530001, 0xffff0000};  // 10.83.0.1/16
  EXPECT_TRUE(subnet.Contains(0x0a53ffff));
  EXPECT_FALSE(subnet.Contains(0x0a540001));
  EXPECT_TRUE((Ipv4Subnet{0x0a530001, 0}).Contains(0xc0a80001));  // no mask: everything
}

TEST(InterfaceAddressesTest, NoInterfaceNoAddresses) {
  EXPECT_TRUE(InterfaceIpv4Subnets("").empty());
  EXPECT_TRUE(InterfaceIpv4Subnets("brenlow-none0").empty());
}

TEST(CaptureRightTest, EffectiveSetFromProcStatus) {
  // The neighbouring CapPrm and CapBnd lines hold other values, so a parser that picked the wrong
  // line would not return 0x3000.
  const std::string status =
      "Name:\tbrenlow-cli\nUid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\n"
      "CapPrm:\t000001ffffffffff\nCapEff:\t0000000000003000\nCapBnd:\t000001ffffffffff\n";
  // The key must stand at the very start of a line, and the rest, once trimmed, must be one hex
  // number with or without 0x. Anything else gives no value, not zero.
  const struct {
    std::string text;
    std::optional<uint64_t> effective;
  } cases[] = {
      {status, 0x3000u},
      {"CapEff:\t0000000000002000", 0x2000u},  // last line without its newline
      {"CapEff: 0x2000 \r\n", 0x2000u},
      {"CapPrm:\t0000000000002000\n", std::nullopt},
      {"CapEff:\tnot-hex\n", std::nullopt},
      {"CapEff:\t2000 extra\n", std::nullopt},
      {"CapEff:\t\n", std::nullopt},
      {" CapEff:\t2000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseEffectiveCapabilities(c.text), c.effective) << c.text;
  }
}

TEST(CaptureRightTest, RawCaptureBitOrRootWithoutAReadableSet) {
  const struct {
    // A set that was read decides by its raw capture bit alone, whatever the uid. The uid counts
    // only when the set is std::nullopt. The plain 0 below is a set that was read and is empty, so
    // even uid 0 is refused there.
    std::optional<uint64_t> effective;
    unsigned uid;
    CaptureRight right;
  } cases[] = {
      {uint64_t{1} << kCapNetRaw, 1000, CaptureRight::kCapability},
      {uint64_t{1} << 12, 1000, CaptureRight::kMissing},  // CAP_NET_ADMIN alone
      {0, 0, CaptureRight::kMissing},                     // root in a container without it
      {0x1ffffffffff, 0, CaptureRight::kCapability},
      {std::nullopt, 0, CaptureRight::kRoot},
      {std::nullopt, 65534, CaptureRight::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureRightFrom(c.effective, c.uid), c.right)
        << "effective " << (c.effective ? std::to_string(*c.effective) : "unknown") << " uid "
        << c.uid;
  }
  // The command grants both capabilities, although the raw capture bit alone is enough for
  // kCapability above.
  EXPECT_EQ(SetcapCommand("/usr/bin/brenlow-cli"),
            "setcap cap_net_raw,cap_net_admin+eip /usr/bin/brenlow-cli");
}

TEST(ExclusiveFileLockTest, OneHolderAtATimeAndTheWaitEndsWithAReason) {
  testing::ScratchDirectory directory;
  const std::filesystem::path path = directory.path() / "counter.lock";
  {
    // A wait of zero still makes one attempt. The file does not exist yet, so taking the lock also
    // creates it.
    ExclusiveFileLock first(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(first.locked()) << first.reason();
    EXPECT_EQ(first.reason(), "");

    // A second holder in the same process is kept out, as another process is.
    ExclusiveFileLock second(path, std::chrono::milliseconds(20));
    EXPECT_FALSE(second.locked());
    EXPECT_TRUE(second.timedOut());
    EXPECT_NE(second.reason().find("stayed locked"), std::string::npos) << second.reason();
  }
  // The end of the block destroyed both holders, and that alone has to free the lock, as no unlock
  // call is made.
  ExclusiveFileLock after(path, std::chrono::milliseconds(0));
  EXPECT_TRUE(after.locked()) << after.reason();
}

TEST(ExclusiveFileLockTest, ALockHeldElsewhereIsWaitedFor) {
  testing::ScratchDirectory directory;
  const std::filesystem::path path = directory.path() / "counter.lock";
  // Stands in for another process: a flock lock belongs to the open file description, so a
  // separate open conflicts even within one process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ExclusiveFileLock held(path, std::chrono::milliseconds(0));
  EXPECT_TRUE(held.timedOut());
  ::close(fd);
  // Closing the descriptor dropped its lock. The holder that timed out is still alive here, so
  // this also checks that a failed attempt keeps nothing locked.
  ExclusiveFileLock released(path, std::chrono::milliseconds(0));
  EXPECT_TRUE(released.locked()) << released.reason();
}

TEST(ExclusiveFileLockTest, WhatIsNoPlainLockFileIsRefused) {
  testing::ScratchDirectory directory;
  std::filesystem::create_directory(directory.path() / "folder");
  testing::WriteWholeFile(directory.path() / "target", "");
  // The link's target is a plain file that exists, so the refusal is due to the link itself.
  std::filesystem::create_symlink(directory.path() / "target", directory.path() / "link");
  std::filesystem::create_symlink(directory.path() / "elsewhere", directory.path() / "dangling");
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"folder", "is not a regular file"},
      {"link", "cannot open the lock file"},
      {"dangling", "cannot open the lock file"},
      {"missing/counter.lock", "cannot open the lock file"},
  };
  for (const auto& c : cases) {
    ExclusiveFileLock lock(directory.path() / c.name, std::chrono::milliseconds(0));
    EXPECT_FALSE(lock.locked()) << c.name;
    // A refusal is not a timeout: callers can tell a path that cannot serve as a lock file from a
    // lock that is merely busy.
    EXPECT_FALSE(lock.timedOut()) << c.name;
    EXPECT_NE(lock.reason().find(c.reason), std::string::npos) << c.name << ": " << lock.reason();
  }
  // The planted link created nothing at its target's place.
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "elsewhere"));
}

TEST(ExclusiveFileLockTest, CreatedReadableByEveryoneWhateverTheUmask) {
  testing::ScratchDirectory directory;
  const std::filesystem::path path = directory.path() / "counter.lock";
  // With this mask, a mode of 0644 passed at creation would end as 0600, shutting other users out
  // of the lock file. The mask applies to the whole process, so it is put back before the
  // permissions are compared.
  mode_t old = ::umask(077);
  {
    ExclusiveFileLock lock(path, std::chrono::milliseconds(0));
    // EXPECT and not ASSERT: a fatal failure would return from the test here and leave the changed
    // umask in force for later tests.
    EXPECT_TRUE(lock.locked()) << lock.reason();
  }
  ::umask(old);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

}  // namespace
}  // namespace brenlow
