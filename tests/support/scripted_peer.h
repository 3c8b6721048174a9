// A scripted TCP peer on loopback for control-connection tests: it listens
// on a 127.0.0.x address, and a script of steps (accept, read one message,
// send given bytes, pause, close, wait for the client to close) runs on a
// thread of its own. Every blocking step gives up after a step limit (10 s)
// so a faulty client fails the test instead of hanging it; destroying the
// peer stops the script at once.
//
// Threading: build the script, then Start(); read the results (Requests(),
// BytesBeforeClose()) only after Finish() or Stop() returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/records.h"

namespace brenlow::testing {

using Bytes = std::vector<uint8_t>;

// One message as the peer read it.
struct PeerMessage {
  MessageHeader header;
  Bytes body;
};

// Bytes of a message: a header with `command`, the body's length and
// `status`, then the body.
Bytes ControlMessage(uint32_t command, const Bytes& body = {}, uint32_t status = 0);
// As ControlMessage, with `declaredLength` in the header whatever the body.
Bytes ControlMessageDeclaring(uint32_t command, uint32_t declaredLength, const Bytes& body,
                              uint32_t status = 0);
// A reply whose body is one 32-bit status word.
Bytes StatusWordReply(uint32_t command, int32_t word, uint32_t headerStatus = 0);
// The two messages of an accepted login: status word 0, then `summary`.
Bytes LoginAccepted(const LoginSummary& summary);
Bytes Concat(const Bytes& first, const Bytes& second);
// `count` bytes counting up from `first`, so shifted data never matches.
Bytes Pattern(size_t count, uint8_t first = 1);
Bytes WordBytes(int32_t word);

class ScriptedPeer {
 public:
  static constexpr std::chrono::milliseconds kStepLimit{10000};

  // Listens on address:port; port 0 takes a free port. With listen false the
  // address and port are only bound, so connections to them are refused.
  explicit ScriptedPeer(std::string address = "127.0.0.1", uint16_t port = 0, bool listen = true);
  // Binds the first free 127.0.0.x (x from 2 to 254, from a random start)
  // on `port`; check Bound().
  static std::unique_ptr<ScriptedPeer> OnFreeLoopbackAddress(uint16_t port, bool listen = true);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool Bound() const { return listener_ >= 0; }
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

  // Script steps, in order.
  ScriptedPeer& Accept();             // next connection becomes the current one
  ScriptedPeer& Read();               // one whole message, recorded in Requests()
  ScriptedPeer& Send(Bytes bytes);    // written as one piece
  ScriptedPeer& Answer(Bytes bytes);  // Read, then Send
  ScriptedPeer& Pause(std::chrono::milliseconds duration);  // cut short by Stop()
  ScriptedPeer& Close();                                    // closes the current connection
  ScriptedPeer& AwaitClose();                               // reads until the client closes its end

  void Start();
  // Waits for the script to end; true when every step completed.
  bool Finish();
  // Ends the script early (pauses and waits are cut short); true when it had
  // completed anyway.
  bool Stop();

  const std::vector<PeerMessage>& Requests() const { return requests_; }
  // Bytes that arrived during AwaitClose steps (a client that closes
  // without sending leaves 0).
  size_t BytesBeforeClose() const { return bytesBeforeClose_; }
  int Accepted() const { return accepted_.load(); }
  // A connection is waiting to be accepted (the client connected while the
  // script did not accept).
  bool HasPendingConnection() const;

 private:
  struct Step {
    enum Kind { kAccept, kRead, kSend, kPause, kClose, kAwaitClose } kind;
    Bytes bytes;
    std::chrono::milliseconds duration{0};
  };

  void Run();
  bool RunStep(const Step& step);
  bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);
  bool ReadExactly(uint8_t* buffer, size_t length, std::chrono::steady_clock::time_point deadline);

  std::string address_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int connection_ = -1;
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  bool completed_ = false;
  std::vector<PeerMessage> requests_;
  size_t bytesBeforeClose_ = 0;
};

}  // namespace brenlow::testing
