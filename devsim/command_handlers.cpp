/*
 * Answers device commands for a simulated device, by looking up a handler for the command code and
 * letting it append replies to the context. Handlers check the body first, then read or change the
 * device state, then queue a status word, a data block or a bodiless refusal. Most block commands
 * share a few generic handlers driven by the catalogue's sizes, offsets and block codes, and they
 * keep their bytes in one map in the state. A compile-time check ties the handler table to the
 * catalogue in both directions.
 */
#include "devsim/command_handlers.h"

#include <optional>

#include "control/blocks.h"
#include "control/catalogue.h"
#include "devsim/device_config.h"
#include "platform/bytes/byte_cursor.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

namespace {

using Clock = DeviceState::Clock;

// Dereferences the look-up without a test, so it may be used only where the command code is in the
// catalogue. The assertion below the handler table guarantees that for handlers found by code.
const CommandSpec& Catalogued(const CommandContext& c) {
  return *FindCommand(c.command);
}

void Status(CommandContext& c, bool ok) {
  // A failure here is still an ordinary reply whose body carries kRefused. Commands that answer
  // with data use Refuse instead, which sends no body.
  c.out.messages.push_back(StatusReply(c.command, ok ? 0 : kRefused));
}
void Data(CommandContext& c, const void* data, size_t length) {
  // DataReply copies the bytes into the message, so handlers may pass a local variable or a block
  // they are about to overwrite.
  c.out.messages.push_back(DataReply(c.command, data, length));
}
void Refuse(CommandContext& c) {
  c.out.messages.push_back(Refusal(c.command));
}

// The word at `offset` of the body; the caller has checked the length.
int32_t BodyWord(const CommandContext& c, size_t offset) {
  return LoadLe<int32_t>(c.body + offset);
}

bool IndexValid(const CommandContext& c, int32_t index) {
  // Valid indexes run from 0 to indexCount - 1; with a count of 0 every index is refused.
  return index >= 0 && index < c.state.summary.indexCount;
}

// The record the body holds when it has exactly the record's size.
template <typename T>
std::optional<T> BodyRecord(const CommandContext& c) {
  // The size must match exactly, so a longer body is refused as well as a short one.
  if (c.length != sizeof(T)) return std::nullopt;
  ByteReader reader(c.body, c.length);
  T record{};
  if (!reader.ReadRecord(record)) return std::nullopt;
  return record;
}

// The block kept under (readCode, index), made `size` bytes long. A new
// indexed block starts as zeros with its index word at `indexOffset`.
std::vector<uint8_t>& Slot(CommandContext& c, uint32_t readCode, int32_t index, size_t size,
                           size_t indexOffset, bool indexed) {
  // try_emplace leaves an existing block as it is and reports whether this call created it, so the
  // zero fill below happens once per key.
  auto [it, added] = c.state.blocks.try_emplace({readCode, index});
  std::vector<uint8_t>& block = it->second;
  // The index word takes 4 bytes, so a block too small to hold it at that offset is left without
  // one.
  if (added && indexed && size >= indexOffset + 4) {
    block.assign(size, 0);
    StoreLe(block.data() + indexOffset, index);
  }
  // Fits the block to the caller's size and keeps the bytes that remain. A 40-byte block asked for
  // at 64 gains 24 zeros; asked for at 32 it loses its last 8 for good.
  block.resize(size, 0);
  return block;
}

// An indexed request of the command's size whose index word is valid.
bool IndexedRequestValid(const CommandContext& c, const CommandSpec& catalogued) {
  // The length test must come first, because BodyWord reads the body without checking it.
  return c.length == catalogued.requestSize && IndexValid(c, BodyWord(c, catalogued.indexOffset));
}

// --- the shapes the catalogue shares -----------------------------------------

void EmptyAction(CommandContext& c) {
  // Changes no device state; a body of any length but zero is answered with a refusing status
  // word.
  Status(c, c.length == 0);
}

void IndexedGetBlock(CommandContext& c) {
  const CommandSpec& catalogued = Catalogued(c);
  if (!IndexedRequestValid(c, catalogued)) {
    Refuse(c);
    return;
  }
  // The block is filed under the catalogue's `block` code and not the command's own, so a get and
  // a set see the same bytes when their rows name the same block.
  auto& slot = Slot(c, catalogued.block, BodyWord(c, catalogued.indexOffset),
                    catalogued.replyCapacity, catalogued.indexOffset, true);
  Data(c, slot.data(), slot.size());
}

void IndexedSetBlock(CommandContext& c) {
  const CommandSpec& catalogued = Catalogued(c);
  if (!IndexedRequestValid(c, catalogued)) {
    Status(c, false);
    return;
  }
  // Slot only finds or creates the entry here; assign then replaces all its bytes, index word
  // included, with the request just checked.
  Slot(c, catalogued.block, BodyWord(c, catalogued.indexOffset), catalogued.requestSize,
       catalogued.indexOffset, true)
      .assign(c.body, c.body + c.length);
  Status(c, true);
}

void GetBlock(CommandContext& c) {
  const CommandSpec& catalogued = Catalogued(c);
  // Blocks without an index are kept under index 0, and passing false stops Slot from writing an
  // index word into them. One never set reads as zeros.
  auto& slot = Slot(c, catalogued.block, 0, catalogued.replyCapacity, 0, false);
  Data(c, slot.data(), slot.size());
}

void SetBlock(CommandContext& c) {
  const CommandSpec& catalogued = Catalogued(c);
  if (c.length != catalogued.requestSize) {
    Status(c, false);
    return;
  }
  Slot(c, catalogued.block, 0, catalogued.requestSize, 0, false).assign(c.body, c.body + c.length);
  Status(c, true);
}

// --- commands with state of their own ------------------------------------------

void Reboot(CommandContext& c) {
  // The body is not examined, so a reboot request of any length succeeds. The status goes out in
  // the same result that raises the reboot flag, and rebootUntil marks when the simulated restart
  // ends.
  Status(c, true);
  ++c.state.reboots;
  c.state.rebootUntil = Clock::now() + c.rebootTime;
  c.out.reboot = true;
}

void GetNetworkConfig(CommandContext& c) {
  auto& slot = Slot(c, kCmdGetNetworkConfig, 0, kNetworkConfigSize, 0, false);
  // The gateway in the device entry takes precedence over the one in the stored block, so it is
  // written in again before every reply.
  SetNetworkConfigGateway(slot.data(), slot.size(), ReadText(c.state.entry.netParams.gateway));
  Data(c, slot.data(), slot.size());
}

void SetNetworkConfig(CommandContext& c) {
  if (c.length != command::kSetBlock4A.requestSize) {
    Status(c, false);
    return;
  }
  Slot(c, kCmdGetNetworkConfig, 0, kNetworkConfigSize, 0, false).assign(c.body, c.body + c.length);
  // The entry must follow the block, because the next read copies the entry's gateway over the
  // block's and would bring back the old one.
  WriteText(c.state.entry.netParams.gateway, NetworkConfigGateway(c.body, c.length));
  Status(c, true);
}

void GetEntryList(CommandContext& c) {
  Data(c, c.state.entryList.data(), c.state.entryList.size());
}

void SetEntryList(CommandContext& c) {
  // The body must be a whole number of entries within the request limit. An empty body passes both
  // tests and clears the list.
  if (c.length % kEntrySize != 0 || c.length > command::kSetEntryList17.requestSize) {
    Status(c, false);
    return;
  }
  c.state.entryList.assign(c.body, c.body + c.length);
  Status(c, true);
}

void GetWord(CommandContext& c) {
  Data(c, &c.state.word, sizeof c.state.word);
}

void SetWord(CommandContext& c) {
  if (c.length != command::kSetWord55.requestSize) {
    Status(c, false);
    return;
  }
  c.state.word = BodyWord(c, 0);
  Status(c, true);
}

void GetDeviceInfo(CommandContext& c) {
  // The long form from devices whose type code asks the PC to read it.
  size_t size = c.state.summary.deviceType >= kExtendedDeviceInfoType
                    ? command::kGetDeviceInfoExtended.replyCapacity
                    : command::kGetDeviceInfo.replyCapacity;
  // This is a copy, not a reference: the model and serial number go into the reply only, and later
  // changes to them show up without touching the stored block.
  std::vector<uint8_t> info = Slot(c, kCmdGetDeviceInfo, 0, size, 0, false);
  SetDeviceInfoTexts(info.data(), info.size(), c.state.model, c.state.serialNumber);
  Data(c, info.data(), info.size());
}

void GetTime(CommandContext& c) {
  ClockBlock clock = c.state.RunningClock();
  Data(c, &clock, sizeof clock);
}

void SetTime(CommandContext& c) {
  std::optional<ClockBlock> clock = BodyRecord<ClockBlock>(c);
  // Testing the optional first protects the field reads. A second of 60 is accepted, which leaves
  // room for a leap second, and the day is checked against 31 whatever the month.
  bool ok = clock && clock->month >= 1 && clock->month <= 12 && clock->day >= 1 &&
            clock->day <= 31 && clock->hour < 24 && clock->minute < 60 && clock->second < 61 &&
            clock->milliseconds < 1000;
  if (ok) {
    c.state.clock = *clock;
    // The time set and the moment it was set belong together and are replaced as a pair; a refused
    // request changes neither.
    c.state.clockSetAt = Clock::now();
  }
  Status(c, ok);
}

void ExchangeBlock(CommandContext& c) {
  const CommandSpec& catalogued = Catalogued(c);
  if (!IndexedRequestValid(c, catalogued)) {
    Refuse(c);
    return;
  }
  // Answers with its own block for the index and keeps the one it was sent.
  auto& slot = Slot(c, catalogued.block, BodyWord(c, catalogued.indexOffset),
                    catalogued.replyCapacity, 0, true);
  // The reply must be queued before the assign, or the sender would get its own block back. The
  // first exchange for an index returns zeros with the index word at offset 0, and the next
  // returns what the first one sent, fitted to the reply size.
  Data(c, slot.data(), slot.size());
  slot.assign(c.body, c.body + c.length);
}

void ActOnIndex(CommandContext& c) {
  // Only validates the request and changes nothing; the length test again guards the word read.
  Status(c, c.length == command::kActOnIndex37.requestSize && IndexValid(c, BodyWord(c, 0)));
}

void GetBlock5A(CommandContext& c) {
  // The reply size comes from a constant of its own instead of the catalogue row's capacity, which
  // is why this command does not use GetBlock.
  auto& slot = Slot(c, kCmdGetBlock5A, 0, command::kBlock5ADeviceSize, 0, false);
  Data(c, slot.data(), slot.size());
}

void SetMac(CommandContext& c) {
  std::optional<MacRequest> request = BodyRecord<MacRequest>(c);
  // Keeps the text as received, without parsing it; the binary MAC in the device entry does not
  // change.
  if (request) c.state.macText = ReadText(request->macText);
  Status(c, request.has_value());
}

void SetSerialNumber(CommandContext& c) {
  std::optional<SerialNumberRequest> request = BodyRecord<SerialNumberRequest>(c);
  if (request) c.state.serialNumber = ReadText(request->serialNumber);
  Status(c, request.has_value());
}

void Command1D(CommandContext& c) {
  // Reports success whatever the body holds.
  c.out.messages.push_back(StatusReply(c.command, 0));
}

void CorrectBadPixels(CommandContext& c) {
  if (c.length == 0) ++c.state.badPixelCorrections;
  Status(c, c.length == 0);
}

void SetModel(CommandContext& c) {
  std::optional<ModelRequest> request = BodyRecord<ModelRequest>(c);
  if (request) c.state.model = ReadText(request->model);
  Status(c, request.has_value());
}

// Applies a lens command to the lens state; false for one the lens refuses.
bool MoveLens(LensState& lens, const LensCommand& command) {
  // Each case checks its arguments before it changes the lens, so a refused command leaves the
  // state as it was, lastCommand included. Unlisted actions and groups are refused.
  bool ok = true;
  switch (command.action) {
    case 1:  // start calibration
      // A start while calibration is already running is accepted and leaves the flag set.
      ok = command.group == 0 && command.parameter == 0;
      if (ok) lens.calibrating = true;
      break;
    case 3:  // end calibration: only while one runs
      ok = command.group == 0 && command.parameter == 0 && lens.calibrating;
      if (ok) lens.calibrating = false;
      break;
    case 2:
      switch (command.group) {
        case 1:  // move to wide, flange-back or tele
          ok = command.parameter >= 1 && command.parameter <= 3;
          if (ok) lens.position = command.parameter;
          break;
        case 2:
          ok = command.parameter == 0;
          if (ok) ++lens.autoFocusRuns;
          break;
        case 3:
          ok = command.parameter <= 1;
          // Parameter 1 steps forward and 0 steps back, so the sequence 1, 1, 0 leaves a net
          // change of +1. ResetBackFocus returns the count to 0.
          if (ok) lens.focusSteps += command.parameter == 1 ? 1 : -1;
          break;
        case 0xFF:
          ok = command.parameter == 0;
          if (ok) ++lens.calibrationsSubmitted;
          break;
        default:
          ok = false;
      }
      break;
    default:
      ok = false;
  }
  if (ok) lens.lastCommand = command;
  return ok;
}

void ControlLens(CommandContext& c) {
  std::optional<LensCommand> lens = BodyRecord<LensCommand>(c);
  // The && keeps MoveLens from running when the body is not exactly one LensCommand.
  Status(c, lens && MoveLens(c.state.lens, *lens));
}

void ResetBackFocus(CommandContext& c) {
  if (c.length == 0) {
    ++c.state.lens.backFocusResets;
    c.state.lens.focusSteps = 0;
  }
  Status(c, c.length == 0);
}

void SetBackFocusTest(CommandContext& c) {
  std::optional<FocusTestCommand> test = BodyRecord<FocusTestCommand>(c);
  // Only 0 and 1 are accepted; a value of 2 is refused and the test flag keeps its setting.
  bool ok = test && test->start <= 1;
  if (ok) c.state.lens.backFocusTest = test->start == 1;
  Status(c, ok);
}

void GetCameraType(CommandContext& c) {
  if (c.length != command::kGetCameraType.requestSize) {
    Refuse(c);
    return;
  }
  CameraTypeBlock reply = c.state.cameraType;
  // The request's word is echoed in a copy of the reply, so the stored block keeps its own first
  // word.
  reply.firstWord = BodyWord(c, 0);
  Data(c, &reply, sizeof reply);
}

void SetCameraType(CommandContext& c) {
  std::optional<CameraTypeBlock> block = BodyRecord<CameraTypeBlock>(c);
  if (block) c.state.cameraType = *block;
  Status(c, block.has_value());
}

// Pairs a command code with its handler; several codes may share one handler, which tells them
// apart through the context's command.
struct HandlerRow {
  uint32_t code;
  CommandHandler handler;
};

// One row per code of the catalogue.
constexpr HandlerRow kHandlers[] = {
    {kCmdReboot, Reboot},
    {kCmdCommand12, EmptyAction},
    {kCmdGetBlock03, IndexedGetBlock},
    {kCmdSetBlock04, IndexedSetBlock},
    {kCmdGetBlock07, IndexedGetBlock},
    {kCmdSetBlock08, IndexedSetBlock},
    {kCmdGetBlock05, IndexedGetBlock},
    {kCmdSetBlock06, IndexedSetBlock},
    {kCmdGetBlock27, IndexedGetBlock},
    {kCmdSetBlock28, IndexedSetBlock},
    {kCmdGetBlock33, IndexedGetBlock},
    {kCmdSetBlock41, IndexedSetBlock},
    {kCmdGetBlock42, IndexedGetBlock},
    {kCmdSetBlock43, IndexedSetBlock},
    {kCmdGetNetworkConfig, GetNetworkConfig},
    {kCmdSetBlock4A, SetNetworkConfig},
    {kCmdGetEntryList14, GetEntryList},
    {kCmdSetEntryList17, SetEntryList},
    {kCmdGetBlock18, IndexedGetBlock},
    {kCmdSetBlock19, IndexedSetBlock},
    {kCmdGetWord54, GetWord},
    {kCmdSetWord55, SetWord},
    {kCmdGetDeviceInfo, GetDeviceInfo},
    {kCmdGetBlock4E, GetBlock},
    {kCmdGetTime, GetTime},
    {kCmdSetTime, SetTime},
    {kCmdGetBlock5D, IndexedGetBlock},
    {kCmdExchangeBlock5E, ExchangeBlock},
    {kCmdActOnIndex37, ActOnIndex},
    {kCmdGetBlock5B, IndexedGetBlock},
    {kCmdSetBlock5C, IndexedSetBlock},
    {kCmdGetBlock58, IndexedGetBlock},
    {kCmdSetBlock59, IndexedSetBlock},
    {kCmdGetBlock5A, GetBlock5A},
    {kCmdSetMac, SetMac},
    {kCmdSetSerialNumber, SetSerialNumber},
    {kCmdCommand1D, Command1D},
    {kCmdGetBlock1062, GetBlock},
    {kCmdSetBlock1063, SetBlock},
    {kCmdCorrectBadPixels, CorrectBadPixels},
    {kCmdSetModel, SetModel},
    {kCmdControlLens, ControlLens},
    {kCmdResetBackFocus, ResetBackFocus},
    {kCmdSetBackFocusTest, SetBackFocusTest},
    {kCmdGetCameraType, GetCameraType},
    {kCmdSetCameraType, SetCameraType},
};

// Compares the two tables by code in both directions, so a command added to only one of them stops
// the build.
constexpr bool EveryCatalogueCodeHandled() {
  for (const CommandSpec& catalogued : kCommandCatalogue) {
    bool found = false;
    for (const HandlerRow& row : kHandlers) found = found || row.code == catalogued.code;
    if (!found) return false;
  }
  // Compared by code, not through FindCommand's pointer: a sanitizer build
  // does not treat a pointer's null check as a constant expression.
  for (const HandlerRow& row : kHandlers) {
    bool known = false;
    for (const CommandSpec& catalogued : kCommandCatalogue)
      known = known || catalogued.code == row.code;
    if (!known) return false;
  }
  return true;
}
static_assert(EveryCatalogueCodeHandled());

}  // namespace

