/*
 * Builds the byte-exact test data that the diagnostic tests feed to capture files and the
 * dissector. Control messages are formed first and then wrapped in hand-made Ethernet, IPv4 and
 * TCP headers. The stream object carries one sequence counter per direction, so its messages must
 * be built in the order in which they are to appear in the conversation. The device records are
 * filled with recognisable values, so a decoder that mixes up two fields shows a wrong value.
 */
#include "tests/diag/diag_frames.h"

#include <cstring>
#include <optional>

#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow::testing {
namespace {

const uint8_t kPcMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kDeviceMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// The device records hold GBK text while the sources are UTF-8. A text that cannot be converted
// makes value() throw, which fails the test at once.
std::string Gbk(std::string_view utf8) {
  return Utf8ToGbk(utf8).value();
}

void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {  // network order
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  // The shifts are 24, 16, 8 and 0, so 0x0a530001 is written as 0a 53 00 01.
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Adds the ten 16-bit words, folds the carries back in and inverts the result; a sum of 0x2a5b3
// folds to 0xa5b3 + 2 = 0xa5b5. The checksum field must still be zero when this runs.
uint16_t Ipv4Checksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> ControlMessage(uint32_t command, const void* body, size_t length,
                                    uint32_t status) {
  MessageHeader header{};
  header.command = command;
  header.marker = kHeaderMarker;
  header.bodyLength = static_cast<uint32_t>(length);
  header.status = status;
  std::vector<uint8_t> bytes(sizeof header + length);
  std::memcpy(bytes.data(), &header, sizeof header);
  // A message without a body passes a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length) std::memcpy(bytes.data() + sizeof header, body, length);
  return bytes;
}

std::vector<uint8_t> ControlStream::Request(uint32_t command, const void* body, size_t length) {
  return Segment(true, ControlMessage(command, body, length, 0));
}

std::vector<uint8_t> ControlStream::Reply(uint32_t command, const void* body, size_t length,
                                          uint32_t status) {
  return Segment(false, ControlMessage(command, body, length, status));
}

std::vector<uint8_t> ControlStream::Segment(bool fromPc, const std::vector<uint8_t>& payload) {
  // The vector starts zeroed, so header fields that are not set below stay zero.
  std::vector<uint8_t> f(14 + 20 + 20 + payload.size(), 0);
  std::memcpy(f.data(), fromPc ? kDeviceMac : kPcMac, 6);
  std::memcpy(f.data() + 6, fromPc ? kPcMac : kDeviceMac, 6);
  Put16(f, 12, 0x0800);
  // IPv4: version 4, header 20 bytes, TTL 64, TCP.
  f[14] = 0x45;
  // The IPv4 total length counts both 20-byte headers and the payload but not the 14-byte Ethernet
  // header.
  Put16(f, 16, static_cast<uint16_t>(20 + 20 + payload.size()));
  f[22] = 64;
  f[23] = 6;
  const uint32_t pc = 0x0a530001, device = 0x0a530002;
  Put32(f, 26, fromPc ? pc : device);
  Put32(f, 30, fromPc ? device : pc);
  // Computed last, when the other IPv4 fields are in place.
  Put16(f, 24, Ipv4Checksum(f.data() + 14));
  // TCP: ports, sequence and acknowledgement, header 20 bytes, PSH+ACK.
  Put16(f, 34, fromPc ? 40000 : 5198);
  Put16(f, 36, fromPc ? 5198 : 40000);
  // A reference, so the addition at the end advances the sender's counter. If the PC's first
  // message has n bytes, it goes out with sequence 1000, and the device's next segment
  // acknowledges 1000 + n.
  uint32_t& own = fromPc ? pcSequence_ : deviceSequence_;
  Put32(f, 38, own);
  Put32(f, 42, fromPc ? deviceSequence_ : pcSequence_);
  // The upper four bits give the header length in 32-bit words: 5 times 4 is 20 bytes.
  f[46] = 0x50;
  f[47] = 0x18;
  Put16(f, 48, 65535);
  std::memcpy(f.data() + 54, payload.data(), payload.size());
  own += static_cast<uint32_t>(payload.size());
  return f;
}

DeviceEntry FrontDoorEntry() {
  DeviceEntry e{};
  WriteText(e.deviceName, Gbk("前门摄像机"));
  std::memcpy(e.macAddress, kDeviceMac, 6);
  e.reserved[0] = 0xab;
  e.reserved[1] = 0xcd;
  e.netParams.reserved1[0] = 0x11;
  e.netParams.reserved1[1] = 0x22;
  WriteText(e.netParams.ipAddress, "192.168.1.64");
  WriteText(e.netParams.subnetMask, "255.255.255.0");
  WriteText(e.netParams.dnsServer, "8.8.4.4");
  std::memset(e.netParams.reserved2, 0x33, sizeof e.netParams.reserved2);
  WriteText(e.netParams.gateway, "192.168.1.1");
  std::memset(e.netParams.reserved3, 0x44, sizeof e.netParams.reserved3);
  e.deviceType = 60001;
  e.auxValue1 = 7001;
  e.auxValue2 = 7002;
  WriteText(e.versionText, "V2.1.0 build 240501");
  WriteText(e.auxName, "aux-front");
  WriteText(e.auxText, Gbk("门口"));
  return e;
}

DeviceEntry BackDoorEntry() {
  DeviceEntry e{};
  WriteText(e.deviceName, Gbk("后门录像机"));
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
  std::memcpy(e.macAddress, mac, 6);
  WriteText(e.netParams.ipAddress, "10.0.0.2");
  WriteText(e.netParams.subnetMask, "255.0.0.0");
  WriteText(e.netParams.dnsServer, "10.0.0.53");
  WriteText(e.netParams.gateway, "10.0.0.254");
  e.deviceType = 100005;
  e.auxValue1 = 8001;
  e.auxValue2 = 8002;
  WriteText(e.versionText, "N3.0");
  // Filled to its end: 16 two-byte characters and no NUL.
  const std::string full = Gbk("设备名称满三十二字节无结尾零字符");
  // Copied raw to fill all 32 bytes, so readers must stop at the field's end rather than look for
  // a NUL.
  std::memcpy(e.auxName, full.data(), sizeof e.auxName);
  WriteText(e.auxText, "rear");
  return e;
}

LegacyDeviceInfo LegacyInfoWithDistinctFields() {
  LegacyDeviceInfo info{};
  WriteText(info.versionText, "L1.2.3");
  WriteText(info.auxText, Gbk("旧设备"));
  WriteText(info.macText, "00:aa:bb:cc:dd:ee");
  WriteText(info.ipAddress, "172.16.5.9");
  WriteText(info.subnetMask, "255.255.0.0");
  info.deviceType = 41007;
  info.controlPort = 6000;
  info.auxValue1 = 9001;
  info.auxValue2 = 9002;
  return info;
}

}  // namespace brenlow::testing
