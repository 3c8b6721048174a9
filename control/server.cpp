/*
 * Logs in to a device and runs its request/reply commands over one blocking TCP socket. Connect
 * opens the socket, sends the login, reads two replies and only then sets connected_, which every
 * command tests before sending. Most commands go through a few shared shapes (Action, Get, Set,
 * IndexedGet, IndexedSet) that take sizes, index position and wait from a catalogue entry and pass
 * the bytes to Send and Receive. Those two close the socket and clear the flag once the stream may
 * be off a message boundary. Index checks use the count in the login summary, so indexed commands
 * depend on a completed login.
 */
#include "control/server.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "control/catalogue.h"
#include "control/transport.h"
#include "platform/bytes/byte_cursor.h"
#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

using namespace command;

int32_t ReadWord(const void* block, size_t offset) {
  return LoadLe<int32_t>(static_cast<const uint8_t*>(block) + offset);
}

}  // namespace

boost::shared_ptr<server> server::Create(std::string address, uint16_t port,
                                         Credentials credentials, ControlTimeouts timeouts) {
  // The constructor is private, so boost::make_shared could not reach it. Building the shared_ptr
  // here also sets up what enable_shared_from_this relies on.
  return boost::shared_ptr<server>(
      new server(std::move(address), port, std::move(credentials), timeouts));
}

// POSIX sockets need no per-process start-up; a Winsock build starts its
// socket library (version 2.2) here.
server::server(std::string address, uint16_t port, Credentials credentials,
               ControlTimeouts timeouts)
    : userName_(std::move(credentials.userName)),
      password_(std::move(credentials.password)),
      address_(std::move(address)),
      port_(port),
      connected_(false),
      loginSummary_{},
      timeouts_(timeouts) {}

server::~server() {
  if (connected_) sockets::ShutdownBoth(socket_.Get());
  // socket_ closes with the object.
}

// Called only from Connect while connected_ is still false, so there is no flag to clear. Every
// failure after the connect attempt must pass through here, or an unconnected object would keep an
// open socket.
void server::CloseAfterFailedLogin() {
  socket_.Reset();
}

bool server::Connect() {
  if (connected_) return true;
  auto fail = [this](ConnectFailure cause) {
    lastConnectFailure_ = cause;
    return false;
  };
  if (!ValidateCredentials(Credentials{userName_, password_}))
    return fail(ConnectFailure::kCredentialsInvalid);

  socket_.Reset(sockets::CreateTcpSocket());
  if (!socket_.Valid()) return fail(ConnectFailure::kUnreachable);
  int error = 0;
  // The cause comes back in error, not errno, so closing the socket before the switch cannot
  // overwrite it. Values without their own case, such as EINVAL for an address that does not
  // parse, become kUnreachable.
  if (!ConnectWithTimeout(address_, socket_.Get(), port_, timeouts_.connect, &error)) {
    CloseAfterFailedLogin();
    switch (error) {
      case ECONNREFUSED:
        return fail(ConnectFailure::kRefused);
      case ETIMEDOUT:
        return fail(ConnectFailure::kNoAnswer);
      default:
        return fail(ConnectFailure::kUnreachable);
    }
  }
  // Small request/reply messages: send each at once.
  sockets::SetNoDelay(socket_.Get());

  LoginRequest request{};
  WriteText(request.userName, userName_);
  WriteText(request.password, password_);
  // While connected_ is false CloseLostConnection does nothing, so each failure from here on has
  // to close the socket itself.
  if (!SendControlMessage(kCmdLogin, &request, sizeof request, socket_.Get(), timeouts_.messageRest,
                          observer_)) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kNoLoginReply);
  }

  // The login status word is preset to a refusal, so a reply without a
  // 4-byte body is one.
  int32_t loginStatus = -1;
  size_t length = kStatusWordSize;
  // A nonzero status in the message header also makes Receive return false, so kLoginRejected
  // below is decided by the body alone.
  if (!Receive(kCmdLogin, length, &loginStatus)) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kNoLoginReply);
  }
  if (length != kStatusWordSize || loginStatus != 0) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kLoginRejected);
  }

  // A shorter summary leaves the rest of the block as it was.
  length = sizeof loginSummary_;
  // No request precedes this: the device sends the summary by itself. The capacity had to be set
  // again because the login reply left its own length, 4, there.
  if (!Receive(kCmdLoginSummary, length, &loginSummary_)) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kNoLoginReply);
  }

  // Set last, because this flag lets commands use the socket and makes CloseLostConnection act.
  connected_ = true;
  lastConnectFailure_ = ConnectFailure::kNone;
  return true;
}

