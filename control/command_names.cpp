/*
 * Turns command codes into readable names from one table, built on first use and shared by every
 * later call. The lookup walks that same table, so adding an entry serves both it and callers that
 * want the whole list. A code without an entry is not an error: the lookup yields an empty view,
 * which the message trace prints as "?".
 */
#include "control/command_names.h"

#include "control/records.h"

namespace brenlow {

const std::vector<std::pair<uint32_t, std::string_view>>& CommandNames() {
  // The function-local static is initialised once, even if several threads make the first call
  // together, and it is const, so reading it needs no lock. The views point at string literals, so
  // a name stays valid after the call.
  static const std::vector<std::pair<uint32_t, std::string_view>> kNames = {
      {kCmdLogin, "Login"},
      {kCmdLoginSummary, "LoginSummary"},
      {kCmdReboot, "Reboot"},
      {kCmdCommand12, "Command12"},
      {kCmdGetBlock03, "GetBlock03"},
      {kCmdSetBlock04, "SetBlock04"},
      {kCmdGetBlock07, "GetBlock07"},
      {kCmdSetBlock08, "SetBlock08"},
      {kCmdGetBlock05, "GetBlock05"},
      {kCmdSetBlock06, "SetBlock06"},
      {kCmdGetBlock27, "GetBlock27"},
      {kCmdSetBlock28, "SetBlock28"},
      {kCmdGetBlock33, "GetBlock33"},
      {kCmdSetBlock41, "SetBlock41"},
      {kCmdGetBlock42, "GetBlock42"},
      {kCmdSetBlock43, "SetBlock43"},
      {kCmdGetNetworkConfig, "GetNetworkConfig"},
      {kCmdSetBlock4A, "SetBlock4A"},
      {kCmdGetEntryList14, "GetEntryList14"},
      {kCmdSetEntryList17, "SetEntryList17"},
      {kCmdGetBlock18, "GetBlock18"},
      {kCmdSetBlock19, "SetBlock19"},
      {kCmdGetWord54, "GetWord54"},
      {kCmdSetWord55, "SetWord55"},
      {kCmdGetDeviceInfo, "GetDeviceInfo"},
      {kCmdGetBlock4E, "GetBlock4E"},
      {kCmdGetTime, "GetTime"},
      {kCmdSetTime, "SetTime"},
      {kCmdGetBlock5D, "GetBlock5D"},
      {kCmdExchangeBlock5E, "ExchangeBlock5E"},
      {kCmdActOnIndex37, "ActOnIndex37"},
      {kCmdGetBlock5B, "GetBlock5B"},
      {kCmdSetBlock5C, "SetBlock5C"},
      {kCmdGetBlock58, "GetBlock58"},
      {kCmdSetBlock59, "SetBlock59"},
      {kCmdGetBlock5A, "GetBlock5A"},
      {kCmdSetMac, "SetMac"},
      {kCmdSetSerialNumber, "SetSerialNumber"},
      {kCmdCommand1D, "Command1D"},
      {kCmdGetBlock1062, "GetBlock1062"},
      {kCmdSetBlock1063, "SetBlock1063"},
      {kCmdCorrectBadPixels, "CorrectBadPixels"},
      {kCmdSetModel, "SetModel"},
      {kCmdControlLens, "ControlLens"},
      {kCmdResetBackFocus, "ResetBackFocus"},
      {kCmdSetBackFocusTest, "SetBackFocusTest"},
      {kCmdGetCameraType, "GetCameraType"},
      {kCmdSetCameraType, "SetCameraType"},
  };
  return kNames;
}

std::string_view CommandName(uint32_t code) {
  // Linear scan in table order: 0xff000047 passes the entries above it and gives "GetTime". The
  // first match wins, so a second entry for a code would never be returned here.
  for (const auto& [known, name] : CommandNames()) {
    if (known == code) return name;
  }
  // The view's data pointer is null here, so callers should test empty() rather than treat it as a
  // C string.
  return {};
}

}  // namespace brenlow
