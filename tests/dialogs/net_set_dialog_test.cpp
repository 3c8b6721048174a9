// CDlgNetSet: what it shows and the set-network frames it sends, byte for byte.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "dialogs/dlg_net_set.h"
#include "tests/dialogs/dialog_fixture.h"

namespace brenlow::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A record whose every byte is distinct enough to catch a shifted field:
// each text field is first filled with a pattern, so the bytes after the
// NUL are visible in the frame.
DeviceEntry Golden() {
  DeviceEntry e;
  for (size_t i = 0; i < sizeof e; ++i)
    reinterpret_cast<uint8_t*>(&e)[i] = static_cast<uint8_t>(0x80 + i % 61);
  const uint8_t mac[6] = {0x12, 0xab, 0x34, 0xcd, 0x56, 0xef};
  std::memcpy(e.macAddress, mac, 6);
  OverwriteText(e.netParams.ipAddress, "192.168.100.100");
  OverwriteText(e.netParams.subnetMask, "255.255.255.0");
  OverwriteText(e.netParams.dnsServer, "8.8.8.8");
  OverwriteText(e.netParams.gateway, "192.168.1.1");
  return e;
}

Bytes FieldBytes(const char (&field)[32]) {
  return Bytes(field, field + 32);
}

class NetSetDialogTest : public DialogFixture {
 protected:
  void Submit(CDlgNetSet& dialog) { Find<QPushButton>(&dialog, CDlgNetSet::IDC_SUBMIT)->click(); }

  // Checks the framing of sent frame `i` and returns its NetParams block.
  NetParams SentParams(size_t i, uint32_t sequence) {
    const Bytes& f = library.sent.at(i).bytes;
    EXPECT_EQ(f.size(), 14u + 188u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6),
              (Bytes{0x12, 0xab, 0x34, 0xcd, 0x56, 0xef}));  // the device, not broadcast
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), kAdapterMac);
    const Bytes header = {0x83, 0x33, 'V', 'E', 'L', 'M', 'O', 'R', 1, 0, 168, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 30), header);
    EXPECT_EQ(Bytes(f.begin() + 30, f.begin() + 34),
              (Bytes{uint8_t(sequence), uint8_t(sequence >> 8), uint8_t(sequence >> 16),
                     uint8_t(sequence >> 24)}));
    NetParams params;
    std::memcpy(&params, f.data() + 34, sizeof params);
    return params;
  }
};

TEST_F(NetSetDialogTest, ShowsEachAddressInItsControlAndTheMacWithDashes) {
  CDlgNetSet dialog(Golden(), discovery, messenger);
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("网络设置"));
  EXPECT_EQ(Shown(&dialog, 1004), QStringLiteral("192.168.100.100"));
  EXPECT_EQ(Shown(&dialog, 1005), QStringLiteral("255.255.255.0"));
  EXPECT_EQ(Shown(&dialog, 1007), QStringLiteral("192.168.1.1"));  // gateway, beside "网关"
  EXPECT_EQ(Shown(&dialog, 1006), QStringLiteral("8.8.8.8"));      // DNS
  EXPECT_EQ(Find<QLineEdit>(&dialog, 1032)->text(), QStringLiteral("12-ab-34-cd-56-ef"));
  // Display only and disabled, as the template has it: it never takes the focus.
  EXPECT_FALSE(Find<QLineEdit>(&dialog, 1032)->isEnabled());
}

TEST_F(NetSetDialogTest, StoredTextsThatDoNotParseShowAsZerosAndAreSentAsZeros) {
  DeviceEntry e = Golden();
  OverwriteText(e.netParams.ipAddress, "1.2.3.4.5");
  OverwriteText(e.netParams.subnetMask, "1.2.3.300");
  OverwriteText(e.netParams.dnsServer, "10.0.0");
  CDlgNetSet dialog(e, discovery, messenger);
  EXPECT_EQ(Shown(&dialog, 1004), QStringLiteral("1.2.3.4"));
  EXPECT_EQ(Shown(&dialog, 1005), QStringLiteral("1.2.3.44"));
  EXPECT_EQ(Shown(&dialog, 1006), QStringLiteral("0.0.0.0"));
  Submit(dialog);
  NetParams sent = SentParams(0, 0);
  EXPECT_EQ(FieldBytes(sent.ipAddress), Field("1.2.3.4", FieldBytes(e.netParams.ipAddress), 32));
  EXPECT_EQ(FieldBytes(sent.subnetMask), Field("1.2.3.44", FieldBytes(e.netParams.subnetMask), 32));
  EXPECT_EQ(FieldBytes(sent.dnsServer), Field("0.0.0.0", FieldBytes(e.netParams.dnsServer), 32));
}

