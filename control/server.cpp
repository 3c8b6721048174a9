#include "control/server.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "control/transport.h"
#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

// Reply capacities and block sizes of the catalogue, in bytes.
constexpr size_t kStatusWordSize = 4;
constexpr size_t kLoginReplySize = 4;
constexpr size_t kBlock03Size = 20;
constexpr size_t kBlock07Size = 48;
constexpr size_t kBlock05Size = 24;
constexpr size_t kBlock27Size = 28;
constexpr size_t kBlock33Size = 16;
constexpr size_t kBlock41Size = 32;
constexpr size_t kBlock42Size = 8;
constexpr size_t kBlock4ESize = 512;
constexpr size_t kBlock5DSize = 136;
constexpr size_t kBlock5ESize = 168;
constexpr size_t kBlock5BSize = 112;
constexpr size_t kBlock58Size = 140;
constexpr size_t kBlock1062Size = 37;
constexpr size_t kWordSize = 4;

int32_t ReadWord(const void* block, size_t offset) {
  int32_t word;
  std::memcpy(&word, static_cast<const uint8_t*>(block) + offset, sizeof word);
  return word;
}

}  // namespace

boost::shared_ptr<server> server::Create(std::string address, uint16_t port,
                                         Credentials credentials, ControlTimeouts timeouts) {
  return boost::shared_ptr<server>(
      new server(std::move(address), port, std::move(credentials), timeouts));
}

// POSIX sockets need no per-process start-up; a Winsock build starts its
// socket library (version 2.2) here.
server::server(std::string address, uint16_t port, Credentials credentials,
               ControlTimeouts timeouts)
    : userName_(std::move(credentials.userName)),
      password_(std::move(credentials.password)),
      socket_(sockets::kInvalidSocket),
      address_(std::move(address)),
      port_(port),
      connected_(false),
      loginSummary_{},
      timeouts_(timeouts) {}

server::~server() {
  if (connected_) {
    sockets::ShutdownBoth(socket_);
    sockets::CloseSocket(socket_);
    connected_ = false;
  }
}

void server::CloseAfterFailedLogin() {
  sockets::CloseSocket(socket_);
  socket_ = sockets::kInvalidSocket;
}

bool server::Connect() {
  if (connected_) return true;
  auto fail = [this](ConnectFailure cause) {
    lastConnectFailure_ = cause;
    return false;
  };
  if (!ValidateCredentials(Credentials{userName_, password_}))
    return fail(ConnectFailure::kCredentialsInvalid);

  socket_ = sockets::CreateTcpSocket();
  if (socket_ == sockets::kInvalidSocket) return fail(ConnectFailure::kUnreachable);
  int error = 0;
  if (!ConnectWithTimeout(address_, socket_, port_, timeouts_.connect, &error)) {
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
  sockets::SetNoDelay(socket_);

  LoginRequest request{};
  WriteText(request.userName, userName_);
  WriteText(request.password, password_);
  if (!SendControlMessage(kCmdLogin, &request, sizeof request, socket_)) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kNoLoginReply);
  }

  // The login status word is preset to a refusal, so a reply without a
  // 4-byte body is one.
  int32_t loginStatus = -1;
  size_t length = kLoginReplySize;
  if (!Receive(kCmdLogin, length, &loginStatus)) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kNoLoginReply);
  }
  if (length != kLoginReplySize || loginStatus != 0) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kLoginRejected);
  }

  // A shorter summary leaves the rest of the block as it was.
  length = sizeof loginSummary_;
  if (!Receive(kCmdLoginSummary, length, &loginSummary_)) {
    CloseAfterFailedLogin();
    return fail(ConnectFailure::kNoLoginReply);
  }

  connected_ = true;
  lastConnectFailure_ = ConnectFailure::kNone;
  return true;
}

void server::Disconnect() {
  if (connected_) {
    sockets::ShutdownBoth(socket_);
    sockets::CloseSocket(socket_);
    socket_ = sockets::kInvalidSocket;
  }
  connected_ = false;
}

// ---------------------------------------------------------------------------
// Helpers shared by the commands.

bool server::IndexValid(int32_t index) const {
  return index >= 0 && index < loginSummary_.indexCount;
}

bool server::Send(uint32_t code, const void* body, size_t length) {
  return SendControlMessage(code, body, length, socket_);
}

bool server::Receive(uint32_t code, size_t& length, void* destination,
                     std::chrono::milliseconds wait) {
  return ReceiveControlMessage(wait, code, length, destination, socket_, timeouts_.messageRest);
}

bool server::Receive(uint32_t code, size_t& length, void* destination) {
  return Receive(code, length, destination, timeouts_.reply);
}

bool server::ReceiveStatus(uint32_t code, std::chrono::milliseconds wait) {
  int32_t status = -1;
  size_t length = kStatusWordSize;
  return Receive(code, length, &status, wait) && status == 0;
}

