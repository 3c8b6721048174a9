/*
 * Translates device records between the current and the legacy layout and turns their fields into
 * list texts. Legacy conversion writes the MAC as text and reads it back with the scanf-like
 * reader, while the fixed-width texts are copied field by field. For the list, a row is built by
 * asking for each column in turn, and texts taken from a record pass through the GBK conversion on
 * the way.
 */
#include "devices/records.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

bool ScanMacText(std::string_view text, uint8_t* mac) {
  // Mirrors sscanf("%02x:%02x:...") on the text: before each number white
  // space is skipped, an optional sign is taken (as %x allows), then one or
  // two hex digits; the separators must match literally.
  uint8_t values[6];
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':') return false;
      ++pos;
    }
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    size_t width = 2;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
      --width;  // the sign counts against the field width of 2
    }
    unsigned value = 0;
    size_t digits = 0;
    while (digits < width && pos < text.size() && HexDigitValue(text[pos]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexDigitValue(text[pos]));
      ++pos;
      ++digits;
    }
    if (digits == 0) return false;
    // A minus sign wraps as it does for an unsigned scanf number: "-5" becomes 0xFFFFFFFB, and the
    // cast keeps 0xFB.
    values[i] = static_cast<uint8_t>(negative ? 0u - value : value);
  }
  // The numbers are gathered in a local array and copied only here, so a failure at the sixth
  // leaves the caller's bytes alone.
  std::memcpy(mac, values, 6);
  return true;
}

std::string_view DeviceTypeLabel(uint32_t t) {
  if (t >= 60000 && t <= 69999) return "IP摄像机";
  if ((t >= 50000 && t <= 59999) || (t >= 100000 && t <= 109999)) return "NVR";
  // The three narrow ranges must come before the wider 40000 to 49999 test, which would otherwise
  // swallow them: 41500 gives "3512", while 43000 falls through to "35XX".
  if (t >= 40000 && t <= 40999) return "3511";
  if (t >= 41000 && t <= 41999) return "3512";
  if (t >= 42000 && t <= 42999) return "3515";
  if (t >= 40000 && t <= 49999) return "35XX";
  if (t >= 120000 && t <= 130000) return "硬件解码器";
  return "未知";
}

LegacyDeviceInfo ToLegacyDeviceInfo(const DeviceEntry& entry) {
  LegacyDeviceInfo info;
  // The legacy layout has no place for the device name, gateway, DNS server or reserved blocks, so
  // a round trip through it loses them.
  std::memset(&info, 0, sizeof info);
  WriteText(info.macText, FormatMac(entry.macAddress));
  info.deviceType = entry.deviceType;
  info.auxValue1 = entry.auxValue1;
  info.auxValue2 = entry.auxValue2;
  WriteText(info.versionText, ReadText(entry.versionText));
  WriteText(info.auxText, ReadText(entry.auxText));  // cut to 39 characters
  WriteText(info.ipAddress, ReadText(entry.netParams.ipAddress));
  WriteText(info.subnetMask, ReadText(entry.netParams.subnetMask));
  info.controlPort = kControlPort;
  return info;
}

DeviceEntry FromLegacyDeviceInfo(const LegacyDeviceInfo& info) {
  DeviceEntry entry;
  // Fields the legacy record cannot supply, such as the gateway and the reserved blocks, keep
  // these zeros.
  std::memset(&entry, 0, sizeof entry);
  WriteText(entry.deviceName, "unknown");
  ScanMacText(ReadText(info.macText), entry.macAddress);  // stays zero when unreadable
  entry.deviceType = info.deviceType;
  entry.auxValue1 = info.auxValue1;
  entry.auxValue2 = info.auxValue2;
  WriteText(entry.auxName, "unknown");
  WriteText(entry.versionText, ReadText(info.versionText));  // cut to 31 characters
  WriteText(entry.auxText, ReadText(info.auxText));
  WriteText(entry.netParams.ipAddress, ReadText(info.ipAddress));
  WriteText(entry.netParams.subnetMask, ReadText(info.subnetMask));
  return entry;
}

std::string GbkTextForScreen(std::string gbk) {
  for (char c : gbk) {
    // Bytes below 0x80 on their own read the same in GBK and UTF-8, so one high byte is enough to
    // convert the whole text.
    if (static_cast<unsigned char>(c) >= 0x80) return GbkToUtf8(gbk);
  }
  return gbk;
}

std::string DeviceColumnText(const DeviceEntry& entry, int column) {
  switch (column) {
    case kColumnType:
      // The label is already UTF-8 and must not go through the GBK conversion.
      return std::string(DeviceTypeLabel(entry.deviceType));
    case kColumnIp:
      return GbkTextForScreen(ReadText(entry.netParams.ipAddress));
    case kColumnMask:
      return GbkTextForScreen(ReadText(entry.netParams.subnetMask));
    case kColumnGateway:
      return GbkTextForScreen(ReadText(entry.netParams.gateway));
    case kColumnMac:
      return FormatMac(entry.macAddress);
    default:
      return GbkTextForScreen(ReadText(entry.versionText));
  }
}

std::array<std::string, kDeviceColumnCount> DeviceRowTexts(const DeviceEntry& entry) {
  std::array<std::string, kDeviceColumnCount> texts;
  // The enum values run from 0 to 5, so the loop index serves as both column and array position.
  for (int column = 0; column < kDeviceColumnCount; ++column) {
    texts[column] = DeviceColumnText(entry, column);
  }
  return texts;
}

}  // namespace brenlow
