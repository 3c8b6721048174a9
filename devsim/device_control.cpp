// The control side of a simulated device: login, the fault rules, and the
// dispatch of every other request to its command's handler
// (devsim/command_handlers.h).
#include "devsim/simulated_device.h"
#include "platform/bytes/byte_cursor.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

// Takes the lock itself, unlike the methods ending in Locked, and copies the body so that the
// entry does not depend on the caller's buffer.
void SimulatedDevice::RecordRequest(uint64_t connection, uint32_t command, const uint8_t* body,
                                    size_t length) {
  std::lock_guard lock(mutex_);
  requests_.push_back({connection, command, std::vector<uint8_t>(body, body + length)});
}

// The first match wins, so an early kAnyCommand rule hides later rules for a single command. The
// caller holds mutex_.
std::optional<FaultRule> SimulatedDevice::RuleLocked(uint32_t command) const {
  for (const FaultRule& rule : faults_) {
    if (rule.command == kAnyCommand || rule.command == command) return rule;
  }
  return std::nullopt;
}

// Passes over status-word rules, which HandleRequest and HandleLogin apply while they build the
// reply. With a status-word rule followed by a delay rule, both for any command, this returns the
// delay and RuleLocked the refusal, so one request can show both.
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
  // Comes before any handler, so that no request works on settings whose delay has already run
  // out.
  state_.ApplyDueNetParams();
  FinishRestartLocked();
  if (command == kCmdLogin) {
    HandleLogin(body, length, out);
    return out;
  }
  // Login was dealt with above; any other command on a connection without one is refused before
  // rules or handlers are looked up.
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
  CommandContext context{state_, rebootTime_, command, body, length, out};
  FindCommandHandler(command)(context);
  if (out.reboot) {
    state_.restartPending = true;
    // No clock reading reaches max(), so Rebooting() stays true. Setting it after the handler
    // overrides any end time the handler set.
    if (comeBack_ == ComeBack::kNever) state_.rebootUntil = DeviceState::Clock::time_point::max();
  }
  return out;
}

void SimulatedDevice::HandleLogin(const uint8_t* body, size_t length, ControlOutcome& out) {
  LoginRequest request{};
  ByteReader reader(body, length);
  // The body must be exactly one LoginRequest; a shorter or longer one is refused just like a
  // wrong password.
  const bool whole = length == sizeof request && reader.ReadRecord(request);
  std::optional<FaultRule> rule = RuleLocked(kCmdLogin);
  int32_t word = 0;
  if (rule && rule->fault == ReplyFault::kStatusWord) {
    // A rule value of 0 becomes kRefused, because word 0 means the login is accepted.
    word = rule->value != 0 ? static_cast<int32_t>(rule->value) : kRefused;
  } else if (!whole || ReadText(request.userName) != credentials_.userName ||
             ReadText(request.password) != credentials_.password) {
    word = kRefused;
  }
  out.messages.push_back(StatusReply(kCmdLogin, word));
  if (word != 0) return;
  out.messages.push_back(DataReply(kCmdLoginSummary, &state_.summary, sizeof state_.summary));
  out.loggedIn = true;
}

}  // namespace brenlow::devsim
