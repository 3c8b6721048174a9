// The procedures of the initialisation dialog over one control connection:
// opening (login and reading of model and serial number), model and
// serial-number writes, the two clock buttons, bad-pixel correction and
// reboot, and, through the same connection, the MAC, camera-type and lens
// groups. Each procedure returns the message the operator is to see (empty
// for none); nothing here shows anything. The dialog and the command-line
// tool both drive an InitSession.
//
// Texts handed in and out are UTF-8 (as the edits hold them); they travel
// as GBK.
//
// Threading: one thread at a time, like the server it owns. Every call
// blocks until the device has answered or the reply wait has run out.
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "control/blocks.h"
#include "control/clock_block.h"
#include "control/credentials.h"
#include "control/records.h"
#include "control/server.h"
#include "control/timeouts.h"
#include "devices/records.h"
#include "ledger/run_recorder.h"
#include "provisioning/lens_session.h"
#include "provisioning/mac_allocator.h"

namespace brenlow {

class Messenger;

inline constexpr std::string_view kMsgLoginFailed = "登录失败!";
inline constexpr std::string_view kMsgNotLoggedIn = "设备没有登录，无法初始化!";
// kMsgSetSucceeded ("设置成功") of mac_allocator.h answers an accepted model
// or serial number as well.
inline constexpr std::string_view kMsgSetModelFailed = "设置型号失败!";
inline constexpr std::string_view kMsgSetSerialNumberFailed = "初始化id失败";
inline constexpr std::string_view kMsgSetTimeFailed = "设置时间失败!";
inline constexpr std::string_view kMsgBadPixelsCorrected = "校正完成!";
inline constexpr std::string_view kMsgBadPixelsFailed = "校正失败!";
inline constexpr std::string_view kMsgRebootSubmitted =
    "提交成功,设备正在重新启动...请过10秒再更新!";
inline constexpr std::string_view kMsgRebootFailed = "重启失败!";

// Room for the longer form of the device information; the buffer it is
// read into is zeroed first, so a read that gets no reply leaves both texts
// empty.
inline constexpr size_t kDeviceInfoBufferSize = kDeviceInfoExtendedSize;

// The PC's clock: the current time. Calendar fields come from it through
// the C library, so the local time zone is the process's (TZ).
using NowFunction = std::function<std::chrono::system_clock::time_point()>;

// Button "校时" sends LocalClockBlock, button "qeb校时" UtcClockBlock
// (control/clock_block.h).

// Model and serial number read at opening, as the edits show them (UTF-8):
// the NUL-terminated texts at offsets 0 and 32 of the device information.
// The model ends at its 32-byte field's end at the latest, the serial
// number at the buffer's end.
struct DeviceTexts {
  std::string model;
  std::string serialNumber;
};
DeviceTexts ParseDeviceInfo(const uint8_t* buffer, size_t size);

// The 96-byte model request and the 64-byte serial-number request for a
// UTF-8 text; false when its GBK form does not fit its field with the NUL
// (63 and 31 bytes of text), holds a NUL byte, or has a character GBK lacks.
bool BuildModelRequest(std::string_view utf8, ModelRequest& request);
bool BuildSerialNumberRequest(std::string_view utf8, SerialNumberRequest& request);

// What a session is given besides the device.
struct InitSessionOptions {
  Credentials credentials;   // login of the control connection
  MacCounterFiles macFiles;  // counters of the "自动" button
  NowFunction now = [] { return std::chrono::system_clock::now(); };
  ControlTimeouts timeouts = ControlTimeouts::Production();
  // The run's production record, kept by the caller; null: none. With a
  // recorder every procedure below is recorded as a step, and the MAC
  // group goes through the ledger (see recorded_mac.h).
  RunRecorder* recorder = nullptr;
  MessageObserver* observer = nullptr;  // sees every control message (traces)
};

class InitSession {
 public:
  // Creates the control connection to the device's ipAddress and
  // controlPort; nothing is connected and nothing is sent.
  InitSession(const LegacyDeviceInfo& device, InitSessionOptions options);
  InitSession(const InitSession&) = delete;
  InitSession& operator=(const InitSession&) = delete;

  // The device summary's MAC text, as the MAC edit shows it at opening.
  std::string DeviceMacText() const;

  // The outcome of opening: the message (kMsgLoginFailed or none) and the
  // texts read; both are empty unless the device information was read.
  struct Opening {
    std::string_view message;
    std::string model;
    std::string serialNumber;
    // Whether the device-information command succeeded. The dialog shows the
    // texts either way; a caller that reports them elsewhere checks this.
    bool deviceInfoRead = false;
  };
  // Logs in once and reads the device information: the long form when the
  // login summary's deviceType is 90000 or more, else the short one. The
  // texts are taken whatever the read returned.
  Opening Open();

  // "提交" of the model and serial-number groups: kMsgNotLoggedIn when the
  // connection is not connected (nothing sent); the failure message,
  // without sending, for a text that does not fit (see BuildModelRequest);
  // otherwise kMsgSetSucceeded or the failure message by the device's answer.
  std::string_view SubmitModel(std::string_view utf8);
  std::string_view SubmitSerialNumber(std::string_view utf8);

  // "校时" (local time) and "qeb校时" (UTC): none or kMsgSetTimeFailed.
  std::string_view SetClockLocal();
  std::string_view SetClockUtc();

  // "坏点校正" and "重新启动".
  std::string_view CorrectBadPixels();
  std::string_view Reboot();

  // The "mac" group: "自动" allocates from the counter of the logged-in
  // device's class, "提交" writes a MAC text.
  MacAllocation AllocateMac();
  std::string_view SubmitMac(std::string_view utf8);

  // "提交" of the camera-type group with the combo's selection (negative for
  // none); `confirmer` asks the operator first (null: no question).
  std::string_view SubmitCameraType(int selectedIndex, Messenger* confirmer);

  // Each procedure below first refuses, with kMsgRecordNotWritten and the
  // reason in LastReason(), when a row of the begun run's record could not
  // be written: a change the record would not show is never made.
  //
  // Why the last procedure failed when the ledger was the cause (the
  // operator's message stays the procedure's own); empty otherwise.
  const std::string& LastReason() const { return lastReason_; }

  // Ends the run's production record with `ok`, the front end's verdict,
  // and what the device holds as far as the session knows. True when the
  // run counts as a success: `ok`, every step succeeded and every record
  // was written. Without a recorder: `ok`.
  bool FinishRun(bool ok);

  // The lens and back-focus buttons, and the close guard they drive.
  std::string_view PressLens(LensButton button);
  int32_t CalibrationFlag() const { return lens_.CalibrationFlag(); }
  std::string_view CloseRefusal() const { return lens_.CloseRefusal(); }

  const server& Connection() const { return *connection_; }
  const RunRecorder* Recorder() const { return recorder_; }
  const LegacyDeviceInfo& Device() const { return device_; }

 private:
  LegacyDeviceInfo device_;
  // The only owner of the connection; it closes when the session goes.
  boost::shared_ptr<server> connection_;
  MacCounterFiles macFiles_;
  NowFunction now_;
  LensSession lens_;
  RunRecorder* recorder_;
  std::string lastReason_;
  // What the device holds as far as this session has read or written.
  RunEnd facts_;

  void Record(std::string_view step, std::string_view value, std::string_view message, bool ok);
  // No record, no change: once a row of a begun run could not be written,
  // every procedure refuses before it sends anything (kMsgRecordNotWritten,
  // the reason in LastReason()).
  bool Halted();
};

}  // namespace brenlow
