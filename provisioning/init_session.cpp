#include "provisioning/init_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "control/blocks.h"
#include "devices/fixed_text.h"
#include "platform/text/gbk.h"
#include "provisioning/camera_type.h"

namespace brenlow {

namespace {

using std::chrono::system_clock;

// The port of a device record; a value no TCP port can have becomes 0, on
// which the connect fails.
uint16_t PortOf(int32_t controlPort) {
  return controlPort > 0 && controlPort <= 0xFFFF ? static_cast<uint16_t>(controlPort) : 0;
}

// The GBK form of a UTF-8 text that fits an N-byte field with its NUL.
template <size_t N>
bool FillField(char (&field)[N], std::string_view utf8) {
  std::optional<std::string> wire = Utf8ToGbk(utf8);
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
  request = ModelRequest{};
  return FillField(request.model, utf8);
}

bool BuildSerialNumberRequest(std::string_view utf8, SerialNumberRequest& request) {
  request = SerialNumberRequest{};
  return FillField(request.serialNumber, utf8);
}

InitSession::InitSession(const LegacyDeviceInfo& device, InitSessionOptions options)
    : device_(device),
      connection_(server::Create(ReadText(device_.ipAddress), PortOf(device_.controlPort),
                                 std::move(options.credentials), options.timeouts)),
      macFiles_(std::move(options.macFiles)),
      now_(std::move(options.now)) {}

std::string InitSession::DeviceMacText() const { return GbkToUtf8(ReadText(device_.macText)); }

InitSession::Opening InitSession::Open() {
  Opening opening;
  if (!connection_->Connect()) {
    opening.message = kMsgLoginFailed;
    return opening;
  }
  std::array<uint8_t, kDeviceInfoBufferSize> buffer{};
  if (connection_->IsConnected() && connection_->Summary().deviceType >= kExtendedDeviceInfoType) {
    connection_->GetDeviceInfoExtended(buffer.data());
  } else {
    connection_->GetDeviceInfo(buffer.data());
  }
  // Taken whatever the read returned: a refused read may still have copied
  // its body, a missing one left the buffer zero.
  DeviceTexts texts = ParseDeviceInfo(buffer.data(), buffer.size());
  opening.model = std::move(texts.model);
  opening.serialNumber = std::move(texts.serialNumber);
  return opening;
}

std::string_view InitSession::SubmitModel(std::string_view utf8) {
  if (!connection_->IsConnected()) return kMsgNotLoggedIn;
  ModelRequest request;
  if (!BuildModelRequest(utf8, request)) return kMsgSetModelFailed;
  return connection_->SetModel(&request) ? kMsgSetSucceeded : kMsgSetModelFailed;
}

std::string_view InitSession::SubmitSerialNumber(std::string_view utf8) {
  if (!connection_->IsConnected()) return kMsgNotLoggedIn;
  SerialNumberRequest request;
  if (!BuildSerialNumberRequest(utf8, request)) return kMsgSetSerialNumberFailed;
  return connection_->SetSerialNumber(&request) ? kMsgSetSucceeded : kMsgSetSerialNumberFailed;
}

std::string_view InitSession::SetClockLocal() {
  ClockBlock clock = LocalClockBlock(now_());
  return connection_->SetTime(&clock) ? std::string_view{} : kMsgSetTimeFailed;
}

std::string_view InitSession::SetClockUtc() {
  ClockBlock clock = UtcClockBlock(now_());
  return connection_->SetTime(&clock) ? std::string_view{} : kMsgSetTimeFailed;
}

std::string_view InitSession::CorrectBadPixels() {
  return connection_->CorrectBadPixels() ? kMsgBadPixelsCorrected : kMsgBadPixelsFailed;
}

std::string_view InitSession::Reboot() {
  return connection_->Reboot() ? kMsgRebootSubmitted : kMsgRebootFailed;
}

MacAllocation InitSession::AllocateMac() {
  return brenlow::AllocateMac(macFiles_, connection_->Summary().deviceType, connection_->IsConnected());
}

std::string_view InitSession::SubmitMac(std::string_view utf8) {
  return brenlow::SubmitMac(*connection_, std::string(utf8));
}

std::string_view InitSession::SubmitCameraType(int selectedIndex, Messenger* confirmer) {
  return brenlow::SubmitCameraType(*connection_, selectedIndex, confirmer);
}

std::string_view InitSession::PressLens(LensButton button) { return lens_.Press(button, *connection_); }

}  // namespace brenlow
