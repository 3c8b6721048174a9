// Names of the control protocol's command codes, for traces and captures.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace brenlow {

// The operation's name for every code of the catalogue, "Login" and
// "LoginSummary" for the login's codes, "" for an unknown code. The short
// and the extended device information share one code; it is named
// "GetDeviceInfo".
std::string_view CommandName(uint32_t code);

// Every known code with its name, in catalogue order (the login's first).
const std::vector<std::pair<uint32_t, std::string_view>>& CommandNames();

}  // namespace brenlow
