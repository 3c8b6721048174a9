// server: the client side of a device's TCP control connection (port 5198).
//
// It opens the connection with a time-out, logs in, keeps the login summary
// the device sends after an accepted login, and carries the request/reply
// commands of the catalogue: each sends one request message and reads one
// reply (framing and codes in control/records.h, sizes, waits and success
// rules in control/catalogue.h).
//
// Ownership: always created through server::Create and owned by
// boost::shared_ptr; the destructor closes an open connection.
//
// Threading contract: no lock, no thread. Every operation blocks the calling
// thread until its reply arrives or its wait ends (up to 5 s for the TCP
// connect, 2 s per reply, 20 s for CorrectBadPixels). One thread at a time
// uses an object: an InitSession's on the thread that drives the session
// (CDlgInit's UI thread, the CLI's main thread), a legacy gateway lookup's on
// a worker thread of LegacyGatewayLookups (never on a capture thread, which
// must not wait on a connection). Distinct objects are independent.
//
// Results: every operation reports only true or false and shows nothing.
// A command that fails on a whole reply (time-out with nothing read, another
// command code, a body over the caller's capacity, a refusal) keeps the
// connection. A command after which the byte stream is no longer on a
// message boundary (a failed or timed-out send, a reply cut or stalled in
// the middle, a body over 4096 bytes, end of stream, a read error) closes
// the connection and clears the connected flag, so no later command can take
// stale bytes for its reply; the owner may Connect again.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/catalogue.h"
#include "control/credentials.h"
#include "control/message_observer.h"
#include "control/records.h"
#include "control/timeouts.h"
#include "platform/sockets/file_descriptor.h"
#include "platform/sockets/socket_layer.h"

namespace brenlow {

// Why the last Connect failed, for a front end that explains a failed
// login; the operations themselves still report only true or false.
enum class ConnectFailure {
  kNone,                // the last Connect succeeded, or none was made
  kCredentialsInvalid,  // the stored user name or password cannot be sent
  kRefused,             // the device refused the TCP connection (no listener)
  kUnreachable,         // no route to the device's address
  kNoAnswer,            // no answer to the TCP connect within its wait
  kLoginRejected,       // the device answered the login with a refusal
  kNoLoginReply,        // connected, but no login reply (or summary) in time
};

class server : public boost::enable_shared_from_this<server> {
 public:
  // A not-connected object for the dotted-decimal IPv4 `address` and `port`,
  // logging in with `credentials` (taken from the settings by the caller).
  // Nothing is sent. `timeouts` is the only place the waits can be changed.
  static boost::shared_ptr<server> Create(std::string address, uint16_t port,
                                          Credentials credentials,
                                          ControlTimeouts timeouts = ControlTimeouts::Production());

  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Shuts down and closes the socket when connected; touches no socket
  // otherwise.
  virtual ~server();

  // Connected flag: set only between a successful Connect and the next
  // Disconnect, destruction, or a command that lost the message boundaries.
  bool IsConnected() const { return connected_; }
  // All zero until the first accepted login, then the block the device sent
  // at the last one.
  const LoginSummary& Summary() const { return loginSummary_; }
  const ControlTimeouts& Timeouts() const { return timeouts_; }
  // Every message this object sends or receives from now on is shown to
  // `observer` (none: nullptr), which must outlive its use here.
  void SetMessageObserver(MessageObserver* observer) { observer_ = observer; }

  // Opens the TCP connection and logs in; true at once, sending nothing,
  // when already connected. Credentials that fail ValidateCredentials make
  // it fail before anything is opened. On any failure the socket is closed
  // and the object stays not connected.
  virtual bool Connect();
  // The cause of the last failed Connect; kNone after a successful one.
  ConnectFailure LastConnectFailure() const { return lastConnectFailure_; }
  // Shuts down and closes the socket when connected, then clears the flag.
  // Sends nothing.
  virtual void Disconnect();

