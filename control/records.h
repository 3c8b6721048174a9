// Wire records of the TCP control protocol (port 5198) and its command codes.
//
// Every message, in both directions, is a 140-byte MessageHeader followed by
// `bodyLength` body bytes. Integers are little-endian; texts are 8-bit (GBK)
// in fixed-width fields, written with platform/text/fixed_text.h. Records are plain
// trivially copyable structs: build them from zero bytes (value-initialise)
// and copy them in and out of buffers with memcpy only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace brenlow {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wire records assume a little-endian host");

// ---------------------------------------------------------------------------
// Command codes. A reply carries the code of the request it answers; the
// login summary, which the device sends unasked after a login, has its own.

inline constexpr uint32_t kCmdLogin = 0xff000001;
inline constexpr uint32_t kCmdLoginSummary = 0xff000046;

inline constexpr uint32_t kCmdReboot = 0xff000011;
inline constexpr uint32_t kCmdCommand12 = 0xff000012;
inline constexpr uint32_t kCmdGetBlock03 = 0xff000003;
inline constexpr uint32_t kCmdSetBlock04 = 0xff000004;
inline constexpr uint32_t kCmdGetBlock07 = 0xff000007;
inline constexpr uint32_t kCmdSetBlock08 = 0xff000008;
inline constexpr uint32_t kCmdGetBlock05 = 0xff000005;
inline constexpr uint32_t kCmdSetBlock06 = 0xff000006;
inline constexpr uint32_t kCmdGetBlock27 = 0xff000027;
inline constexpr uint32_t kCmdSetBlock28 = 0xff000028;
inline constexpr uint32_t kCmdGetBlock33 = 0xff000033;
inline constexpr uint32_t kCmdSetBlock41 = 0xff000041;
inline constexpr uint32_t kCmdGetBlock42 = 0xff000042;
inline constexpr uint32_t kCmdSetBlock43 = 0xff000043;
inline constexpr uint32_t kCmdGetNetworkConfig = 0xff000049;
inline constexpr uint32_t kCmdSetBlock4A = 0xff00004a;
inline constexpr uint32_t kCmdGetEntryList14 = 0xff000014;
inline constexpr uint32_t kCmdSetEntryList17 = 0xff000017;
inline constexpr uint32_t kCmdGetBlock18 = 0xff000018;
inline constexpr uint32_t kCmdSetBlock19 = 0xff000019;
inline constexpr uint32_t kCmdGetWord54 = 0xff000054;
inline constexpr uint32_t kCmdSetWord55 = 0xff000055;
inline constexpr uint32_t kCmdGetDeviceInfo = 0xff00004f;  // short and extended form alike
inline constexpr uint32_t kCmdGetBlock4E = 0xff00004e;
inline constexpr uint32_t kCmdGetTime = 0xff000047;
inline constexpr uint32_t kCmdSetTime = 0xff000048;
inline constexpr uint32_t kCmdGetBlock5D = 0xff00005d;
inline constexpr uint32_t kCmdExchangeBlock5E = 0xff00005e;
inline constexpr uint32_t kCmdActOnIndex37 = 0xff000037;
inline constexpr uint32_t kCmdGetBlock5B = 0xff00005b;
inline constexpr uint32_t kCmdSetBlock5C = 0xff00005c;
inline constexpr uint32_t kCmdGetBlock58 = 0xff000058;
inline constexpr uint32_t kCmdSetBlock59 = 0xff000059;
inline constexpr uint32_t kCmdGetBlock5A = 0xff00005a;
inline constexpr uint32_t kCmdSetMac = 0xff001011;
inline constexpr uint32_t kCmdSetSerialNumber = 0xff001000;
inline constexpr uint32_t kCmdCommand1D = 0xff00001d;
inline constexpr uint32_t kCmdGetBlock1062 = 0xff001062;
inline constexpr uint32_t kCmdSetBlock1063 = 0xff001063;
inline constexpr uint32_t kCmdCorrectBadPixels = 0xff001052;
inline constexpr uint32_t kCmdSetModel = 0xff001045;
inline constexpr uint32_t kCmdControlLens = 0xff001065;
inline constexpr uint32_t kCmdResetBackFocus = 0xff001066;
inline constexpr uint32_t kCmdSetBackFocusTest = 0xff001101;
inline constexpr uint32_t kCmdGetCameraType = 0xff001081;
inline constexpr uint32_t kCmdSetCameraType = 0xff001082;

