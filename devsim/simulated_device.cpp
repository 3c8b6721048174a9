#include "devsim/simulated_device.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/text/fixed_text.h"
#include "discovery/discovery.h"
#include "netdialogs/dotted_quad.h"
#include "provisioning/init_session.h"

namespace brenlow::devsim {

namespace {

// Commands whose request and reply are opaque blocks of a fixed size. A set
// and the get that reads the same block share `slot`.
enum class Shape { kIndexedGet, kIndexedSet, kGet, kSet, kAction };

struct BlockCommand {
  uint32_t code;
  Shape shape;
  size_t size;
  uint32_t slot;
  size_t indexOffset;  // where the index word sits in an indexed set's block
};

constexpr BlockCommand kBlockCommands[] = {
    {kCmdCommand12, Shape::kAction, 0, 0, 0},
    {kCmdGetBlock03, Shape::kIndexedGet, 20, kCmdGetBlock03, 0},
    {kCmdSetBlock04, Shape::kIndexedSet, 20, kCmdGetBlock03, 0},
    {kCmdGetBlock07, Shape::kIndexedGet, 48, kCmdGetBlock07, 0},
    {kCmdSetBlock08, Shape::kIndexedSet, 48, kCmdGetBlock07, 0},
    {kCmdGetBlock05, Shape::kIndexedGet, 24, kCmdGetBlock05, 0},
    {kCmdSetBlock06, Shape::kIndexedSet, 24, kCmdGetBlock05, 0},
    {kCmdGetBlock27, Shape::kIndexedGet, 28, kCmdGetBlock27, 0},
    {kCmdSetBlock28, Shape::kIndexedSet, 28, kCmdGetBlock27, 0},
    {kCmdGetBlock33, Shape::kIndexedGet, 16, kCmdGetBlock33, 0},
    {kCmdSetBlock41, Shape::kIndexedSet, 32, kCmdSetBlock41, 0},
    {kCmdGetBlock42, Shape::kIndexedGet, 8, kCmdGetBlock42, 0},
    {kCmdSetBlock43, Shape::kIndexedSet, 8, kCmdGetBlock42, 0},
    {kCmdSetBlock19, Shape::kIndexedSet, kBlock18Size, kCmdGetBlock18, 4},
    {kCmdGetBlock4E, Shape::kGet, 512, kCmdGetBlock4E, 0},
    {kCmdGetBlock5D, Shape::kIndexedGet, 136, kCmdGetBlock5D, 0},
    {kCmdGetBlock5B, Shape::kIndexedGet, 112, kCmdGetBlock5B, 0},
    {kCmdSetBlock5C, Shape::kIndexedSet, 112, kCmdGetBlock5B, 0},
    {kCmdGetBlock58, Shape::kIndexedGet, 140, kCmdGetBlock58, 0},
    {kCmdSetBlock59, Shape::kIndexedSet, 140, kCmdGetBlock58, 0},
    {kCmdGetBlock1062, Shape::kGet, 37, kCmdGetBlock1062, 0},
    {kCmdSetBlock1063, Shape::kSet, 37, kCmdGetBlock1062, 0},
};

// Size of the block GetBlock5A reads; the client reads up to its own capacity.
constexpr size_t kBlock5ASize = 256;
constexpr size_t kExchangeBlockSize = 168;
constexpr size_t kMaxEntryListBytes = kEntryListReadSize;
constexpr std::string_view kSensorMarkerPrefix = "touch /opt/ipcam/share/sensor/";

const BlockCommand* FindBlockCommand(uint32_t code) {
  for (const BlockCommand& command : kBlockCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

bool RepliesWithStatusWord(uint32_t code) {
  if (const BlockCommand* block = FindBlockCommand(code)) {
    return block->shape != Shape::kIndexedGet && block->shape != Shape::kGet;
  }
  switch (code) {
    case kCmdReboot:
    case kCmdSetBlock4A:
    case kCmdSetEntryList17:
    case kCmdSetWord55:
    case kCmdSetTime:
    case kCmdActOnIndex37:
    case kCmdSetMac:
    case kCmdSetSerialNumber:
    case kCmdCommand1D:
    case kCmdCorrectBadPixels:
    case kCmdSetModel:
    case kCmdControlLens:
    case kCmdResetBackFocus:
    case kCmdSetBackFocusTest:
    case kCmdSetCameraType:
      return true;
    default:
      return false;
  }
}

int32_t ReadInt32(const uint8_t* p) {
  int32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

void WriteInt32(uint8_t* p, int32_t value) { std::memcpy(p, &value, 4); }

ReplyMessage StatusReply(uint32_t code, int32_t word) {
  ReplyMessage message{code, 0, std::vector<uint8_t>(4)};
  WriteInt32(message.body.data(), word);
  return message;
}

ReplyMessage DataReply(uint32_t code, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return ReplyMessage{code, 0, std::vector<uint8_t>(bytes, bytes + length)};
}

// A get the device cannot carry out: header status set, no body.
ReplyMessage Refusal(uint32_t code) { return ReplyMessage{code, kRefused, {}}; }

template <typename T>
std::optional<T> ReadRecord(const uint8_t* body, size_t length) {
  if (length != sizeof(T)) return std::nullopt;
  T record;
  std::memcpy(&record, body, sizeof record);
  return record;
}


}  // namespace

SimulatedDevice::SimulatedDevice(DeviceConfig config)
    : protocol_(config.protocol),
      mac_([&] {
        MacAddress mac{};
        std::memcpy(mac.data(), config.entry.macAddress, 6);
        return mac;
      }()),
      listen_(config.listen),
      controlPort_(config.controlPort),
      rebootTime_(config.rebootTime),
      extraEntries_(std::move(config.extraEntries)),
      entriesPerFrame_(std::max<size_t>(1, config.entriesPerFrame)),
      replyDelay_(config.replyDelay),
      replyCount_(std::max(1, config.replyCount)),
      acceptLegacyChangeIp_(config.acceptLegacyChangeIp || config.protocol == Protocol::kLegacy),
      applyDelay_(config.applyDelay),
      ignoreAddressChange_(config.ignoreAddressChange),
      credentials_(std::move(config.credentials)),
      entry_(config.entry),
      summary_(config.summary),
      faults_(std::move(config.faults)),
      model_(std::move(config.model)),
      serialNumber_(std::move(config.serialNumber)),
      macText_(config.macText.empty() ? FormatMac(config.entry.macAddress) : config.macText),
      clock_(config.clock.year == 0 ? LocalClockBlock(std::chrono::system_clock::now()) : config.clock),
      clockSetAt_(Clock_::now()),
      cameraType_(config.cameraType),
      blocks_(std::move(config.blocks)) {}

// --- discovery ---------------------------------------------------------------

FrameOutcome SimulatedDevice::HandleFrame(const uint8_t* frame, size_t length) {
  FrameOutcome out;
  if (frame != nullptr && length >= kEthernetHeaderSize + 28 && frame[12] == 0x08 && frame[13] == 0x06) {
    std::lock_guard lock(mutex_);
    ApplyPendingLocked();
    if (!RebootingLocked()) AnswerArp(frame, length, out);
    return out;
  }
  if (frame == nullptr || length < kEthernetHeaderSize || frame[12] != 0x83 || frame[13] != 0x33) {
    return out;
  }
  const bool toMe = std::memcmp(frame, mac_.data(), 6) == 0;
  const bool broadcast = std::memcmp(frame, kBroadcastMac, 6) == 0;
  std::lock_guard lock(mutex_);
  if (!toMe && !broadcast) return out;
  ApplyPendingLocked();
  if (recordFrames_) frames_.push_back({std::vector<uint8_t>(frame, frame + length)});
  if (RebootingLocked()) return out;
  out.delay = replyDelay_;
  out.repeat = replyCount_;

  const bool velmor =
      length >= kDiscoveryBodyOffset && std::memcmp(frame + kEthernetHeaderSize, "VELMOR", 6) == 0;
  DiscoveryHeader header{};
  if (velmor) std::memcpy(&header, frame + kEthernetHeaderSize, sizeof header);

  if (protocol_ == Protocol::kCurrent && velmor) {
    // A body cut short (the legacy form of the probe carries only the first
    // 46 bytes of its 128) is not a request this device knows.
    if (length - kDiscoveryBodyOffset < header.bodyLength) return out;
    if (header.command == kCommandSearchProbe) {
      AnswerSearch(frame, header.sequence, out);
    } else if (header.command == kCommandSetNetwork && toMe && header.bodyLength == sizeof(NetParams)) {
      NetParams params;
      std::memcpy(&params, frame + kDiscoveryBodyOffset, sizeof(NetParams));
      out.addressChanged = TakeNetParamsLocked(params);
    }
    return out;
  }
  if (protocol_ == Protocol::kLegacy && length == kEthernetHeaderSize + kLegacyProbeSize) {
    // Either 66 zero bytes or the first 66 bytes of a search probe.
    const uint8_t* payload = frame + kEthernetHeaderSize;
    bool zero = std::all_of(payload, payload + kLegacyProbeSize, [](uint8_t b) { return b == 0; });
    if (zero || (velmor && header.command == kCommandSearchProbe)) AnswerLegacyProbe(frame, out);
    return out;
  }
  if (acceptLegacyChangeIp_ && !velmor) out.addressChanged = ApplyChangeIp(frame, length);
  return out;
}

void SimulatedDevice::AnswerSearch(const uint8_t* probe, uint32_t sequence, FrameOutcome& out) const {
  std::vector<const DeviceEntry*> entries{&entry_};
  for (const DeviceEntry& extra : extraEntries_) entries.push_back(&extra);
  for (size_t first = 0; first < entries.size(); first += entriesPerFrame_) {
    size_t count = std::min(entriesPerFrame_, entries.size() - first);
    std::vector<uint8_t> frame(kDiscoveryBodyOffset + count * sizeof(DeviceEntry));
    // To the adapter that searched, from this device.
    EthernetHeader ethernet = MakeEthernetHeader(probe + 6, mac_.data());
    DiscoveryHeader header = MakeDiscoveryHeader(
        static_cast<uint32_t>(count * sizeof(DeviceEntry)), kCommandSearchReply, sequence);
    std::memcpy(frame.data(), &ethernet, sizeof ethernet);
    std::memcpy(frame.data() + kEthernetHeaderSize, &header, sizeof header);
    for (size_t k = 0; k < count; ++k) {
      std::memcpy(frame.data() + kDiscoveryBodyOffset + k * sizeof(DeviceEntry), entries[first + k],
                  sizeof(DeviceEntry));
    }
    out.frames.push_back(std::move(frame));
  }
}

void SimulatedDevice::AnswerLegacyProbe(const uint8_t* probe, FrameOutcome& out) const {
  std::vector<uint8_t> frame(kLegacyReplyFrameSize, 0);
  EthernetHeader ethernet = MakeEthernetHeader(probe + 6, mac_.data());
  std::memcpy(frame.data(), &ethernet, sizeof ethernet);
  LegacyDeviceInfo info = ToLegacyDeviceInfo(entry_);
  std::memcpy(frame.data() + kLegacyInfoOffset, &info, sizeof info);
  out.frames.push_back(std::move(frame));
}

bool SimulatedDevice::ApplyChangeIp(const uint8_t* frame, size_t length) {
  // 14 zero bytes, command 1, then MAC text, IP and mask texts of 32 bytes.
  constexpr size_t kCommandOffset = 28, kMacOffset = 32, kIpOffset = 64, kMaskOffset = 96;
  if (length < kMaskOffset + 32) return false;
  if (!std::all_of(frame + kEthernetHeaderSize, frame + kCommandOffset, [](uint8_t b) { return b == 0; })) {
    return false;
  }
  if (ReadInt32(frame + kCommandOffset) != 1) return false;
  char macText[32], ip[32], mask[32];
  std::memcpy(macText, frame + kMacOffset, 32);
  std::memcpy(ip, frame + kIpOffset, 32);
  std::memcpy(mask, frame + kMaskOffset, 32);
  uint8_t named[6];
  if (!ScanMacText(ReadText(macText), named) || std::memcmp(named, mac_.data(), 6) != 0) return false;
  NetParams params = pending_ ? pending_->second : entry_.netParams;
  WriteText(params.ipAddress, ReadText(ip));
  WriteText(params.subnetMask, ReadText(mask));
  return TakeNetParamsLocked(params);
}

bool SimulatedDevice::TakeNetParamsLocked(const NetParams& params) {
  if (ignoreAddressChange_) return false;
  if (applyDelay_.count() > 0) {
    pending_.emplace(Clock_::now() + applyDelay_, params);
    return false;
  }
  const std::string before = ReadText(entry_.netParams.ipAddress);
  entry_.netParams = params;
  return ReadText(entry_.netParams.ipAddress) != before;
}

void SimulatedDevice::ApplyPendingLocked() const {
  if (pending_ && Clock_::now() >= pending_->first) {
    entry_.netParams = pending_->second;
    pending_.reset();
  }
}

void SimulatedDevice::AnswerArp(const uint8_t* frame, size_t length, FrameOutcome& out) const {
  (void)length;
  // An ARP request (a probe too, whose sender address is 0.0.0.0) for this
  // device's address: a reply to the asking host.
  const uint8_t* arp = frame + kEthernetHeaderSize;
  const uint8_t kRequestHead[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  if (std::memcmp(arp, kRequestHead, sizeof kRequestHead) != 0) return;
  int parts[4];
  if (!ParseDottedQuad(ReadText(entry_.netParams.ipAddress), parts)) return;
  for (int i = 0; i < 4; ++i) {
    if (arp[24 + i] != static_cast<uint8_t>(parts[i])) return;
  }
  std::vector<uint8_t> reply(kEthernetHeaderSize + 28, 0);
  std::memcpy(reply.data(), arp + 8, 6);  // to the asker's hardware address
  std::memcpy(reply.data() + 6, mac_.data(), 6);
  reply[12] = 0x08, reply[13] = 0x06;
  uint8_t* r = reply.data() + kEthernetHeaderSize;
  std::memcpy(r, kRequestHead, 7);
  r[7] = 0x02;                           // reply
  std::memcpy(r + 8, mac_.data(), 6);    // sender: this device
  std::memcpy(r + 14, arp + 24, 4);      // at the address asked for
  std::memcpy(r + 18, arp + 8, 10);      // target: the asker (its hardware and protocol address)
  out.frames.push_back(std::move(reply));
}

// --- control -------------------------------------------------------------------

void SimulatedDevice::RecordRequest(uint64_t connection, uint32_t command, const uint8_t* body,
                                    size_t length) {
  std::lock_guard lock(mutex_);
  requests_.push_back({connection, command, std::vector<uint8_t>(body, body + length)});
}

std::optional<FaultRule> SimulatedDevice::RuleLocked(uint32_t command) const {
  for (const FaultRule& rule : faults_) {
    if (rule.command == kAnyCommand || rule.command == command) return rule;
  }
  return std::nullopt;
}

std::optional<FaultRule> SimulatedDevice::TransportFault(uint32_t command) const {
  std::lock_guard lock(mutex_);
  for (const FaultRule& rule : faults_) {
    if (rule.fault == ReplyFault::kStatusWord) continue;
    if (rule.command == kAnyCommand || rule.command == command) return rule;
  }
  return std::nullopt;
}

ControlOutcome SimulatedDevice::HandleRequest(bool loggedIn, uint32_t command, const uint8_t* body,
                                              size_t length) {
  ControlOutcome out;
  std::lock_guard lock(mutex_);
  if (command == kCmdLogin) {
    HandleLogin(body, length, out);
    return out;
  }
  if (!loggedIn) {
    out.messages.push_back(Refusal(command));
    return out;
  }
  std::optional<FaultRule> rule = RuleLocked(command);
  if (rule && rule->fault == ReplyFault::kStatusWord) {
    // The device refuses and changes nothing.
    // Commands that answer with data have no status word: the refusal
    // goes into the header instead.
    int32_t word = rule->value != 0 ? static_cast<int32_t>(rule->value) : kRefused;
    if (RepliesWithStatusWord(command)) {
      out.messages.push_back(StatusReply(command, word));
    } else {
      out.messages.push_back(ReplyMessage{command, static_cast<uint32_t>(word), {}});
    }
    return out;
  }
  HandleCommand(command, body, length, out);
  return out;
}

void SimulatedDevice::HandleLogin(const uint8_t* body, size_t length, ControlOutcome& out) {
  std::optional<LoginRequest> request = ReadRecord<LoginRequest>(body, length);
  std::optional<FaultRule> rule = RuleLocked(kCmdLogin);
  int32_t word = 0;
  if (rule && rule->fault == ReplyFault::kStatusWord) {
    word = rule->value != 0 ? static_cast<int32_t>(rule->value) : kRefused;
  } else if (!request || ReadText(request->userName) != credentials_.userName ||
             ReadText(request->password) != credentials_.password) {
    word = kRefused;
  }
  out.messages.push_back(StatusReply(kCmdLogin, word));
  if (word != 0) return;
  out.messages.push_back(DataReply(kCmdLoginSummary, &summary_, sizeof summary_));
  out.loggedIn = true;
}

bool SimulatedDevice::IndexValid(int32_t index) const {
  return index >= 0 && index < summary_.indexCount;
}

std::vector<uint8_t>& SimulatedDevice::Slot(uint32_t readCode, int32_t index, size_t size,
                                            size_t indexOffset, bool indexed) {
  auto [it, added] = blocks_.try_emplace({readCode, index});
  std::vector<uint8_t>& block = it->second;
  if (added && indexed && size >= indexOffset + 4) {
    block.assign(size, 0);
    WriteInt32(block.data() + indexOffset, index);
  }
  block.resize(size, 0);
  return block;
}

void SimulatedDevice::HandleCommand(uint32_t command, const uint8_t* body, size_t length,
                                    ControlOutcome& out) {
  auto status = [&](bool ok) { out.messages.push_back(StatusReply(command, ok ? 0 : kRefused)); };

  if (const BlockCommand* block = FindBlockCommand(command)) {
    switch (block->shape) {
      case Shape::kAction:
        status(length == 0);
        return;
      case Shape::kIndexedGet: {
        if (length != 4 || !IndexValid(ReadInt32(body))) {
          out.messages.push_back(Refusal(command));
          return;
        }
        auto& slot = Slot(block->slot, ReadInt32(body), block->size, 0, true);
        out.messages.push_back(DataReply(command, slot.data(), slot.size()));
        return;
      }
      case Shape::kIndexedSet: {
        if (length != block->size || !IndexValid(ReadInt32(body + block->indexOffset))) {
          status(false);
          return;
        }
        Slot(block->slot, ReadInt32(body + block->indexOffset), block->size, block->indexOffset, true)
            .assign(body, body + length);
        status(true);
        return;
      }
      case Shape::kGet: {
        auto& slot = Slot(block->slot, 0, block->size, 0, false);
        out.messages.push_back(DataReply(command, slot.data(), slot.size()));
        return;
      }
      case Shape::kSet:
        if (length != block->size) {
          status(false);
          return;
        }
        Slot(block->slot, 0, block->size, 0, false).assign(body, body + length);
        status(true);
        return;
    }
  }

  switch (command) {
    case kCmdReboot:
      status(true);
      ++reboots_;
      rebootUntil_ = Clock_::now() + rebootTime_;
      out.reboot = true;
      return;
    case kCmdGetNetworkConfig: {
      auto& slot = Slot(kCmdGetNetworkConfig, 0, kNetworkConfigSize, 0, false);
      char gateway[32];
      std::memcpy(gateway, entry_.netParams.gateway, sizeof gateway);
      std::memset(slot.data() + kNetworkConfigGatewayOffset, 0, sizeof gateway);
      std::memcpy(slot.data() + kNetworkConfigGatewayOffset, gateway, ReadText(gateway).size());
      out.messages.push_back(DataReply(command, slot.data(), slot.size()));
      return;
    }
    case kCmdSetBlock4A: {
      if (length != kNetworkConfigSize) {
        status(false);
        return;
      }
      Slot(kCmdGetNetworkConfig, 0, kNetworkConfigSize, 0, false).assign(body, body + length);
      char gateway[32];
      std::memcpy(gateway, body + kNetworkConfigGatewayOffset, sizeof gateway);
      WriteText(entry_.netParams.gateway, ReadText(gateway));
      status(true);
      return;
    }
    case kCmdGetEntryList14:
      out.messages.push_back(DataReply(command, entryList_.data(), entryList_.size()));
      return;
    case kCmdSetEntryList17:
      if (length % kEntrySize != 0 || length > kMaxEntryListBytes) {
        status(false);
        return;
      }
      entryList_.assign(body, body + length);
      status(true);
      return;
    case kCmdGetBlock18: {
      if (length != kBlock18Size || !IndexValid(ReadInt32(body + 4))) {
        out.messages.push_back(Refusal(command));
        return;
      }
      auto& slot = Slot(kCmdGetBlock18, ReadInt32(body + 4), kBlock18Size, 4, true);
      out.messages.push_back(DataReply(command, slot.data(), slot.size()));
      return;
    }
    case kCmdGetWord54:
      out.messages.push_back(DataReply(command, &word_, sizeof word_));
      return;
    case kCmdSetWord55:
      if (length != 4) {
        status(false);
        return;
      }
      word_ = ReadInt32(body);
      status(true);
      return;
    case kCmdGetDeviceInfo: {
      // The long form from devices whose type code asks the PC to read it.
      size_t size = summary_.deviceType >= kExtendedDeviceInfoType ? kDeviceInfoExtendedSize
                                                                  : kDeviceInfoSize;
      std::vector<uint8_t> info = Slot(kCmdGetDeviceInfo, 0, size, 0, false);
      char model[32], serial[32];
      WriteText(model, model_);
      WriteText(serial, serialNumber_);
      std::memcpy(info.data() + kDeviceInfoModelOffset, model, sizeof model);
      std::memcpy(info.data() + kDeviceInfoSerialOffset, serial, sizeof serial);
      out.messages.push_back(DataReply(command, info.data(), info.size()));
      return;
    }
    case kCmdGetTime: {
      ClockBlock clock = ClockLocked();
      out.messages.push_back(DataReply(command, &clock, sizeof clock));
      return;
    }
    case kCmdSetTime: {
      std::optional<ClockBlock> clock = ReadRecord<ClockBlock>(body, length);
      bool ok = clock && clock->month >= 1 && clock->month <= 12 && clock->day >= 1 &&
                clock->day <= 31 && clock->hour < 24 && clock->minute < 60 && clock->second < 61 &&
                clock->milliseconds < 1000;
      if (ok) {
        clock_ = *clock;
        clockSetAt_ = Clock_::now();
      }
      status(ok);
      return;
    }
    case kCmdExchangeBlock5E: {
      if (length != kExchangeBlockSize || !IndexValid(ReadInt32(body))) {
        out.messages.push_back(Refusal(command));
        return;
      }
      // Answers with its own block for the index and keeps the one it was sent.
      auto& slot = Slot(kCmdExchangeBlock5E, ReadInt32(body), kExchangeBlockSize, 0, true);
      out.messages.push_back(DataReply(command, slot.data(), slot.size()));
      slot.assign(body, body + length);
      return;
    }
    case kCmdActOnIndex37:
      status(length == 4 && IndexValid(ReadInt32(body)));
      return;
    case kCmdGetBlock5A: {
      auto& slot = Slot(kCmdGetBlock5A, 0, kBlock5ASize, 0, false);
      out.messages.push_back(DataReply(command, slot.data(), slot.size()));
      return;
    }
    case kCmdSetMac: {
      std::optional<MacRequest> request = ReadRecord<MacRequest>(body, length);
      if (request) macText_ = ReadText(request->macText);
      status(request.has_value());
      return;
    }
    case kCmdSetSerialNumber: {
      std::optional<SerialNumberRequest> request = ReadRecord<SerialNumberRequest>(body, length);
      if (request) serialNumber_ = ReadText(request->serialNumber);
      status(request.has_value());
      return;
    }
    case kCmdCommand1D:
      out.messages.push_back(StatusReply(command, 0));
      return;
    case kCmdCorrectBadPixels:
      if (length == 0) ++badPixelCorrections_;
      status(length == 0);
      return;
    case kCmdSetModel: {
      std::optional<ModelRequest> request = ReadRecord<ModelRequest>(body, length);
      if (request) model_ = ReadText(request->model);
      status(request.has_value());
      return;
    }
    case kCmdControlLens: {
      std::optional<LensCommand> lens = ReadRecord<LensCommand>(body, length);
      status(lens && HandleLens(*lens));
      return;
    }
    case kCmdResetBackFocus:
      if (length == 0) {
        ++lens_.backFocusResets;
        lens_.focusSteps = 0;
      }
      status(length == 0);
      return;
    case kCmdSetBackFocusTest: {
      std::optional<FocusTestCommand> test = ReadRecord<FocusTestCommand>(body, length);
      bool ok = test && test->start <= 1;
      if (ok) lens_.backFocusTest = test->start == 1;
      status(ok);
      return;
    }
    case kCmdGetCameraType: {
      if (length != 4) {
        out.messages.push_back(Refusal(command));
        return;
      }
      CameraTypeBlock reply = cameraType_;
      reply.firstWord = ReadInt32(body);
      out.messages.push_back(DataReply(command, &reply, sizeof reply));
      return;
    }
    case kCmdSetCameraType: {
      std::optional<CameraTypeBlock> block = ReadRecord<CameraTypeBlock>(body, length);
      if (block) cameraType_ = *block;
      status(block.has_value());
      return;
    }
    default:
      // A code this device does not know.
      out.messages.push_back(Refusal(command));
      return;
  }
}

bool SimulatedDevice::HandleLens(const LensCommand& command) {
  bool ok = true;
  switch (command.action) {
    case 1:  // start calibration
      ok = command.group == 0 && command.parameter == 0;
      if (ok) lens_.calibrating = true;
      break;
    case 3:  // end calibration: only while one runs
      ok = command.group == 0 && command.parameter == 0 && lens_.calibrating;
      if (ok) lens_.calibrating = false;
      break;
    case 2:
      switch (command.group) {
        case 1:  // move to wide, flange-back or tele
          ok = command.parameter >= 1 && command.parameter <= 3;
          if (ok) lens_.position = command.parameter;
          break;
        case 2:
          ok = command.parameter == 0;
          if (ok) ++lens_.autoFocusRuns;
          break;
        case 3:
          ok = command.parameter <= 1;
          if (ok) lens_.focusSteps += command.parameter == 1 ? 1 : -1;
          break;
        case 0xFF:
          ok = command.parameter == 0;
          if (ok) ++lens_.calibrationsSubmitted;
          break;
        default:
          ok = false;
      }
      break;
    default:
      ok = false;
  }
  if (ok) lens_.lastCommand = command;
  return ok;
}

// --- state accessors -------------------------------------------------------------

ClockBlock SimulatedDevice::ClockLocked() const {
  std::tm set{};
  set.tm_year = clock_.year - 1900;
  set.tm_mon = clock_.month - 1;
  set.tm_mday = clock_.day;
  set.tm_hour = clock_.hour;
  set.tm_min = clock_.minute;
  set.tm_sec = clock_.second;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock_::now() - clockSetAt_);
  int64_t totalMs = static_cast<int64_t>(timegm(&set)) * 1000 + clock_.milliseconds + elapsed.count();
  std::time_t seconds = static_cast<std::time_t>(totalMs / 1000);
  std::tm now{};
  gmtime_r(&seconds, &now);
  return ClockBlockFromTm(now, static_cast<uint16_t>(totalMs % 1000));
}

bool SimulatedDevice::RebootingLocked() const { return Clock_::now() < rebootUntil_; }

void SimulatedDevice::SetRecordFrames(bool record) {
  std::lock_guard lock(mutex_);
  recordFrames_ = record;
}

DeviceEntry SimulatedDevice::Entry() const {
  std::lock_guard lock(mutex_);
  ApplyPendingLocked();
  return entry_;
}

LegacyDeviceInfo SimulatedDevice::LegacyInfo() const {
  std::lock_guard lock(mutex_);
  return ToLegacyDeviceInfo(entry_);
}

std::string SimulatedDevice::IpAddress() const {
  std::lock_guard lock(mutex_);
  ApplyPendingLocked();
  return ReadText(entry_.netParams.ipAddress);
}

std::string SimulatedDevice::Gateway() const {
  std::lock_guard lock(mutex_);
  return ReadText(entry_.netParams.gateway);
}

std::string SimulatedDevice::Model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

std::string SimulatedDevice::SerialNumber() const {
  std::lock_guard lock(mutex_);
  return serialNumber_;
}

std::string SimulatedDevice::MacText() const {
  std::lock_guard lock(mutex_);
  return macText_;
}

ClockBlock SimulatedDevice::Clock() const {
  std::lock_guard lock(mutex_);
  return ClockLocked();
}

CameraTypeBlock SimulatedDevice::CameraType() const {
  std::lock_guard lock(mutex_);
  return cameraType_;
}

std::string SimulatedDevice::SensorMarker() const {
  std::lock_guard lock(mutex_);
  std::string line = ReadText(cameraType_.shellCommand);
  size_t at = line.rfind(kSensorMarkerPrefix);
  if (at == std::string::npos) return {};
  std::string name = line.substr(at + kSensorMarkerPrefix.size());
  return name.substr(0, name.find_first_of("; \t"));
}

LensState SimulatedDevice::Lens() const {
  std::lock_guard lock(mutex_);
  return lens_;
}

LoginSummary SimulatedDevice::Summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

std::vector<uint8_t> SimulatedDevice::Block(uint32_t readCode, int32_t index) const {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find({readCode, index});
  return it == blocks_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint8_t> SimulatedDevice::EntryList() const {
  std::lock_guard lock(mutex_);
  return entryList_;
}

int32_t SimulatedDevice::Word() const {
  std::lock_guard lock(mutex_);
  return word_;
}

uint32_t SimulatedDevice::Reboots() const {
  std::lock_guard lock(mutex_);
  return reboots_;
}

uint32_t SimulatedDevice::BadPixelCorrections() const {
  std::lock_guard lock(mutex_);
  return badPixelCorrections_;
}

bool SimulatedDevice::Rebooting() const {
  std::lock_guard lock(mutex_);
  return RebootingLocked();
}

std::vector<ReceivedFrame> SimulatedDevice::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<ReceivedRequest> SimulatedDevice::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimulatedDevice::ClearLog() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  requests_.clear();
}

void SimulatedDevice::SetFaults(std::vector<FaultRule> faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

}  // namespace brenlow::devsim