TEST_F(NetSetDialogTest, SubmitWritesEachFieldOverItsStartAndKeepsEverythingElse) {
  const DeviceEntry original = Golden();
  CDlgNetSet dialog(original, discovery, messenger);
  Type(&dialog, 1004, "10.0.0.1");
  Type(&dialog, 1005, "255.255.0.");  // blank last field: sent as 0
  Type(&dialog, 1007, "10.0.0.254");
  Submit(dialog);

  ASSERT_EQ(library.sent.size(), 1u);
  NetParams sent = SentParams(0, 0);
  const NetParams& old = original.netParams;
  // 10.0.0.1, its NUL, then the old bytes: "00.100", NUL, pattern.
  EXPECT_EQ(FieldBytes(sent.ipAddress), Field("10.0.0.1", FieldBytes(old.ipAddress), 32));
  EXPECT_EQ(std::string(sent.ipAddress + 8, 8), std::string("\0"
                                                            "00.100\0",
                                                            8));
  EXPECT_EQ(FieldBytes(sent.subnetMask), Field("255.255.0.0", FieldBytes(old.subnetMask), 32));
  EXPECT_EQ(FieldBytes(sent.gateway), Field("10.0.0.254", FieldBytes(old.gateway), 32));
  EXPECT_EQ(FieldBytes(sent.dnsServer),
            FieldBytes(old.dnsServer));  // unchanged 8.8.8.8 and its tail
  EXPECT_EQ(Bytes(sent.reserved1, sent.reserved1 + 2), Bytes(old.reserved1, old.reserved1 + 2));
  EXPECT_EQ(Bytes(sent.reserved2, sent.reserved2 + 32), Bytes(old.reserved2, old.reserved2 + 32));
  EXPECT_EQ(Bytes(sent.reserved3, sent.reserved3 + 6), Bytes(old.reserved3, old.reserved3 + 6));
  EXPECT_EQ(std::memcmp(&sent, &dialog.Device().netParams, sizeof sent),
            0);  // the dialog's copy was edited
  EXPECT_EQ(messenger.Texts(), std::vector<std::string>{"提交成功,"});
}

TEST_F(NetSetDialogTest, EachSubmitSendsTheNextSequenceNumberWithTheSameBody) {
  discovery.NextSequence();  // a search probe went out before
  CDlgNetSet dialog(Golden(), discovery, messenger);
  Submit(dialog);
  Submit(dialog);
  ASSERT_EQ(library.sent.size(), 2u);
  NetParams first = SentParams(0, 1);
  NetParams second = SentParams(1, 2);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  const DeviceEntry golden = Golden();
  EXPECT_EQ(std::memcmp(&first, &golden.netParams, sizeof first),
            0);  // unchanged texts go back as they were
  EXPECT_EQ(discovery.PeekSequence(), 3u);
  EXPECT_EQ(messenger.Texts(), (std::vector<std::string>{"提交成功,", "提交成功,"}));
}

// The window learns of a submit from the dialog's signal, not from its
// message: the record that went out, once the frame is sent and before the
// message shows.
TEST_F(NetSetDialogTest, ASubmitIsReportedWithTheSentRecordBeforeItsMessage) {
  CDlgNetSet dialog(Golden(), discovery, messenger);
  struct Report {
    std::string ip;
    std::string gateway;
    size_t framesSent;
    size_t textsShown;
  };
  std::vector<Report> reports;
  QObject::connect(&dialog, &CDlgNetSet::Submitted, [&](const DeviceEntry& sent) {
    reports.push_back({ReadText(sent.netParams.ipAddress), ReadText(sent.netParams.gateway),
                       library.sent.size(), messenger.Texts().size()});
  });
  Type(&dialog, 1004, "10.1.2.3");
  Submit(dialog);
  Type(&dialog, 1007, "10.1.2.254");
  Submit(dialog);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].ip, "10.1.2.3");
  EXPECT_EQ(reports[0].gateway, "192.168.1.1");
  EXPECT_EQ(reports[0].framesSent, 1u);
  EXPECT_EQ(reports[0].textsShown, 0u);
  EXPECT_EQ(reports[1].gateway, "10.1.2.254");
  EXPECT_EQ(reports[1].framesSent, 2u);
  EXPECT_EQ(reports[1].textsShown, 1u);
}

// "提交" is not drawn as the default button: Enter presses it only when it
// has the focus; elsewhere Enter ends the dialog as before.
TEST_F(NetSetDialogTest, SubmitIsNotDrawnAsDefaultAndEnterPressesItOnlyWithTheFocus) {
  CDlgNetSet dialog(Golden(), discovery, messenger);
  dialog.show();
  auto* submit = Find<QPushButton>(&dialog, 1011);
  EXPECT_FALSE(submit->isDefault() || submit->autoDefault());
  submit->setFocus();
  QTest::keyClick(submit, Qt::Key_Return);
  EXPECT_EQ(library.sent.size(), 1u);
  EXPECT_TRUE(dialog.isVisible());
  // Enter in an address field (no push button has the focus) ends the dialog.
  QLineEdit* field = Find<IpAddressEdit>(&dialog, 1004)->Field(0);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace brenlow::testing
