// CDlgChangeIP: the unchanged test and the legacy change-IP frame, byte for byte.
#include <gtest/gtest.h>

#include "dialogs/dlg_change_ip.h"
#include "tests/dialogs/dialog_fixture.h"

namespace brenlow::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

LegacyDeviceInfo Summary(const char* ip, const char* mask) {
  LegacyDeviceInfo info;
  std::memset(&info, 0x5c, sizeof info);  // stray bytes must not reach the frame
  WriteText(info.macText, "00:1a:2b:3c:4d:5e");
  WriteText(info.ipAddress, ip);
  WriteText(info.subnetMask, mask);
  info.controlPort = 5198;
  return info;
}

// The expected 1024-byte frame, written at literal offsets.
Bytes Frame(const std::string& mac, const std::string& ip, const std::string& mask) {
  Bytes f(1024, 0);
  std::fill(f.begin(), f.begin() + 6, 0xff);
  std::copy(kAdapterMac.begin(), kAdapterMac.end(), f.begin() + 6);
  f[12] = 0x83;
  f[13] = 0x33;
  f[28] = 1;
  std::copy(mac.begin(), mac.end(), f.begin() + 32);
  std::copy(ip.begin(), ip.end(), f.begin() + 64);
  std::copy(mask.begin(), mask.end(), f.begin() + 96);
  return f;
}

class ChangeIpDialogTest : public DialogFixture {
 protected:
  void Submit(CDlgChangeIP& dialog) {
    Find<QPushButton>(&dialog, CDlgChangeIP::IDC_SUBMIT)->click();
  }
};

TEST_F(ChangeIpDialogTest, ShowsTheSummaryAndRefusesAnUnchangedSubmit) {
  CDlgChangeIP dialog(Summary("192.168.1.10", "255.255.255.0"), discovery, messenger);
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("修改IP"));
  EXPECT_EQ(Shown(&dialog, 1004), QStringLiteral("192.168.1.10"));
  EXPECT_EQ(Shown(&dialog, 1005), QStringLiteral("255.255.255.0"));
  EXPECT_EQ(Find<QLineEdit>(&dialog, 1006)->text(), QStringLiteral("00:1a:2b:3c:4d:5e"));
  // Display only and disabled, as the template has it: it never takes the focus.
  EXPECT_FALSE(Find<QLineEdit>(&dialog, 1006)->isEnabled());
  Submit(dialog);
  EXPECT_TRUE(library.sent.empty());
  EXPECT_EQ(messenger.Texts(), Strings{"请修改后再提交!"});
}

TEST_F(ChangeIpDialogTest, AChangedMaskIsBroadcastWithTheUnchangedAddressThenRefusedAgain) {
  CDlgChangeIP dialog(Summary("192.168.1.10", "255.255.255.0"), discovery, messenger);
  Type(&dialog, 1005, "255.255.0.");  // blank field reads 0
  Submit(dialog);
  ASSERT_EQ(library.sent.size(), 1u);
  EXPECT_EQ(library.sent[0].bytes, Frame("00:1a:2b:3c:4d:5e", "192.168.1.10", "255.255.0.0"));
  EXPECT_EQ(ReadText(dialog.Summary().subnetMask), "255.255.0.0");
  Submit(dialog);  // the same values again
  EXPECT_EQ(library.sent.size(), 1u);
  EXPECT_EQ(messenger.Texts(), (Strings{"提交成功!", "请修改后再提交!"}));
  EXPECT_EQ(discovery.PeekSequence(), 0u);  // no sequence number is used
}

// A refused submit is not reported; a sent one is, with the summary that
// went out, once the frame is sent and before its message shows.
TEST_F(ChangeIpDialogTest, OnlyASentSubmitIsReportedBeforeItsMessage) {
  CDlgChangeIP dialog(Summary("192.168.1.10", "255.255.255.0"), discovery, messenger);
  Strings reports;
  QObject::connect(&dialog, &CDlgChangeIP::Submitted, [&](const LegacyDeviceInfo& sent) {
    reports.push_back(ReadText(sent.ipAddress) + "/" + ReadText(sent.subnetMask) + " after " +
                      std::to_string(library.sent.size()) + " frame(s), " +
                      std::to_string(messenger.Texts().size()) + " message(s)");
  });
  Submit(dialog);  // unchanged: refused
  EXPECT_TRUE(reports.empty());
  Type(&dialog, 1004, "192.168.1.20");
  Submit(dialog);
  EXPECT_EQ(reports, Strings{"192.168.1.20/255.255.255.0 after 1 frame(s), 1 message(s)"});
  EXPECT_EQ(messenger.Texts(), (Strings{"请修改后再提交!", "提交成功!"}));
}

TEST_F(ChangeIpDialogTest, StoredTextsThatDifferFromTheControlsGoOutAtOnce) {
  struct Case {
    const char* storedIp;
    const char* sentIp;
  };
  const Case cases[] = {{"192.168.001.010", "192.168.1.10"}, {"not an address", "0.0.0.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedIp);
    library.sent.clear();
    messenger.Clear();
    CDlgChangeIP dialog(Summary(c.storedIp, "255.255.255.0"), discovery, messenger);
    Submit(dialog);
    ASSERT_EQ(library.sent.size(), 1u);
    EXPECT_EQ(library.sent[0].bytes, Frame("00:1a:2b:3c:4d:5e", c.sentIp, "255.255.255.0"));
    EXPECT_EQ(messenger.Texts(), Strings{"提交成功!"});
  }
}

}  // namespace
}  // namespace brenlow::testing