bool server::Action(uint32_t code, std::chrono::milliseconds wait) {
  if (!connected_) return false;
  if (!Send(code, nullptr, 0)) return false;
  return ReceiveStatus(code, wait);
}

bool server::Get(uint32_t code, void* destination, size_t capacity) {
  if (!connected_ || destination == nullptr) return false;
  if (!Send(code, nullptr, 0)) return false;
  size_t length = capacity;
  return Receive(code, length, destination);
}

bool server::Set(uint32_t code, const void* block, size_t size) {
  if (!connected_ || block == nullptr) return false;
  if (!Send(code, block, size)) return false;
  return ReceiveStatus(code, timeouts_.reply);
}

bool server::IndexedGet(uint32_t code, void* block, size_t capacity) {
  if (!connected_ || block == nullptr) return false;
  const int32_t index = ReadWord(block, 0);
  if (!IndexValid(index)) return false;
  if (!Send(code, &index, sizeof index)) return false;
  size_t length = capacity;
  return Receive(code, length, block);
}

bool server::IndexedSet(uint32_t code, const void* block, size_t size, size_t indexOffset) {
  if (!connected_ || block == nullptr) return false;
  if (!IndexValid(ReadWord(block, indexOffset))) return false;
  if (!Send(code, block, size)) return false;
  return ReceiveStatus(code, timeouts_.reply);
}

// ---------------------------------------------------------------------------
// The catalogue, in declaration order.

bool server::Reboot() {
  return Action(kCmdReboot, timeouts_.reply);
}
bool server::Command12() {
  return Action(kCmdCommand12, timeouts_.reply);
}
bool server::GetBlock03(void* block) {
  return IndexedGet(kCmdGetBlock03, block, kBlock03Size);
}
bool server::SetBlock04(const void* block) {
  return IndexedSet(kCmdSetBlock04, block, kBlock03Size);
}
bool server::GetBlock07(void* block) {
  return IndexedGet(kCmdGetBlock07, block, kBlock07Size);
}
bool server::SetBlock08(const void* block) {
  return IndexedSet(kCmdSetBlock08, block, kBlock07Size);
}
bool server::GetBlock05(void* block) {
  return IndexedGet(kCmdGetBlock05, block, kBlock05Size);
}
bool server::SetBlock06(const void* block) {
  return IndexedSet(kCmdSetBlock06, block, kBlock05Size);
}
bool server::GetBlock27(void* block) {
  return IndexedGet(kCmdGetBlock27, block, kBlock27Size);
}
bool server::SetBlock28(const void* block) {
  return IndexedSet(kCmdSetBlock28, block, kBlock27Size);
}
bool server::GetBlock33(void* block) {
  return IndexedGet(kCmdGetBlock33, block, kBlock33Size);
}
bool server::SetBlock41(const void* block) {
  return IndexedSet(kCmdSetBlock41, block, kBlock41Size);
}
bool server::GetBlock42(void* block) {
  return IndexedGet(kCmdGetBlock42, block, kBlock42Size);
}
bool server::SetBlock43(const void* block) {
  return IndexedSet(kCmdSetBlock43, block, kBlock42Size);
}

bool server::GetNetworkConfig(void* destination) {
  return Get(kCmdGetNetworkConfig, destination, kNetworkConfigSize);
}

bool server::SetBlock4A(const void* block) {
  return Set(kCmdSetBlock4A, block, kNetworkConfigSize);
}

bool server::GetEntryList14(EntryList* list) {
  if (!connected_ || list == nullptr || list->entries == nullptr) return false;
  if (!Send(kCmdGetEntryList14, nullptr, 0)) return false;
  // The list goes to the caller's storage only when the whole reply is good.
  auto received = std::make_unique<uint8_t[]>(kEntryListReadSize);
  size_t length = kEntryListReadSize;
  if (!Receive(kCmdGetEntryList14, length, received.get())) return false;
  if (length > 0) std::memcpy(list->entries, received.get(), length);
  list->count = static_cast<int32_t>(length / kEntrySize);
  return true;
}

bool server::SetEntryList17(const EntryList* list) {
  if (!connected_ || list == nullptr || list->count < 0) return false;
  const size_t size = static_cast<size_t>(list->count) * kEntrySize;
  if (size > 0 && list->entries == nullptr) return false;
  if (!Send(kCmdSetEntryList17, list->entries, size)) return false;
  return ReceiveStatus(kCmdSetEntryList17, timeouts_.reply);
}

bool server::GetBlock18(void* block) {
  if (!connected_ || block == nullptr) return false;
  const int32_t index = ReadWord(block, 4);
  if (!IndexValid(index)) return false;
  uint8_t request[kBlock18Size] = {};
  const int32_t first = ReadWord(block, 0);
  std::memcpy(request, &first, sizeof first);
  std::memcpy(request + 4, &index, sizeof index);
  if (!Send(kCmdGetBlock18, request, sizeof request)) return false;
  size_t length = kBlock18Size;
  return Receive(kCmdGetBlock18, length, block);
}

