#include "provisioning/init_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "devices/fixed_text.h"
#include "platform/text/gbk.h"
#include "provisioning/camera_type.h"

namespace brenlow {

namespace {

using std::chrono::system_clock;

// Seconds since 1970 and the milliseconds into that second, rounded down
// also before 1970.
std::pair<std::time_t, uint16_t> SplitSeconds(system_clock::time_point now) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds);
  return {static_cast<std::time_t>(seconds.time_since_epoch().count()),
          static_cast<uint16_t>(millis.count())};
}

// The port of a device record; a value no TCP port can have becomes 0, on
// which the connect fails.
uint16_t PortOf(int32_t controlPort) {
  return controlPort > 0 && controlPort <= 0xFFFF ? static_cast<uint16_t>(controlPort) : 0;
}

// The text from `offset` up to the first NUL, `width` bytes or the buffer's
// end, whichever comes first.
std::string TextAt(const uint8_t* buffer, size_t size, size_t offset, size_t width) {
  if (offset >= size) return {};
  size_t limit = std::min(width, size - offset);
  const char* start = reinterpret_cast<const char*>(buffer + offset);
  const void* nul = std::memchr(start, 0, limit);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : limit;
  return std::string(start, length);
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

ClockBlock ClockBlockFromTm(const std::tm& fields, uint16_t milliseconds) {
  ClockBlock clock{};
  clock.year = static_cast<uint16_t>(fields.tm_year + 1900);
  clock.month = static_cast<uint16_t>(fields.tm_mon + 1);
  clock.dayOfWeek = static_cast<uint16_t>(fields.tm_wday);
  clock.day = static_cast<uint16_t>(fields.tm_mday);
  clock.hour = static_cast<uint16_t>(fields.tm_hour);
  clock.minute = static_cast<uint16_t>(fields.tm_min);
  clock.second = static_cast<uint16_t>(fields.tm_sec);
  clock.milliseconds = milliseconds;
  return clock;
}

ClockBlock LocalClockBlock(system_clock::time_point now) {
  auto [seconds, millis] = SplitSeconds(now);
  std::tm fields{};
  ::tzset();  // pick up TZ as it is now
  localtime_r(&seconds, &fields);
  return ClockBlockFromTm(fields, millis);
}

ClockBlock UtcClockBlock(system_clock::time_point now) {
  std::time_t seconds = SplitSeconds(now).first;
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  ClockBlock clock = ClockBlockFromTm(fields, 0);
  clock.dayOfWeek = 0;  // the UTC button sends day of the week 0 and milliseconds 0
  return clock;
}

DeviceTexts ParseDeviceInfo(const uint8_t* buffer, size_t size) {
  DeviceTexts texts;
  texts.model = GbkToUtf8(TextAt(buffer, size, kDeviceInfoModelOffset, kDeviceInfoModelWidth));
  texts.serialNumber = GbkToUtf8(TextAt(buffer, size, kDeviceInfoSerialOffset, size));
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
    opening.deviceInfoRead = connection_->GetDeviceInfoExtended(buffer.data());
  } else {
    opening.deviceInfoRead = connection_->GetDeviceInfo(buffer.data());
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