CommandHandler FindCommandHandler(uint32_t code) {
  // Returns a callable handler for every code, since unmatched codes get RefuseUnknown, and
  // callers need no null check.
  for (const HandlerRow& row : kHandlers) {
    if (row.code == code) return row.handler;
  }
  return RefuseUnknown;
}

void RefuseUnknown(CommandContext& context) {
  Refuse(context);
}

ReplyMessage StatusReply(uint32_t code, int32_t word) {
  // The header field stays 0 even when the word reports a refusal; only Refusal sets that field to
  // kRefused.
  ReplyMessage message{code, 0, std::vector<uint8_t>(kStatusWordSize)};
  StoreLe(message.body.data(), word);
  return message;
}

ReplyMessage DataReply(uint32_t code, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return ReplyMessage{code, 0, std::vector<uint8_t>(bytes, bytes + length)};
}

ReplyMessage Refusal(uint32_t code) {
  return ReplyMessage{code, kRefused, {}};
}

bool RepliesWithStatusWord(uint32_t code) {
  const CommandSpec* catalogued = FindCommand(code);
  // A code outside the catalogue gives false, and the null test must come before the row is read.
  return catalogued != nullptr && catalogued->reply == ReplyBody::kStatusWord;
}

}  // namespace brenlow::devsim
