// Checks of what a script types on the command line. They are stricter than
// the dialogs' parsers on purpose: an IP address control only takes four
// numbers of 0 to 255, so a typed address must be exactly that, and a
// malformed value is refused before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netdialogs/dotted_quad.h"
#include "platform/velmor_ex/packet_library.h"
#include "provisioning/lens_session.h"

namespace brenlow::cli {

// MacAddress::Parse into a record's field: "xx:xx:xx:xx:xx:xx" or
// "xx-xx-xx-xx-xx-xx", two hex digits of either case per byte.
bool ParseMacArgument(std::string_view text, uint8_t (&mac)[6]);

// Ipv4Address::Parse into the four fields: four decimal numbers of 0 to 255
// (one to three digits) joined by dots.
bool ParseAddressArgument(std::string_view text, AddressFields& fields);

// A TCP port, 1 to 65535.
bool ValidPort(int port);

// A wait of 0 to 3600 seconds, fractions allowed.
bool ParseWait(double seconds, std::chrono::milliseconds& wait);

// The adapter chosen by its index in the adapter table (as the combo
// numbers it) or by its caption (the interface name).
std::optional<int32_t> FindAdapter(const AdapterTable& adapters, std::string_view nameOrIndex);

// The combo text of an adapter: "%s(%s)" of caption and detail, UTF-8.
std::string AdapterText(const AdapterInfo& adapter);

// A camera type by its index (0 to 14) or its name.
std::optional<int> FindCameraType(std::string_view indexOrName);

// A lens action word (start, end, wide, flangeback, tele, autofocus, near,
// far, submit, reset, test-start, test-stop) and its button.
std::optional<LensButton> LensAction(std::string_view word);

}  // namespace brenlow::cli
