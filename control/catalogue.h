// The command catalogue of the control protocol: for every command, its
// code, what its request carries, how large a reply the client accepts,
// how long it waits for the reply and what makes it a success. The client
// (server), the simulated devices and the tests all read it; the codes and
// record layouts themselves are in control/records.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "control/records.h"

namespace brenlow {

// What a request carries and how the client checks it first.
enum class CommandShape {
  kAction,      // no body
  kGet,         // no body; a data reply
  kSet,         // the requestSize-byte block
  kIndexedGet,  // the index word at indexOffset of the caller's block (checked) as body
  kIndexedSet,  // the whole block, after the check of its index word at indexOffset
  kExchange,    // the whole block, index checked, sent and answered with data
  kIndex,       // a checked index word as body
  kWord,        // a 32-bit value as body
  kEntryList,   // count * 84 bytes of entries, at most requestSize
};

enum class ReplyBody { kStatusWord, kData };

// Which of the connection's waits applies to the reply.
enum class ReplyWait { kReply, kLongReply };

enum class Success {
  kStatusWordZero,  // the reply's 4-byte status word is 0
  kReplyReceived,   // a reply within the capacity arrived with header status 0
};

inline constexpr size_t kStatusWordSize = 4;

struct CommandSpec {
  std::string_view name;
  uint32_t code;
  CommandShape shape;
  size_t requestSize;  // body bytes sent (kEntryList: the most)
  ReplyBody reply;
  size_t replyCapacity;  // largest reply body accepted; 0 = the caller's own
  size_t indexOffset;    // where the index word sits in the block
  ReplyWait wait;
  Success success;
  // The read code of the block this command reads or writes on the device,
  // so a set and the get that reads the same block share it; 0 = none.
  uint32_t block;
};

namespace command {

using enum CommandShape;
constexpr ReplyBody kWordReply = ReplyBody::kStatusWord;
constexpr ReplyBody kDataReply = ReplyBody::kData;

constexpr CommandSpec Action(std::string_view name, uint32_t code,
                             ReplyWait wait = ReplyWait::kReply) {
  return {name, code, kAction, 0, kWordReply, kStatusWordSize, 0, wait, Success::kStatusWordZero,
          0};
}
constexpr CommandSpec Get(std::string_view name, uint32_t code, size_t capacity,
                          uint32_t block = 0) {
  return {name, code, kGet, 0, kDataReply, capacity, 0, ReplyWait::kReply, Success::kReplyReceived,
          block};
}
constexpr CommandSpec Set(std::string_view name, uint32_t code, size_t size, uint32_t block = 0) {
  return {name,
          code,
          kSet,
          size,
          kWordReply,
          kStatusWordSize,
          0,
          ReplyWait::kReply,
          Success::kStatusWordZero,
          block};
}
constexpr CommandSpec IndexedGet(std::string_view name, uint32_t code, size_t capacity) {
  return {name,
          code,
          kIndexedGet,
          4,
          kDataReply,
          capacity,
          0,
          ReplyWait::kReply,
          Success::kReplyReceived,
          code};
}
constexpr CommandSpec IndexedSet(std::string_view name, uint32_t code, size_t size, uint32_t block,
                                 size_t indexOffset = 0) {
  return {name,
          code,
          kIndexedSet,
          size,
          kWordReply,
          kStatusWordSize,
          indexOffset,
          ReplyWait::kReply,
          Success::kStatusWordZero,
          block};
}

inline constexpr CommandSpec kReboot = Action("Reboot", kCmdReboot);
inline constexpr CommandSpec kCommand12 = Action("Command12", kCmdCommand12);
inline constexpr CommandSpec kGetBlock03 = IndexedGet("GetBlock03", kCmdGetBlock03, 20);
inline constexpr CommandSpec kSetBlock04 =
    IndexedSet("SetBlock04", kCmdSetBlock04, 20, kCmdGetBlock03);
inline constexpr CommandSpec kGetBlock07 = IndexedGet("GetBlock07", kCmdGetBlock07, 48);
inline constexpr CommandSpec kSetBlock08 =
    IndexedSet("SetBlock08", kCmdSetBlock08, 48, kCmdGetBlock07);
inline constexpr CommandSpec kGetBlock05 = IndexedGet("GetBlock05", kCmdGetBlock05, 24);
inline constexpr CommandSpec kSetBlock06 =
    IndexedSet("SetBlock06", kCmdSetBlock06, 24, kCmdGetBlock05);
inline constexpr CommandSpec kGetBlock27 = IndexedGet("GetBlock27", kCmdGetBlock27, 28);
inline constexpr CommandSpec kSetBlock28 =
    IndexedSet("SetBlock28", kCmdSetBlock28, 28, kCmdGetBlock27);
inline constexpr CommandSpec kGetBlock33 = IndexedGet("GetBlock33", kCmdGetBlock33, 16);
inline constexpr CommandSpec kSetBlock41 =
    IndexedSet("SetBlock41", kCmdSetBlock41, 32, kCmdSetBlock41);
inline constexpr CommandSpec kGetBlock42 = IndexedGet("GetBlock42", kCmdGetBlock42, 8);
inline constexpr CommandSpec kSetBlock43 =
    IndexedSet("SetBlock43", kCmdSetBlock43, 8, kCmdGetBlock42);
inline constexpr CommandSpec kGetNetworkConfig =
    Get("GetNetworkConfig", kCmdGetNetworkConfig, kNetworkConfigSize, kCmdGetNetworkConfig);
inline constexpr CommandSpec kSetBlock4A =
    Set("SetBlock4A", kCmdSetBlock4A, kNetworkConfigSize, kCmdGetNetworkConfig);
inline constexpr CommandSpec kGetEntryList14 =
    Get("GetEntryList14", kCmdGetEntryList14, kEntryListReadSize);
inline constexpr CommandSpec kSetEntryList17 = {"SetEntryList17",
                                                kCmdSetEntryList17,
                                                kEntryList,
                                                kEntryListReadSize,
                                                kWordReply,
                                                kStatusWordSize,
                                                0,
                                                ReplyWait::kReply,
                                                Success::kStatusWordZero,
                                                0};
// The request is a whole block too: its first word, the index, then zeros.
inline constexpr CommandSpec kGetBlock18 = {"GetBlock18",
                                            kCmdGetBlock18,
                                            kIndexedGet,
                                            kBlock18Size,
                                            kDataReply,
                                            kBlock18Size,
                                            4,
                                            ReplyWait::kReply,
                                            Success::kReplyReceived,
                                            kCmdGetBlock18};
inline constexpr CommandSpec kSetBlock19 =
    IndexedSet("SetBlock19", kCmdSetBlock19, kBlock18Size, kCmdGetBlock18, 4);
inline constexpr CommandSpec kGetWord54 = Get("GetWord54", kCmdGetWord54, 4);
inline constexpr CommandSpec kSetWord55 = {"SetWord55",
                                           kCmdSetWord55,
                                           kWord,
                                           4,
                                           kWordReply,
                                           kStatusWordSize,
                                           0,
                                           ReplyWait::kReply,
                                           Success::kStatusWordZero,
                                           0};
inline constexpr CommandSpec kGetDeviceInfo =
    Get("GetDeviceInfo", kCmdGetDeviceInfo, kDeviceInfoSize, kCmdGetDeviceInfo);
inline constexpr CommandSpec kGetDeviceInfoExtended =
    Get("GetDeviceInfoExtended", kCmdGetDeviceInfo, kDeviceInfoExtendedSize, kCmdGetDeviceInfo);
inline constexpr CommandSpec kGetBlock4E = Get("GetBlock4E", kCmdGetBlock4E, 512, kCmdGetBlock4E);
inline constexpr CommandSpec kGetTime = Get("GetTime", kCmdGetTime, sizeof(ClockBlock));
inline constexpr CommandSpec kSetTime = Set("SetTime", kCmdSetTime, sizeof(ClockBlock));
inline constexpr CommandSpec kGetBlock5D = IndexedGet("GetBlock5D", kCmdGetBlock5D, 136);
inline constexpr CommandSpec kExchangeBlock5E = {
    "ExchangeBlock5E", kCmdExchangeBlock5E,     kExchange,          168, kDataReply, 168, 0,
    ReplyWait::kReply, Success::kReplyReceived, kCmdExchangeBlock5E};
inline constexpr CommandSpec kActOnIndex37 = {
    "ActOnIndex37",    kCmdActOnIndex37,         kIndex, 4, kWordReply, kStatusWordSize, 0,
    ReplyWait::kReply, Success::kStatusWordZero, 0};
inline constexpr CommandSpec kGetBlock5B = IndexedGet("GetBlock5B", kCmdGetBlock5B, 112);
inline constexpr CommandSpec kSetBlock5C =
    IndexedSet("SetBlock5C", kCmdSetBlock5C, 112, kCmdGetBlock5B);
inline constexpr CommandSpec kGetBlock58 = IndexedGet("GetBlock58", kCmdGetBlock58, 140);
inline constexpr CommandSpec kSetBlock59 =
    IndexedSet("SetBlock59", kCmdSetBlock59, 140, kCmdGetBlock58);
// The caller gives the capacity; a device holds a 256-byte block.
inline constexpr CommandSpec kGetBlock5A = Get("GetBlock5A", kCmdGetBlock5A, 0, kCmdGetBlock5A);
inline constexpr size_t kBlock5ADeviceSize = 256;
inline constexpr CommandSpec kSetMac = Set("SetMac", kCmdSetMac, sizeof(MacRequest));
inline constexpr CommandSpec kSetSerialNumber =
    Set("SetSerialNumber", kCmdSetSerialNumber, sizeof(SerialNumberRequest));
// Any reply of at most 4 bytes will do, whatever its word says.
inline constexpr CommandSpec kCommand1D = {
    "Command1D",       kCmdCommand1D,           kAction, 0, kWordReply, kStatusWordSize, 0,
    ReplyWait::kReply, Success::kReplyReceived, 0};
inline constexpr CommandSpec kGetBlock1062 =
    Get("GetBlock1062", kCmdGetBlock1062, 37, kCmdGetBlock1062);
inline constexpr CommandSpec kSetBlock1063 =
    Set("SetBlock1063", kCmdSetBlock1063, 37, kCmdGetBlock1062);
inline constexpr CommandSpec kCorrectBadPixels =
    Action("CorrectBadPixels", kCmdCorrectBadPixels, ReplyWait::kLongReply);
inline constexpr CommandSpec kSetModel = Set("SetModel", kCmdSetModel, sizeof(ModelRequest));
inline constexpr CommandSpec kControlLens =
    Set("ControlLens", kCmdControlLens, sizeof(LensCommand));
inline constexpr CommandSpec kResetBackFocus = Action("ResetBackFocus", kCmdResetBackFocus);
inline constexpr CommandSpec kSetBackFocusTest =
    Set("SetBackFocusTest", kCmdSetBackFocusTest, sizeof(FocusTestCommand));
// The block's first word as body; the device answers with its whole block.
inline constexpr CommandSpec kGetCameraType = {
    "GetCameraType",   kCmdGetCameraType,       kWord, 4, kDataReply, sizeof(CameraTypeBlock), 0,
    ReplyWait::kReply, Success::kReplyReceived, 0};
inline constexpr CommandSpec kSetCameraType =
    Set("SetCameraType", kCmdSetCameraType, sizeof(CameraTypeBlock));

}  // namespace command

// Every command of the catalogue, in the order server declares them.
inline constexpr CommandSpec kCommandCatalogue[] = {
    command::kReboot,          command::kCommand12,        command::kGetBlock03,
    command::kSetBlock04,      command::kGetBlock07,       command::kSetBlock08,
    command::kGetBlock05,      command::kSetBlock06,       command::kGetBlock27,
    command::kSetBlock28,      command::kGetBlock33,       command::kSetBlock41,
    command::kGetBlock42,      command::kSetBlock43,       command::kGetNetworkConfig,
    command::kSetBlock4A,      command::kGetEntryList14,   command::kSetEntryList17,
    command::kGetBlock18,      command::kSetBlock19,       command::kGetWord54,
    command::kSetWord55,       command::kGetDeviceInfo,    command::kGetDeviceInfoExtended,
    command::kGetBlock4E,      command::kGetTime,          command::kSetTime,
    command::kGetBlock5D,      command::kExchangeBlock5E,  command::kActOnIndex37,
    command::kGetBlock5B,      command::kSetBlock5C,       command::kGetBlock58,
    command::kSetBlock59,      command::kGetBlock5A,       command::kSetMac,
    command::kSetSerialNumber, command::kCommand1D,        command::kGetBlock1062,
    command::kSetBlock1063,    command::kCorrectBadPixels, command::kSetModel,
    command::kControlLens,     command::kResetBackFocus,   command::kSetBackFocusTest,
    command::kGetCameraType,   command::kSetCameraType,
};

// The first entry with `code` (GetDeviceInfo for the code it shares with
// GetDeviceInfoExtended), or null for a code outside the catalogue.
constexpr const CommandSpec* FindCommand(uint32_t code) {
  for (const CommandSpec& catalogued : kCommandCatalogue) {
    if (catalogued.code == code) return &catalogued;
  }
  return nullptr;
}

// The entry named `name`, or null.
constexpr const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& catalogued : kCommandCatalogue) {
    if (catalogued.name == name) return &catalogued;
  }
  return nullptr;
}

static_assert(std::size(kCommandCatalogue) == 47);
static_assert(FindCommand(kCmdGetDeviceInfo)->replyCapacity == kDeviceInfoSize);

}  // namespace brenlow