// ---------------------------------------------------------------------------
// Framing limits and reply capacities (bytes).

inline constexpr size_t kMessageHeaderSize = 140;
inline constexpr size_t kMaxBodyLength = 4096;  // longer replies are refused unread
inline constexpr uint32_t kHeaderMarker = 1;    // `marker` of every request

inline constexpr size_t kDeviceInfoSize = 632;             // GetDeviceInfo
inline constexpr size_t kDeviceInfoExtendedSize = 2168;    // GetDeviceInfoExtended
inline constexpr size_t kDeviceInfoModelOffset = 0;        // 32-byte model text
inline constexpr size_t kDeviceInfoSerialOffset = 32;      // serial-number text
inline constexpr size_t kNetworkConfigSize = 400;          // GetNetworkConfig, SetBlock4A
inline constexpr size_t kNetworkConfigGatewayOffset = 68;  // NUL-terminated dotted decimal
inline constexpr size_t kEntrySize = 84;                   // one entry of an entry list
inline constexpr size_t kMaxEntries = 16;                  // a read list holds at most 16
inline constexpr size_t kEntryListReadSize = kEntrySize * kMaxEntries;  // 1344
inline constexpr size_t kBlock18Size = 1000;                            // GetBlock18, SetBlock19

// Device type codes from this value up read the long device information.
inline constexpr int32_t kExtendedDeviceInfoType = 90000;

// ---------------------------------------------------------------------------
// Header of every message, 140 bytes.
struct MessageHeader {
  uint32_t command;      // 0: command code; a reply repeats its request's code
  uint32_t marker;       // 4: 1 in requests; not examined in replies
  uint32_t bodyLength;   // 8: body bytes that follow; replies at most 4096
  uint32_t reserved;     // 12: 0 in requests; not examined in replies
  uint32_t status;       // 16: 0 in requests; in replies 0 = carried out
  uint8_t padding[120];  // 20: zero in requests; not examined in replies
};
static_assert(sizeof(MessageHeader) == kMessageHeaderSize);
static_assert(offsetof(MessageHeader, command) == 0);
static_assert(offsetof(MessageHeader, marker) == 4);
static_assert(offsetof(MessageHeader, bodyLength) == 8);
static_assert(offsetof(MessageHeader, reserved) == 12);
static_assert(offsetof(MessageHeader, status) == 16);
static_assert(offsetof(MessageHeader, padding) == 20);

// Body of the login request (kCmdLogin), 200 bytes. The reply's body is the
// 4-byte login status word, 0 = accepted.
struct LoginRequest {
  uint8_t reserved1[4];    // 0: zero
  char userName[32];       // 4: NUL-terminated, at most 31 bytes
  char password[32];       // 36: NUL-terminated, at most 31 bytes
  uint8_t reserved2[132];  // 68: zero
};
static_assert(sizeof(LoginRequest) == 200);
static_assert(offsetof(LoginRequest, reserved1) == 0);
static_assert(offsetof(LoginRequest, userName) == 4);
static_assert(offsetof(LoginRequest, password) == 36);
static_assert(offsetof(LoginRequest, reserved2) == 68);

// Body of kCmdLoginSummary, sent by the device unasked right after it has
// accepted a login, 140 bytes. A shorter body leaves the rest as it was.
struct LoginSummary {
  int32_t indexCount;  // 0: an index is valid when 0 <= index < indexCount
  int32_t deviceType;  // 4: numeric type code; >= 90000 reads the long device information
  uint8_t rest[132];   // 8: stored as received, not interpreted
};
static_assert(sizeof(LoginSummary) == 140);
static_assert(offsetof(LoginSummary, indexCount) == 0);
static_assert(offsetof(LoginSummary, deviceType) == 4);
static_assert(offsetof(LoginSummary, rest) == 8);

// Request of SetTime and reply of GetTime, 16 bytes.
struct ClockBlock {
  uint16_t year;          // 0: four digits
  uint16_t month;         // 2: 1 to 12
  uint16_t dayOfWeek;     // 4: 0 = Sunday; 0 when the sender does not know it
  uint16_t day;           // 6: day of the month, 1 to 31
  uint16_t hour;          // 8: 0 to 23
  uint16_t minute;        // 10
  uint16_t second;        // 12
  uint16_t milliseconds;  // 14: 0 when the sender does not know them
};
static_assert(sizeof(ClockBlock) == 16);
static_assert(offsetof(ClockBlock, year) == 0);
static_assert(offsetof(ClockBlock, month) == 2);
static_assert(offsetof(ClockBlock, dayOfWeek) == 4);
static_assert(offsetof(ClockBlock, day) == 6);
static_assert(offsetof(ClockBlock, hour) == 8);
static_assert(offsetof(ClockBlock, minute) == 10);
static_assert(offsetof(ClockBlock, second) == 12);
static_assert(offsetof(ClockBlock, milliseconds) == 14);