void server::Disconnect() {
  if (connected_) {
    sockets::ShutdownBoth(socket_.Get());
    socket_.Reset();
  }
  connected_ = false;
}

// ---------------------------------------------------------------------------
// Helpers shared by the commands.

bool server::IndexValid(int32_t index) const {
  // With an indexCount of 4, indexes 0 to 3 pass and -1 and 4 fail. Before the first login the
  // count is 0, so no index passes.
  return index >= 0 && index < loginSummary_.indexCount;
}

// A failed send may have handed the device part of a request, and a failed
// receive may have left part of a reply in the socket (or the device closed
// the connection): either way the byte stream no longer starts on a message
// boundary, and a later reply could be read out of stale bytes. The
// connection is closed instead, so every later command fails as on a closed
// connection until the owner connects again.
void server::CloseLostConnection() {
  if (!connected_) return;  // a login in progress closes its own socket
  sockets::ShutdownBoth(socket_.Get());
  socket_.Reset();
  connected_ = false;
}

// The transport does not say how much of a failed message went out, so every failure counts as a
// lost boundary.
bool server::Send(uint32_t code, const void* body, size_t length) {
  if (SendControlMessage(code, body, length, socket_.Get(), timeouts_.messageRest, observer_)) {
    return true;
  }
  CloseLostConnection();
  return false;
}

// Unlike in Send, a failure does not by itself end the connection: framing separates a reply that
// never began, or was read whole and refused, from one that broke off.
bool server::Receive(uint32_t code, size_t& length, void* destination,
                     std::chrono::milliseconds wait) {
  Framing framing = Framing::kIntact;
  if (ReceiveControlMessage(wait, code, length, destination, socket_.Get(), timeouts_.messageRest,
                            &framing, observer_)) {
    return true;
  }
  if (framing == Framing::kLost) CloseLostConnection();
  return false;
}

bool server::Receive(uint32_t code, size_t& length, void* destination) {
  return Receive(code, length, destination, timeouts_.reply);
}

// The preset -1 replaces a length check: a body shorter than 4 bytes leaves at least one 0xFF byte
// in the word, so it cannot be 0. For example, two zero bytes leave 0xFFFF0000 on a little-endian
// host.
bool server::ReceiveStatus(uint32_t code, std::chrono::milliseconds wait) {
  int32_t status = -1;
  size_t length = kStatusWordSize;
  return Receive(code, length, &status, wait) && status == 0;
}

std::chrono::milliseconds server::Wait(const CommandSpec& command) const {
  return command.wait == ReplyWait::kLongReply ? timeouts_.longReply : timeouts_.reply;
}

bool server::Action(const CommandSpec& command) {
  if (!connected_) return false;
  if (!Send(command.code, nullptr, 0)) return false;
  return ReceiveStatus(command.code, Wait(command));
}

// The destination must really hold capacity bytes. A longer reply is refused whole, not cut; a
// shorter one succeeds, leaves the remaining bytes untouched, and its length is not reported to
// the caller.
bool server::Get(const CommandSpec& command, void* destination, size_t capacity) {
  if (!connected_ || destination == nullptr) return false;
  if (!Send(command.code, nullptr, 0)) return false;
  size_t length = capacity;
  return Receive(command.code, length, destination, Wait(command));
}

bool server::Get(const CommandSpec& command, void* destination) {
  return Get(command, destination, command.replyCapacity);
}

bool server::Set(const CommandSpec& command, const void* block) {
  if (!connected_ || block == nullptr) return false;
  if (!Send(command.code, block, command.requestSize)) return false;
  return ReceiveStatus(command.code, Wait(command));
}

// Only the index is sent; the rest of the block is room for the reply, which is written over the
// index too. A bad index is refused before sending, so the connection is kept.
bool server::IndexedGet(const CommandSpec& command, void* block) {
  if (!connected_ || block == nullptr) return false;
  const int32_t index = ReadWord(block, command.indexOffset);
  if (!IndexValid(index)) return false;
  if (!Send(command.code, &index, sizeof index)) return false;
  size_t length = command.replyCapacity;
  return Receive(command.code, length, block, Wait(command));
}

bool server::IndexedSet(const CommandSpec& command, const void* block) {
  if (!connected_ || block == nullptr) return false;
  if (!IndexValid(ReadWord(block, command.indexOffset))) return false;
  if (!Send(command.code, block, command.requestSize)) return false;
  return ReceiveStatus(command.code, Wait(command));
}

