/*
 * Turns the results of address planning into Chinese text for the batch window. Skipped addresses
 * become either a short list of ranges or one full line each, both worded by SkipReasonText. Plan
 * errors arrive as English sentences and are recognised by their wording, while device results are
 * chosen by the step they reached.
 */
#include "app/batch_address_texts.h"

#include <QRegularExpression>
#include <map>

#include "devices/addresses.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}
}  // namespace

QString AddressText(uint32_t address) {
  return QString::fromStdString(FormatIpv4(address));
}

// The MAC is added just for an address in use by a known device; the other reasons read the same
// either way.
QString SkipReasonText(const SkippedAddress& skip, bool withMac) {
  switch (skip.reason) {
    case SkipReason::kInUse:
      return withMac ? Text("已占用：%1").arg(QString::fromStdString(skip.mac)) : Text("已占用");
    case SkipReason::kProbed:
      return Text("已占用：ARP有应答");
    case SkipReason::kPcAddress:
      return Text("本机地址");
    case SkipReason::kGateway:
      return Text("网关");
    case SkipReason::kDnsServer:
      return Text("DNS服务器");
    // Leaves the switch for the return below it, which also gives a value outside the enum some
    // text.
    case SkipReason::kSubnetBound:
      break;
  }
  return Text("网段的网络或广播地址");
}

QString SkippedText(const std::vector<SkippedAddress>& skipped) {
  QStringList parts;
  // The loop has no step of its own: i jumps to the end of each run. Addresses .5, .6, .7 and .9,
  // all in use, give one range .5–.7 and then .9 alone.
  for (size_t i = 0; i < skipped.size();) {
    // A run of consecutive addresses skipped for the same reason.
    const QString reason = SkipReasonText(skipped[i], false);
    size_t end = i + 1;
    // Reasons are compared without the MAC, so neighbours used by different devices still join.
    // Runs are found between adjacent items, so the list must be in ascending order to give the
    // fewest ranges.
    while (end < skipped.size() && skipped[end].address == skipped[end - 1].address + 1 &&
           SkipReasonText(skipped[end], false) == reason)
      ++end;
    QString range = AddressText(skipped[i].address);
    if (end - i > 1) range += Text("–") + AddressText(skipped[end - 1].address);
    parts << Text("%1（%2）").arg(range, reason);
    i = end;
  }
  return parts.join(Text("，"));
}

QString SkippedDetail(const std::vector<SkippedAddress>& skipped) {
  QStringList lines;
  for (const SkippedAddress& skip : skipped)
    lines << Text("%1：%2").arg(AddressText(skip.address), SkipReasonText(skip, true));
  return lines.join('\n');
}

QString PlanErrorText(const std::string& error) {
  // These patterns must match the planner's English word for word. If a sentence there changes,
  // its message falls through to the general one at the end.
  static const QRegularExpression runsOut(QStringLiteral(
      "^the address range runs out of the subnet (\\S+)/(\\S+) after (\\d+) of (\\d+) devices$"));
  // Unlike the other two, this pattern has no end anchor: whatever follows the colon is ignored.
  // The lazy groups also accept an empty address or mask.
  static const QRegularExpression twoUnits(QStringLiteral(
      "^two devices answer as MAC (\\S+) \\(ip (.*?) mask (.*?), and ip (.*?) mask (.*?)\\): "));
  static const QRegularExpression noMask(
      QStringLiteral("^(\\S+) reports no usable subnet mask \\((.*)\\); give one$"));
  const QString text = QString::fromStdString(error);
  if (QRegularExpressionMatch m = twoUnits.match(text); m.hasMatch()) {
    return Text(
               "两台设备以同一MAC地址 %1 应答（IP %2 掩码 %3，以及 IP %4 掩码 %5），"
               "无法按地址区分，未发送任何请求。")
        .arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5));
  }
  if (QRegularExpressionMatch m = runsOut.match(text); m.hasMatch()) {
    // The last two captures are the devices that fit and the total: "after 3 of 5 devices" fills
    // in 3 and 5.
    return Text(
               "地址不够：从起始地址起，子网 %1/%2 内只能再分配 %3 台（共 %4 台）。"
               "请换一个起始地址或子网掩码。未发送任何请求。")
        .arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4));
  }
  if (QRegularExpressionMatch m = noMask.match(text); m.hasMatch()) {
    return Text("设备 %1 的子网掩码不可用（%2），请填写子网掩码。")
        .arg(m.captured(1), m.captured(2));
  }
  if (error == "the subnet mask is not a contiguous mask") return Text("子网掩码无效。");
  if (error == "no devices named") return Text("没有选中的设备。");
  // An error not recognised above is shown in its original English, so no detail is lost.
  return Text("无法生成地址计划：%1").arg(text);
}

QString PlanResultText(const PlanResult& result) {
  switch (result.step) {
    case PlanStep::kNotFound:
      return Text("未找到");
    case PlanStep::kSendFailed:
      return Text("未发送：网卡没有打开");
    case PlanStep::kSent:
      return Text("已发送");
    case PlanStep::kCancelled:
      return Text("已取消：未发送");
    case PlanStep::kVerified:
      return Text("已确认");
    // Handled after the switch, because the words depend on whether the device answered at all.
    case PlanStep::kNotVerified:
      break;
  }
  // Must come before lastReported is read, which holds no reply when nothing answered.
  if (!result.verification.answered) return Text("未找到：发送后设备没有应答");
  const NetParams& p = result.verification.lastReported.netParams;
  return Text("未确认：设备报告 IP %1，子网掩码 %2")
      .arg(QString::fromStdString(GbkToUtf8(ReadText(p.ipAddress))),
           QString::fromStdString(GbkToUtf8(ReadText(p.subnetMask))));
}

}  // namespace brenlow
