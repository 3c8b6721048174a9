/*
 * Turns words typed on the command line into the values the commands work with, and adapter
 * entries into display text. The parsers print nothing: a false return or an empty optional tells
 * the caller to word the error, and an output argument is written only on success. Captions are
 * held as GBK in the adapter table, so they are converted to UTF-8 before they are compared or
 * shown.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "devices/addresses.h"
#include "devices/records.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "provisioning/camera_type.h"

namespace brenlow::cli {

namespace {

// An empty text counts as no number; otherwise FindAdapter would read an empty name as index 0.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ParseMacArgument(std::string_view text, uint8_t (&mac)[6]) {
  const std::optional<MacAddress> parsed = MacAddress::Parse(text);
  if (!parsed) return false;
  std::copy(parsed->begin(), parsed->end(), mac);
  return true;
}

bool ParseAddressArgument(std::string_view text, AddressFields& fields) {
  const std::optional<Ipv4Address> parsed = Ipv4Address::Parse(text);
  if (!parsed) return false;
  fields = UnpackAddress(parsed->Value());
  return true;
}

bool ValidPort(int port) {
  return port >= 1 && port <= 65535;
}

bool ParseWait(double seconds, std::chrono::milliseconds& wait) {
  // NaN makes both range comparisons false, so only the isfinite test keeps it from llround.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) return false;
  // Rounded to the nearest millisecond: 2.5 gives 2500, and 0.0004 gives 0.
  wait = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
  return true;
}

std::optional<int32_t> FindAdapter(const AdapterTable& adapters, std::string_view nameOrIndex) {
  const int32_t count = AdapterCount(adapters);
  // An index wins over a caption. One at or past the count falls through to the captions: with 3
  // adapters "2" is an index, while "12" can only match an interface of that name.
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