// ---------------------------------------------------------------------------
// The catalogue, in declaration order.

bool server::Reboot() {
  return Action(kReboot);
}
bool server::Command12() {
  return Action(kCommand12);
}
bool server::GetBlock03(void* block) {
  // The block must hold the entry's replyCapacity with the index already filled in; a void pointer
  // lets the compiler check neither.
  return IndexedGet(kGetBlock03, block);
}
bool server::SetBlock04(const void* block) {
  return IndexedSet(kSetBlock04, block);
}
bool server::GetBlock07(void* block) {
  return IndexedGet(kGetBlock07, block);
}
bool server::SetBlock08(const void* block) {
  return IndexedSet(kSetBlock08, block);
}
bool server::GetBlock05(void* block) {
  return IndexedGet(kGetBlock05, block);
}
bool server::SetBlock06(const void* block) {
  return IndexedSet(kSetBlock06, block);
}
bool server::GetBlock27(void* block) {
  return IndexedGet(kGetBlock27, block);
}
bool server::SetBlock28(const void* block) {
  return IndexedSet(kSetBlock28, block);
}
bool server::GetBlock33(void* block) {
  return IndexedGet(kGetBlock33, block);
}
bool server::SetBlock41(const void* block) {
  return IndexedSet(kSetBlock41, block);
}
bool server::GetBlock42(void* block) {
  return IndexedGet(kGetBlock42, block);
}
bool server::SetBlock43(const void* block) {
  return IndexedSet(kSetBlock43, block);
}
bool server::GetNetworkConfig(void* destination) {
  return Get(kGetNetworkConfig, destination);
}
bool server::SetBlock4A(const void* block) {
  return Set(kSetBlock4A, block);
}

bool server::GetEntryList14(EntryList* list) {
  // The entries storage must have room for a full replyCapacity, because list->count is only
  // written here and not consulted as a limit.
  if (!connected_ || list == nullptr || list->entries == nullptr) return false;
  const CommandSpec& command = kGetEntryList14;
  if (!Send(command.code, nullptr, 0)) return false;
  // The list goes to the caller's storage only when the whole reply is good.
  auto received = std::make_unique<uint8_t[]>(command.replyCapacity);
  size_t length = command.replyCapacity;
  // Receive can fill its destination and still return false on a nonzero header status; the
  // temporary buffer keeps such a reply away from the caller's entries.
  if (!Receive(command.code, length, received.get(), Wait(command))) return false;
  if (length > 0) std::memcpy(list->entries, received.get(), length);
  // The division rounds down: 1344 bytes give 16 entries, and an empty reply gives 0.
  list->count = static_cast<int32_t>(length / kEntrySize);
  return true;
}

// The sign test must come before the cast, which would turn a count of -1 into a huge size. A
// count of 3 sends 252 bytes; a count of 0 allows null entries, since nothing is read through
// them.
bool server::SetEntryList17(const EntryList* list) {
  if (!connected_ || list == nullptr || list->count < 0) return false;
  const CommandSpec& command = kSetEntryList17;
  const size_t size = static_cast<size_t>(list->count) * kEntrySize;
  if (size > 0 && list->entries == nullptr) return false;
  if (!Send(command.code, list->entries, size)) return false;
  return ReceiveStatus(command.code, Wait(command));
}

// IndexedGet does not fit, because it would send the index alone and this request has a full-size
// body. With the index in the second word, bytes 0 to 3 hold the first word and 4 to 7 the index;
// the caller's other contents are not sent.
bool server::GetBlock18(void* block) {
  if (!connected_ || block == nullptr) return false;
  const CommandSpec& command = kGetBlock18;
  const int32_t index = ReadWord(block, command.indexOffset);
  if (!IndexValid(index)) return false;
  // The block's first word and the index, then zeros.
  uint8_t request[kGetBlock18.requestSize] = {};
  ByteWriter writer(request, sizeof request);
  writer.WriteLe(ReadWord(block, 0));
  writer.Seek(command.indexOffset);
  writer.WriteLe(index);
  if (!Send(command.code, request, sizeof request)) return false;
  size_t length = command.replyCapacity;
  return Receive(command.code, length, block, Wait(command));
}

bool server::SetBlock19(const void* block) {
  return IndexedSet(kSetBlock19, block);
}

