#include <gtest/gtest.h>

#include <string>

#include "provisioning/mac_allocator.h"
#include "tests/provisioning/peer_session.h"

namespace brenlow {
namespace {

using testing::Bytes;
using testing::PeerSession;
using testing::StatusWordReply;

constexpr int32_t kNotSent = 99;

// 64-byte MAC request: the text at offset 0, every other byte zero.
Bytes MacRequestBytes(const std::string& wireText) {
  Bytes bytes(64, 0);
  std::copy(wireText.begin(), wireText.end(), bytes.begin());
  return bytes;
}

TEST(SubmitMacTest, SendsTheTextAsItIsAndReportsTheDevicesAnswer) {
  struct Case {
    std::string text;
    int32_t statusWord;  // the device's answer, or kNotSent
    std::string_view message;
    std::string wireText;  // as it goes into the request
  } cases[] = {
      {"0A:5C:E1:00:00:29", 0, "设置成功", "0A:5C:E1:00:00:29"},
      {"0a:5c:e1:12:34:56", 1, "初始化mac失败", "0a:5c:e1:12:34:56"},
      {"", 0, "设置成功", ""},  // not checked for form
      {std::string(31, '7'), 0, "设置成功", std::string(31, '7')},
      {"网卡", 0, "设置成功", "\xCD\xF8\xBF\xA8"},            // GBK on the wire
      {std::string(32, '7'), kNotSent, "初始化mac失败", ""},  // no room for its NUL
      {"\xF0\x9F\x98\x80", kNotSent, "初始化mac失败", ""},    // no GBK form
  };
  std::vector<Bytes> replies;
  for (const Case& c : cases) {
    if (c.statusWord != kNotSent) replies.push_back(StatusWordReply(kCmdSetMac, c.statusWord));
  }
  PeerSession session(replies);
  ASSERT_TRUE(session.connected());
  for (const Case& c : cases) {
    EXPECT_EQ(SubmitMac(session.connection(), c.text), c.message) << c.text;
  }
  std::vector<testing::PeerMessage> requests = session.Finish();
  ASSERT_EQ(requests.size(), replies.size());
  size_t next = 0;
  for (const Case& c : cases) {
    if (c.statusWord == kNotSent) continue;
    EXPECT_EQ(requests[next].header.command, kCmdSetMac);
    EXPECT_EQ(requests[next].body, MacRequestBytes(c.wireText)) << c.text;
    ++next;
  }
}

TEST(SubmitMacTest, NotConnectedFails) {
  EXPECT_EQ(SubmitMac(*testing::NotConnected(), "0A:5C:E1:00:00:00"), "初始化mac失败");
}

}  // namespace
}  // namespace brenlow
