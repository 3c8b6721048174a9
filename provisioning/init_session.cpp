/*
 * Carries out the initialisation procedures over one control connection and keeps the record of
 * the run. Open starts the record, logs in and reads the device texts. The write procedures then
 * mostly follow one path: refuse if the record is halted, clear the last reason, send, note an
 * accepted value in facts_, and record the step. FinishRun hands facts_ to the recorder, so it
 * belongs after the last procedure. Without a recorder the same commands are sent and nothing is
 * recorded.
 */
#include "provisioning/init_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "control/blocks.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "provisioning/camera_type.h"
#include "provisioning/recorded_mac.h"

namespace brenlow {

namespace {

using std::chrono::system_clock;

// The port of a device record; a value no TCP port can have becomes 0, on
// which the connect fails.
uint16_t PortOf(int32_t controlPort) {
  // Without the range check the cast would wrap: 70000 would become port 4464 and reach for the
  // wrong service.
  return controlPort > 0 && controlPort <= 0xFFFF ? static_cast<uint16_t>(controlPort) : 0;
}

// The GBK form of a UTF-8 text that fits an N-byte field with its NUL.
template <size_t N>
bool FillField(char (&field)[N], std::string_view utf8) {
  std::optional<std::string> wire = Utf8ToGbk(utf8);
  // The limit counts GBK bytes, not characters, so a 32-byte field takes 31 bytes. An embedded NUL
  // is refused because the text would end there for a reader that stops at the first one.
  if (!wire || wire->size() > N - 1 || wire->find('\0') != std::string::npos) return false;
  WriteText(field, *wire);
  return true;
}

}  // namespace

DeviceTexts ParseDeviceInfo(const uint8_t* buffer, size_t size) {
  DeviceTexts texts;
  texts.model = GbkToUtf8(DeviceInfoModel(buffer, size));
  texts.serialNumber = GbkToUtf8(DeviceInfoSerialNumber(buffer, size));
  return texts;
}

bool BuildModelRequest(std::string_view utf8, ModelRequest& request) {
  // Cleared first, so bytes outside the text go out as zero; when the text does not fit, the
  // request stays all zero.
  request = ModelRequest{};
  return FillField(request.model, utf8);
}

bool BuildSerialNumberRequest(std::string_view utf8, SerialNumberRequest& request) {
  request = SerialNumberRequest{};
  return FillField(request.serialNumber, utf8);
}

// The connection is built from the device_ copy, which works because device_ is declared before
// connection_ and so initialised first. Keep that order in the class.
InitSession::InitSession(const LegacyDeviceInfo& device, InitSessionOptions options)
    : device_(device),
      connection_(server::Create(ReadText(device_.ipAddress), PortOf(device_.controlPort),
                                 std::move(options.credentials), options.timeouts)),
      macFiles_(std::move(options.macFiles)),
      now_(std::move(options.now)),
      recorder_(options.recorder) {
  // Set before Open connects, so the observer is in place for the login.
  connection_->SetMessageObserver(options.observer);
  // Starts as the MAC the device reported, so a run that submits none still ends with a value
  // here.
  facts_.macAfter = DeviceMacText();
}

void InitSession::Record(std::string_view step, std::string_view value, std::string_view message,
                         bool ok) {
  if (recorder_) recorder_->Step(step, value, message, ok);
}

bool InitSession::Halted() {
  // A recorder that has not begun does not halt anything, so procedures called before Open are let
  // through. The reason is stored here, which is why callers clear lastReason_ only after this
  // check.
  if (!recorder_ || !recorder_->Begun() || !recorder_->RecordFailed()) return false;
  lastReason_ = recorder_->RecordError() + "; no further change is sent to the device";
  return true;
}

bool InitSession::FinishRun(bool ok) {
  if (!recorder_) return ok;
  return recorder_->End(ok, facts_);
}

std::string InitSession::DeviceMacText() const {
  return GbkToUtf8(ReadText(device_.macText));
}

InitSession::Opening InitSession::Open() {
  Opening opening;
  if (recorder_) {
    recorder_->Begin(ReadText(device_.ipAddress), DeviceMacText());
    // A record that failed to begin does not stop the login; its error is kept here for
    // LastReason().
    lastReason_ = recorder_->RecordError();
  }
  if (!connection_->Connect()) {
    opening.message = kMsgLoginFailed;
    Record("login", {}, opening.message, false);
    return opening;
  }
  Record("login", {}, {}, true);
  std::array<uint8_t, kDeviceInfoBufferSize> buffer{};
  // The choice has to wait for the login, as it rests on the deviceType in the login summary. The
  // buffer has room for the longer form, so either read fits.
  if (connection_->IsConnected() && connection_->Summary().deviceType >= kExtendedDeviceInfoType) {
    opening.deviceInfoRead = connection_->GetDeviceInfoExtended(buffer.data());
  } else {
    opening.deviceInfoRead = connection_->GetDeviceInfo(buffer.data());
  }
  // Taken whatever the read returned: a refused read may still have copied
  // its body, a missing one left the buffer zero.
  DeviceTexts texts = ParseDeviceInfo(buffer.data(), buffer.size());
  opening.model = std::move(texts.model);
  opening.serialNumber = std::move(texts.serialNumber);
  // Later steps build on these: SubmitMac passes the serial on, and FinishRun reports both.
  facts_.model = opening.model;
  facts_.serial = opening.serialNumber;
  // Both read steps are recorded as ok even when the read was refused; deviceInfoRead is what
  // tells the caller the difference.
  Record("read-model", opening.model, {}, true);
  Record("read-serial", opening.serialNumber, {}, true);
  return opening;
}

namespace {

std::string_view SendModel(server& connection, std::string_view utf8) {
  if (!connection.IsConnected()) return kMsgNotLoggedIn;
  ModelRequest request;
  // A text that does not fit gives the same message as a refusal by the device, but nothing is
  // sent.
  if (!BuildModelRequest(utf8, request)) return kMsgSetModelFailed;
  return connection.SetModel(&request) ? kMsgSetSucceeded : kMsgSetModelFailed;
}

std::string_view SendSerialNumber(server& connection, std::string_view utf8) {
  if (!connection.IsConnected()) return kMsgNotLoggedIn;
  SerialNumberRequest request;
  if (!BuildSerialNumberRequest(utf8, request)) return kMsgSetSerialNumberFailed;
  return connection.SetSerialNumber(&request) ? kMsgSetSucceeded : kMsgSetSerialNumberFailed;
}

// The step names of the lens and back-focus buttons in the records.
std::string_view LensStepName(LensButton button) {
  switch (button) {
    case LensButton::kWide:
      return "lens-wide";
    case LensButton::kFlangeBack:
      return "lens-flangeback";
    case LensButton::kTele:
      return "lens-tele";
    case LensButton::kAutoFocus:
      return "lens-autofocus";
    case LensButton::kFocusNear:
      return "lens-near";
    case LensButton::kFocusFar:
      return "lens-far";
    case LensButton::kStartCalibration:
      return "lens-start";
    case LensButton::kEndCalibration:
      return "lens-end";
    case LensButton::kSubmitCalibration:
      return "lens-submit";
    case LensButton::kResetBackFocus:
      return "focus-reset";
    case LensButton::kStartFocusTest:
      return "focus-test-start";
    case LensButton::kStopFocusTest:
      return "focus-test-stop";
  }
  // Reached only for a value outside the cases above, so a new button needs its own case to get a
  // distinct step name.
  return "lens";
}

}  // namespace

std::string_view InitSession::SubmitModel(std::string_view utf8) {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  std::string_view message = SendModel(*connection_, utf8);
  // Compares the text of the messages, so success is whatever reads the same as kMsgSetSucceeded.
  bool ok = message == kMsgSetSucceeded;
  // Changed only once the device has accepted the text; after a refusal the earlier value still
  // stands.
  if (ok) facts_.model = std::string(utf8);
  Record("model", utf8, message, ok);
  return message;
}

std::string_view InitSession::SubmitSerialNumber(std::string_view utf8) {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  std::string_view message = SendSerialNumber(*connection_, utf8);
  bool ok = message == kMsgSetSucceeded;
  if (ok) facts_.serial = std::string(utf8);
  Record("serial", utf8, message, ok);
  return message;
}

std::string_view InitSession::SetClockLocal() {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  // The time is taken on each press, just before sending, so the block is as fresh as it can be.
  ClockBlock clock = LocalClockBlock(now_());
  // An empty message means success here, and the recorded result is derived from that.
  std::string_view message = connection_->SetTime(&clock) ? std::string_view{} : kMsgSetTimeFailed;
  Record("clock-local", {}, message, message.empty());
  return message;
}

std::string_view InitSession::SetClockUtc() {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  ClockBlock clock = UtcClockBlock(now_());
  std::string_view message = connection_->SetTime(&clock) ? std::string_view{} : kMsgSetTimeFailed;
  Record("clock-utc", {}, message, message.empty());
  return message;
}

std::string_view InitSession::CorrectBadPixels() {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  bool ok = connection_->CorrectBadPixels();
  std::string_view message = ok ? kMsgBadPixelsCorrected : kMsgBadPixelsFailed;
  Record("bad-pixels", {}, message, ok);
  return message;
}

std::string_view InitSession::Reboot() {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  bool ok = connection_->Reboot();
  std::string_view message = ok ? kMsgRebootSubmitted : kMsgRebootFailed;
  Record("reboot", {}, message, ok);
  return message;
}

MacAllocation InitSession::AllocateMac() {
  // Unlike the other procedures, a halt here answers with the allocation's own failure message,
  // and only LastReason() tells that the record was the cause.
  if (Halted()) return MacAllocation{std::nullopt, kMsgMacAllocationFailed, {}};
  // lastReason_ is not cleared here but handed over, and what it holds after the call helps decide
  // whether the step is recorded as ok.
  MacAllocation allocation =
      AllocateRecordedMac(recorder_, macFiles_, connection_->Summary().deviceType,
                          connection_->IsConnected(), lastReason_);
  // The hard decoder class answers with neither: nothing happened.
  if (allocation.macText || !allocation.message.empty()) {
    Record("mac-allocate", allocation.macText.value_or(std::string()), allocation.message,
           allocation.macText.has_value() && lastReason_.empty());
  }
  return allocation;
}

std::string_view InitSession::SubmitMac(std::string_view utf8) {
  if (Halted()) return kMsgRecordNotWritten;
  // Uses the serial number as last read or accepted, so a new one has to be submitted before the
  // MAC if the two are to go together.
  std::string_view message =
      SubmitRecordedMac(recorder_, *connection_, utf8, facts_.serial, lastReason_);
  bool ok = message == kMsgSetSucceeded;
  // Follows the device's answer alone: with a success message and a reason in lastReason_, the new
  // MAC is kept here although the step is recorded as failed.
  if (ok) facts_.macAfter = std::string(utf8);
  Record("mac-submit", utf8, message, ok && lastReason_.empty());
  return message;
}

std::string_view InitSession::SubmitCameraType(int selectedIndex, Messenger* confirmer) {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  // The qualifier is needed because the member function of the same name hides the free one.
  std::string_view message = brenlow::SubmitCameraType(*connection_, selectedIndex, confirmer);
  // Nothing shown: the operator declined and nothing was sent.
  if (message.empty()) return message;
  bool ok = message == kMsgCameraTypeSet;
  // The range is checked again before indexing, since a refused selection gets this far too: -1 is
  // recorded as "-1", while 13 is recorded under its table name.
  std::string name = selectedIndex >= 0 && static_cast<size_t>(selectedIndex) < kCameraTypes.size()
                         ? std::string(kCameraTypes[static_cast<size_t>(selectedIndex)].name)
                         : std::to_string(selectedIndex);
  if (ok) facts_.cameraType = name;
  Record("camera-type", name, message, ok);
  return message;
}

std::string_view InitSession::PressLens(LensButton button) {
  if (Halted()) return kMsgRecordNotWritten;
  lastReason_.clear();
  // lens_ lives as long as the session and also answers CalibrationFlag and CloseRefusal, so
  // presses must go through this one object. Any message it returns marks the step as failed.
  std::string_view message = lens_.Press(button, *connection_);
  Record(LensStepName(button), {}, message, message.empty());
  return message;
}

}  // namespace brenlow