bool server::GetWord54(int32_t* word) {
  return Get(kGetWord54, word);
}

bool server::SetWord55(int32_t value) {
  if (!connected_) return false;
  if (!Send(kSetWord55.code, &value, sizeof value)) return false;
  return ReceiveStatus(kSetWord55.code, Wait(kSetWord55));
}

bool server::GetDeviceInfo(void* destination) {
  return Get(kGetDeviceInfo, destination);
}
bool server::GetDeviceInfoExtended(void* destination) {
  return Get(kGetDeviceInfoExtended, destination);
}
bool server::GetBlock4E(void* destination) {
  return Get(kGetBlock4E, destination);
}
bool server::GetTime(ClockBlock* clock) {
  return Get(kGetTime, clock);
}
bool server::SetTime(const ClockBlock* clock) {
  return Set(kSetTime, clock);
}
bool server::GetBlock5D(void* block) {
  return IndexedGet(kGetBlock5D, block);
}

// One buffer serves both directions: the request is handed over before the reply is copied onto
// it, so a caller that still needs the sent values must keep a copy.
bool server::ExchangeBlock5E(void* block) {
  if (!connected_ || block == nullptr) return false;
  const CommandSpec& command = kExchangeBlock5E;
  if (!IndexValid(ReadWord(block, command.indexOffset))) return false;
  if (!Send(command.code, block, command.requestSize)) return false;
  size_t length = command.replyCapacity;
  return Receive(command.code, length, block, Wait(command));
}

bool server::ActOnIndex37(int32_t index) {
  if (!connected_ || !IndexValid(index)) return false;
  if (!Send(kActOnIndex37.code, &index, sizeof index)) return false;
  return ReceiveStatus(kActOnIndex37.code, Wait(kActOnIndex37));
}

bool server::GetBlock5B(void* block) {
  return IndexedGet(kGetBlock5B, block);
}
bool server::SetBlock5C(const void* block) {
  return IndexedSet(kSetBlock5C, block);
}
bool server::GetBlock58(void* block) {
  return IndexedGet(kGetBlock58, block);
}
bool server::SetBlock59(const void* block) {
  return IndexedSet(kSetBlock59, block);
}

// The limit is the caller's, not the catalogue's. A capacity of 0 accepts only an empty reply, and
// one above 4096 gains nothing because the transport refuses longer bodies.
bool server::GetBlock5A(void* destination, size_t capacity) {
  return Get(kGetBlock5A, destination, capacity);
}

bool server::SetMac(const MacRequest* request) {
  return Set(kSetMac, request);
}
bool server::SetSerialNumber(const SerialNumberRequest* request) {
  return Set(kSetSerialNumber, request);
}

bool server::Command1D() {
  if (!connected_) return false;
  if (!Send(kCommand1D.code, nullptr, 0)) return false;
  // The reply lands in this 4-byte local, so the entry's replyCapacity must not exceed 4, or the
  // copy would run past it.
  int32_t scratch = 0;
  size_t length = kCommand1D.replyCapacity;
  return Receive(kCommand1D.code, length, &scratch, Wait(kCommand1D));
}

bool server::GetBlock1062(void* destination) {
  return Get(kGetBlock1062, destination);
}
bool server::SetBlock1063(const void* block) {
  return Set(kSetBlock1063, block);
}
bool server::CorrectBadPixels() {
  // With the production waits the reply alone can block for 22 s: 20 s for its first byte and 2 s
  // for the rest.
  return Action(kCorrectBadPixels);
}
bool server::SetModel(const ModelRequest* request) {
  return Set(kSetModel, request);
}
bool server::ControlLens(const LensCommand* command) {
  return Set(kControlLens, command);
}
bool server::ResetBackFocus() {
  return Action(kResetBackFocus);
}
bool server::SetBackFocusTest(const FocusTestCommand* command) {
  return Set(kSetBackFocusTest, command);
}

// The first word is sent as the caller set it, without an index check, and must be filled in
// beforehand although the block is otherwise output.
bool server::GetCameraType(CameraTypeBlock* block) {
  if (!connected_ || block == nullptr) return false;
  const CommandSpec& command = kGetCameraType;
  if (!Send(command.code, &block->firstWord, sizeof block->firstWord)) return false;
  size_t length = command.replyCapacity;
  return Receive(command.code, length, block, Wait(command));
}

bool server::SetCameraType(const CameraTypeBlock* block) {
  return Set(kSetCameraType, block);
}

}  // namespace brenlow