  // The catalogue. Every command fails, sending nothing, when not connected,
  // when a block or destination is null, or when its index is not valid
  // (0 <= index < Summary().indexCount). Shapes:
  // - action: no body; true when the reply's status word is 0;
  // - get (N): no body; up to N reply bytes into `destination` (at least N
  //   bytes), true when the reply was received;
  // - set (N): the N-byte block as body; true when the status word is 0;
  // - indexed get (N): the block's first word (the index) as body; up to N
  //   reply bytes written over the block (at least N bytes);
  // - indexed set (N): as set, after the index check on the first word.
  virtual bool Reboot();                             // action
  virtual bool Command12();                          // action
  virtual bool GetBlock03(void* block);              // indexed get, 20
  virtual bool SetBlock04(const void* block);        // indexed set, 20
  virtual bool GetBlock07(void* block);              // indexed get, 48
  virtual bool SetBlock08(const void* block);        // indexed set, 48
  virtual bool GetBlock05(void* block);              // indexed get, 24
  virtual bool SetBlock06(const void* block);        // indexed set, 24
  virtual bool GetBlock27(void* block);              // indexed get, 28
  virtual bool SetBlock28(const void* block);        // indexed set, 28
  virtual bool GetBlock33(void* block);              // indexed get, 16
  virtual bool SetBlock41(const void* block);        // indexed set, 32
  virtual bool GetBlock42(void* block);              // indexed get, 8
  virtual bool SetBlock43(const void* block);        // indexed set, 8
  virtual bool GetNetworkConfig(void* destination);  // get, 400; gateway text at 68
  virtual bool SetBlock4A(const void* block);        // set, 400
  // No body; the reply (up to 1344 bytes) goes to a temporary buffer and, on
  // success, to list->entries with list->count = bytes / 84. On failure the
  // list is unchanged.
  virtual bool GetEntryList14(EntryList* list);
  // Body: count * 84 bytes of list->entries (a count of 0 sends the header
  // alone); status word reply. A negative count sends nothing.
  virtual bool SetEntryList17(const EntryList* list);
  // 1000-byte block whose second word is the index. Body: 1000 bytes with
  // the block's first word, the index, then zeros; up to 1000 reply bytes
  // written over the block.
  virtual bool GetBlock18(void* block);
  virtual bool SetBlock19(const void* block);     // indexed set, 1000; index in the second word
  virtual bool GetWord54(int32_t* word);          // get, 4
  virtual bool SetWord55(int32_t value);          // the value as body; status word
  virtual bool GetDeviceInfo(void* destination);  // get, 632
  virtual bool GetDeviceInfoExtended(void* destination);  // get, 2168; same request
  virtual bool GetBlock4E(void* destination);             // get, 512
  virtual bool GetTime(ClockBlock* clock);                // get, 16
  virtual bool SetTime(const ClockBlock* clock);          // set, 16
  virtual bool GetBlock5D(void* block);                   // indexed get, 136
  // 168-byte block whose first word is the index, sent whole; up to 168
  // reply bytes written back over it. No status word.
  virtual bool ExchangeBlock5E(void* block);
  virtual bool ActOnIndex37(int32_t index);    // checked index as body; status word
  virtual bool GetBlock5B(void* block);        // indexed get, 112
  virtual bool SetBlock5C(const void* block);  // indexed set, 112
  virtual bool GetBlock58(void* block);        // indexed get, 140
  virtual bool SetBlock59(const void* block);  // indexed set, 140
  // No body; up to `capacity` reply bytes into `destination`.
  virtual bool GetBlock5A(void* destination, size_t capacity);
  virtual bool SetMac(const MacRequest* request);                    // set, 64
  virtual bool SetSerialNumber(const SerialNumberRequest* request);  // set, 64
  // No body; true when a reply of at most 4 bytes was received, whatever
  // its word says.
  virtual bool Command1D();
  virtual bool GetBlock1062(void* destination);                    // get, 37
  virtual bool SetBlock1063(const void* block);                    // set, 37
  virtual bool CorrectBadPixels();                                 // action, long reply wait
  virtual bool SetModel(const ModelRequest* request);              // set, 96
  virtual bool ControlLens(const LensCommand* command);            // set, 68
  virtual bool ResetBackFocus();                                   // action
  virtual bool SetBackFocusTest(const FocusTestCommand* command);  // set, 33
  // The block's first word as body; up to 1448 reply bytes written over it.
  virtual bool GetCameraType(CameraTypeBlock* block);
  virtual bool SetCameraType(const CameraTypeBlock* block);  // set, 1448

 private:
  server(std::string address, uint16_t port, Credentials credentials, ControlTimeouts timeouts);

  bool IndexValid(int32_t index) const;
  bool Send(uint32_t code, const void* body, size_t length);
  // Receives the reply to `code` into `destination` (capacity in/out).
  bool Receive(uint32_t code, size_t& length, void* destination, std::chrono::milliseconds wait);
  bool Receive(uint32_t code, size_t& length, void* destination);
  // Receives a status-word reply; true when the word arrived and is 0.
  bool ReceiveStatus(uint32_t code, std::chrono::milliseconds wait);

  // The shapes of the catalogue (control/catalogue.h): sizes, index
  // offset and reply wait come from the command's entry.
  std::chrono::milliseconds Wait(const CommandSpec& command) const;
  bool Action(const CommandSpec& command);
  bool Get(const CommandSpec& command, void* destination);
  bool Get(const CommandSpec& command, void* destination, size_t capacity);
  bool Set(const CommandSpec& command, const void* block);
  bool IndexedGet(const CommandSpec& command, void* block);
  bool IndexedSet(const CommandSpec& command, const void* block);
  void CloseAfterFailedLogin();
  // Shuts down and closes the socket of a connection whose message
  // boundaries are lost, and clears the connected flag.
  void CloseLostConnection();

  std::string userName_;   // login user name, at most 31 bytes
  std::string password_;   // login password, at most 31 bytes
  FileDescriptor socket_;  // open only while connected_ (or connecting)
  std::string address_;    // dotted-decimal IPv4
  uint16_t port_;
  bool connected_;
  LoginSummary loginSummary_;
  ControlTimeouts timeouts_;
  MessageObserver* observer_ = nullptr;  // optional trace of the messages
  ConnectFailure lastConnectFailure_ = ConnectFailure::kNone;
};

}  // namespace brenlow
