#include "cli/arguments.h"

#include <array>
#include <cmath>
#include <utility>

#include "devices/records.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "provisioning/camera_type.h"

namespace brenlow::cli {

namespace {

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ParseMacArgument(std::string_view text, uint8_t (&mac)[6]) {
  if (text.size() != 17) return false;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return false;
  uint8_t bytes[6];
  for (size_t i = 0; i < 6; ++i) {
    size_t at = i * 3;
    if (i > 0 && text[at - 1] != separator) return false;
    int high = HexDigitValue(text[at]);
    int low = HexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  std::copy(bytes, bytes + 6, mac);
  return true;
}

bool ParseAddressArgument(std::string_view text, AddressFields& fields) {
  AddressFields parsed{};
  size_t start = 0;
  for (size_t part = 0; part < 4; ++part) {
    size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return false;
    std::string_view number = text.substr(start, end - start);
    if (number.size() > 3 || !AllDigits(number)) return false;
    int value = 0;
    for (char c : number) value = value * 10 + (c - '0');
    if (value > 255) return false;
    parsed[part] = static_cast<uint8_t>(value);
    start = end + 1;
  }
  fields = parsed;
  return true;
}

bool ValidPort(int port) {
  return port >= 1 && port <= 65535;
}

bool ParseWait(double seconds, std::chrono::milliseconds& wait) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) return false;
  wait = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
  return true;
}

std::optional<int32_t> FindAdapter(const AdapterTable& adapters, std::string_view nameOrIndex) {
  const int32_t count = AdapterCount(adapters);
  if (AllDigits(nameOrIndex) && nameOrIndex.size() <= 2) {
    int index = 0;
    for (char c : nameOrIndex) index = index * 10 + (c - '0');
    if (index < count) return index;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (GbkToUtf8(ReadText(adapters.adapters[i].caption)) == nameOrIndex) return i;
  }
  return std::nullopt;
}

std::string AdapterText(const AdapterInfo& adapter) {
  return GbkToUtf8(ReadText(adapter.caption)) + "(" + GbkToUtf8(ReadText(adapter.detail)) + ")";
}

std::optional<int> FindCameraType(std::string_view indexOrName) {
  return FindCameraTypeIndex(indexOrName);
}

std::optional<LensButton> LensAction(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, LensButton>, 12> kActions{{
      {"start", LensButton::kStartCalibration},
      {"end", LensButton::kEndCalibration},
      {"wide", LensButton::kWide},
      {"flangeback", LensButton::kFlangeBack},
      {"tele", LensButton::kTele},
      {"autofocus", LensButton::kAutoFocus},
      {"near", LensButton::kFocusNear},
      {"far", LensButton::kFocusFar},
      {"submit", LensButton::kSubmitCalibration},
      {"reset", LensButton::kResetBackFocus},
      {"test-start", LensButton::kStartFocusTest},
      {"test-stop", LensButton::kStopFocusTest},
  }};
  for (const auto& [name, button] : kActions) {
    if (name == word) return button;
  }
  return std::nullopt;
}

}  // namespace brenlow::cli
