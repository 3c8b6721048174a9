// How a simulated device is set up: its discovery record, its login, the
// state its control server starts from, how it answers searches and which
// faults its control server shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/credentials.h"
#include "control/records.h"
#include "devices/records.h"

namespace brenlow::devsim {

enum class Protocol {
  kCurrent,  // answers the 148-byte search probe and the set-network request
  kLegacy,   // answers the 66-byte legacy probe and the legacy change-IP frame
};

// A fault rule that applies to every request, the login included.
inline constexpr uint32_t kAnyCommand = 0;

// What the control server does wrong when a request matches a rule.
enum class ReplyFault {
  kSilent,        // keeps the request and never answers it; the connection stays open
  kWrongCode,     // answers with another code (`value`, or the request's code + 1)
  kHeaderStatus,  // answers with header status `value` (5 when 0)
  kStatusWord,    // refuses: status word (or login status word) `value` (1 when 0), no change
  kOversizeBody,  // answers with a 4097-byte body
  kSplitHeader,   // writes the reply header in two pieces: `value` bytes (100 when 0),
                  // then the rest after `delay` (50 ms when 0)
  kStall,         // writes the first half of the reply header, then nothing more on
                  // this connection
  kDelay,         // answers normally after `delay`
  kClose,         // closes the connection without answering
};

struct FaultRule {
  uint32_t command = kAnyCommand;  // request code, or kAnyCommand
  ReplyFault fault = ReplyFault::kSilent;
  uint32_t value = 0;
  std::chrono::milliseconds delay{0};
};

// What a device is after a reboot. A real camera takes the MAC address it
// was given (SetMac) only when it restarts; the faults are what a line sees
// of a bad unit.
enum class ComeBack {
  kAsGiven,  // answers with the MAC address it was given, model and serial as written
  kNever,    // stays silent: no discovery answer, no control port
  kOldMac,   // comes back with the MAC address it had before
};

// Status word and header status a device uses to refuse a request.
inline constexpr int32_t kRefused = 1;

struct DeviceConfig {
  Protocol protocol = Protocol::kCurrent;

  // The device's own discovery record: name, MAC, NetParams (reserved bytes
  // included), type code, aux values, version and aux texts. A legacy
  // device answers with ToLegacyDeviceInfo of it.
  DeviceEntry entry{};
  // Further records a current-protocol device puts in its search replies
  // after its own (a recorder reporting the cameras behind it, say).
  std::vector<DeviceEntry> extraEntries;
  // Records per search-reply frame; 3 keep a frame within a 1500-byte MTU.
  size_t entriesPerFrame = 3;
  // Wait before answering a probe, and how often each reply is sent.
  std::chrono::milliseconds replyDelay{0};
  int replyCount = 1;
  // Whether the device takes a legacy change-IP frame naming its MAC text
  // (every legacy device does; a current-protocol one only when set).
  bool acceptLegacyChangeIp = false;
  // How the device takes a new address (set-network request or change-IP
  // frame): at once, after `applyDelay` (it keeps answering with its old
  // settings until then), or never (`ignoreAddressChange`: it accepts the
  // frame and keeps its settings).
  std::chrono::milliseconds applyDelay{0};
  bool ignoreAddressChange = false;

  // Control connection.
  Credentials credentials;
  LoginSummary summary{};  // sent after an accepted login
  bool listen = true;      // false: nothing listens on the control port
  uint16_t controlPort = static_cast<uint16_t>(kControlPort);
  std::chrono::milliseconds rebootTime{2000};  // silent and control port closed after a reboot
  ComeBack comeBack = ComeBack::kAsGiven;
  std::vector<FaultRule> faults;

  // Provisioning state the control server starts from.
  std::string model;
  std::string serialNumber;
  std::string macText;  // empty: FormatMac of entry.macAddress
  ClockBlock clock{};   // year 0: the host's local time at start
  CameraTypeBlock cameraType{};
  // Opaque blocks, by the code of the command that reads them and index
  // (0 for blocks without one); a block not given starts as zeros with its
  // index word set.
  std::map<std::pair<uint32_t, int32_t>, std::vector<uint8_t>> blocks;
};

// Parameters of a generated set of devices (the executable's --count).
struct GeneratorOptions {
  size_t count = 0;        // current-protocol devices
  size_t legacyCount = 0;  // legacy devices, after the current ones
  std::string firstIp = "10.83.1.1";
  std::string subnetMask = "255.255.0.0";
  std::string gateway = "10.83.0.254";
  std::string dnsServer = "10.83.0.253";
  MacAddress firstMac = {0x02, 0x83, 0x00, 0x00, 0x00, 0x01};
  uint32_t deviceType = 60001;  // current-protocol devices
  uint32_t legacyDeviceType = 60500;
  Credentials credentials;
};

// Most devices one generator run makes: more than one /16 lab segment holds.
inline constexpr size_t kMaxGeneratedDevices = 65536;

// `count` current-protocol devices, then `legacyCount` legacy ones, with
// consecutive MAC addresses and IP addresses (host parts 0 and 255 skipped).
// Empty when firstIp is not a dotted-decimal IPv4 address or when the two
// counts together exceed kMaxGeneratedDevices.
std::vector<DeviceConfig> GenerateDevices(const GeneratorOptions& options);

// A device with plain defaults: the given protocol, name, MAC, address,
// mask, gateway and type; DNS 0.0.0.0; version "V5.1.0"; summary with four
// indexes and the entry's type; model "IPC-" plus the type, serial "SN" plus
// the MAC's hex digits.
DeviceConfig MakeDevice(Protocol protocol, std::string_view name, const MacAddress& mac,
                        std::string_view ip, std::string_view mask, std::string_view gateway,
                        uint32_t deviceType);

// Text <-> value helpers for configurations.
std::string_view ProtocolName(Protocol protocol);
std::string_view FaultName(ReplyFault fault);
bool ParseFaultName(std::string_view text, ReplyFault& fault);
// "as-given", "never", "old-mac".
std::string_view ComeBackName(ComeBack comeBack);
bool ParseComeBackName(std::string_view text, ComeBack& comeBack);
// Next IPv4 address after `address` (host order) that does not end in 0 or 255.
uint32_t NextHostAddress(uint32_t address);

}  // namespace brenlow::devsim