// Request of ControlLens, 68 bytes: (action, group, parameter), e.g.
// (1,0,0) start calibration, (3,0,0) end it, (2,1,1..3) wide / flange-back /
// tele, (2,2,0) auto focus, (2,3,0|1) focus near / far, (2,0xFF,0) submit.
struct LensCommand {
  uint8_t action;        // 0
  uint8_t group;         // 1
  uint8_t parameter;     // 2
  uint8_t reserved[65];  // 3: zero
};
static_assert(sizeof(LensCommand) == 68);
static_assert(offsetof(LensCommand, action) == 0);
static_assert(offsetof(LensCommand, group) == 1);
static_assert(offsetof(LensCommand, parameter) == 2);
static_assert(offsetof(LensCommand, reserved) == 3);

// Request of SetBackFocusTest, 33 bytes.
struct FocusTestCommand {
  uint8_t start;         // 0: 1 = start the back-focus test, 0 = stop it
  uint8_t reserved[32];  // 1: zero
};
static_assert(sizeof(FocusTestCommand) == 33);
static_assert(offsetof(FocusTestCommand, start) == 0);
static_assert(offsetof(FocusTestCommand, reserved) == 1);

// Request of SetCameraType and reply of GetCameraType, 1448 bytes.
struct CameraTypeBlock {
  int32_t firstWord;           // 0: GetCameraType's request; SetCameraType sends 0
  int32_t secondWord;          // 4: SetCameraType sends 3
  uint8_t cameraConfig[1184];  // 8: camera configuration, 32-bit little-endian words
  char shellCommand[256];      // 1192: sensor command line, NUL-terminated; empty = none
};
static_assert(sizeof(CameraTypeBlock) == 1448);
static_assert(offsetof(CameraTypeBlock, firstWord) == 0);
static_assert(offsetof(CameraTypeBlock, secondWord) == 4);
static_assert(offsetof(CameraTypeBlock, cameraConfig) == 8);
static_assert(offsetof(CameraTypeBlock, shellCommand) == 1192);

// Request of SetMac, 64 bytes.
struct MacRequest {
  char macText[32];      // 0: as the caller gives it, NUL-terminated, at most 31 characters
  uint8_t reserved[32];  // 32: zero
};
static_assert(sizeof(MacRequest) == 64);
static_assert(offsetof(MacRequest, macText) == 0);
static_assert(offsetof(MacRequest, reserved) == 32);

// Request of SetSerialNumber, 64 bytes.
struct SerialNumberRequest {
  char serialNumber[32];  // 0: NUL-terminated, at most 31 characters
  uint8_t reserved[32];   // 32: zero
};
static_assert(sizeof(SerialNumberRequest) == 64);
static_assert(offsetof(SerialNumberRequest, serialNumber) == 0);
static_assert(offsetof(SerialNumberRequest, reserved) == 32);

// Request of SetModel, 96 bytes.
struct ModelRequest {
  char model[64];        // 0: NUL-terminated, at most 63 characters
  uint8_t reserved[32];  // 64: zero
};
static_assert(sizeof(ModelRequest) == 96);
static_assert(offsetof(ModelRequest, model) == 0);
static_assert(offsetof(ModelRequest, reserved) == 64);

// In-memory argument of GetEntryList14 and SetEntryList17 (not a wire
// format): on the wire the 84-byte entries follow one another without a
// count. `entries` must have room for at least 16 entries.
struct EntryList {
  int32_t count;     // number of entries; never negative
  uint8_t* entries;  // count * 84 bytes
};

static_assert(std::is_trivially_copyable_v<MessageHeader> &&
              std::is_trivially_copyable_v<LoginRequest> &&
              std::is_trivially_copyable_v<LoginSummary> &&
              std::is_trivially_copyable_v<ClockBlock> &&
              std::is_trivially_copyable_v<LensCommand> &&
              std::is_trivially_copyable_v<FocusTestCommand> &&
              std::is_trivially_copyable_v<CameraTypeBlock>);

}  // namespace brenlow