bool server::SetBlock19(const void* block) {
  return IndexedSet(kCmdSetBlock19, block, kBlock18Size, 4);
}

bool server::GetWord54(int32_t* word) {
  return Get(kCmdGetWord54, word, kWordSize);
}

bool server::SetWord55(int32_t value) {
  if (!connected_) return false;
  if (!Send(kCmdSetWord55, &value, sizeof value)) return false;
  return ReceiveStatus(kCmdSetWord55, timeouts_.reply);
}

bool server::GetDeviceInfo(void* destination) {
  return Get(kCmdGetDeviceInfo, destination, kDeviceInfoSize);
}

bool server::GetDeviceInfoExtended(void* destination) {
  return Get(kCmdGetDeviceInfo, destination, kDeviceInfoExtendedSize);
}

bool server::GetBlock4E(void* destination) {
  return Get(kCmdGetBlock4E, destination, kBlock4ESize);
}
bool server::GetTime(ClockBlock* clock) {
  return Get(kCmdGetTime, clock, sizeof(ClockBlock));
}
bool server::SetTime(const ClockBlock* clock) {
  return Set(kCmdSetTime, clock, sizeof(ClockBlock));
}
bool server::GetBlock5D(void* block) {
  return IndexedGet(kCmdGetBlock5D, block, kBlock5DSize);
}

bool server::ExchangeBlock5E(void* block) {
  if (!connected_ || block == nullptr) return false;
  if (!IndexValid(ReadWord(block, 0))) return false;
  if (!Send(kCmdExchangeBlock5E, block, kBlock5ESize)) return false;
  size_t length = kBlock5ESize;
  return Receive(kCmdExchangeBlock5E, length, block);
}

bool server::ActOnIndex37(int32_t index) {
  if (!connected_ || !IndexValid(index)) return false;
  if (!Send(kCmdActOnIndex37, &index, sizeof index)) return false;
  return ReceiveStatus(kCmdActOnIndex37, timeouts_.reply);
}

bool server::GetBlock5B(void* block) {
  return IndexedGet(kCmdGetBlock5B, block, kBlock5BSize);
}
bool server::SetBlock5C(const void* block) {
  return IndexedSet(kCmdSetBlock5C, block, kBlock5BSize);
}
bool server::GetBlock58(void* block) {
  return IndexedGet(kCmdGetBlock58, block, kBlock58Size);
}
bool server::SetBlock59(const void* block) {
  return IndexedSet(kCmdSetBlock59, block, kBlock58Size);
}

bool server::GetBlock5A(void* destination, size_t capacity) {
  return Get(kCmdGetBlock5A, destination, capacity);
}

bool server::SetMac(const MacRequest* request) {
  return Set(kCmdSetMac, request, sizeof(MacRequest));
}

bool server::SetSerialNumber(const SerialNumberRequest* request) {
  return Set(kCmdSetSerialNumber, request, sizeof(SerialNumberRequest));
}

bool server::Command1D() {
  if (!connected_) return false;
  if (!Send(kCmdCommand1D, nullptr, 0)) return false;
  int32_t scratch = 0;
  size_t length = sizeof scratch;
  return Receive(kCmdCommand1D, length, &scratch);
}

bool server::GetBlock1062(void* destination) {
  return Get(kCmdGetBlock1062, destination, kBlock1062Size);
}

bool server::SetBlock1063(const void* block) {
  return Set(kCmdSetBlock1063, block, kBlock1062Size);
}

bool server::CorrectBadPixels() {
  return Action(kCmdCorrectBadPixels, timeouts_.longReply);
}

bool server::SetModel(const ModelRequest* request) {
  return Set(kCmdSetModel, request, sizeof(ModelRequest));
}

bool server::ControlLens(const LensCommand* command) {
  return Set(kCmdControlLens, command, sizeof(LensCommand));
}

bool server::ResetBackFocus() {
  return Action(kCmdResetBackFocus, timeouts_.reply);
}

bool server::SetBackFocusTest(const FocusTestCommand* command) {
  return Set(kCmdSetBackFocusTest, command, sizeof(FocusTestCommand));
}

bool server::GetCameraType(CameraTypeBlock* block) {
  if (!connected_ || block == nullptr) return false;
  if (!Send(kCmdGetCameraType, &block->firstWord, sizeof block->firstWord)) return false;
  size_t length = sizeof(CameraTypeBlock);
  return Receive(kCmdGetCameraType, length, block);
}

bool server::SetCameraType(const CameraTypeBlock* block) {
  return Set(kCmdSetCameraType, block, sizeof(CameraTypeBlock));
}

}  // namespace brenlow
