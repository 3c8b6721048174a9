// The control side of a simulated device: one handler per command code of
// the catalogue (control/catalogue.h), each working on the device's state
// under its lock. Sizes, index offsets and which block a command reads or
// writes come from the catalogue, so the device and the PC share them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devsim/device_state.h"

namespace brenlow::devsim {

// One message of a control reply.
struct ReplyMessage {
  uint32_t command = 0;
  uint32_t status = 0;  // header status
  std::vector<uint8_t> body;
};

// What the device answers to one control request.
struct ControlOutcome {
  std::vector<ReplyMessage> messages;
  bool loggedIn = false;  // the login was accepted: the connection may send commands
  bool reboot = false;    // restart once the replies are out
};

// A request of a logged-in connection and where its answer goes.
struct CommandContext {
  DeviceState& state;
  std::chrono::milliseconds rebootTime;
  uint32_t command;
  const uint8_t* body;
  size_t length;
  ControlOutcome& out;
};

using CommandHandler = void (*)(CommandContext&);

// The handler of a catalogue code; a code the device does not know is
// refused (header status set, no body).
CommandHandler FindCommandHandler(uint32_t code);
void RefuseUnknown(CommandContext& context);

// Replies built the same way for every command.
ReplyMessage StatusReply(uint32_t code, int32_t word);
ReplyMessage DataReply(uint32_t code, const void* data, size_t length);
// A command the device cannot carry out: header status set, no body.
ReplyMessage Refusal(uint32_t code);
// Whether the command's reply is a 4-byte status word (else data).
bool RepliesWithStatusWord(uint32_t code);

}  // namespace brenlow::devsim
