/*
 * Turns a button press into one request on the control connection and a message for the operator,
 * empty when there is nothing to report. Press builds the record with LensCommandFor or
 * MakeFocusTestCommand, sends it and picks the failure text from the boolean result. The
 * calibration flag links separate presses: a successful start sets it, an end needs it, and
 * CloseRefusal reads it.
 */
#include "provisioning/lens_session.h"

#include "control/server.h"

namespace brenlow {
namespace {

LensCommand MakeLensCommand(uint8_t action, uint8_t group, uint8_t parameter) {
  // The braces initialise the whole record, so a field not assigned below holds no leftover stack
  // bytes.
  LensCommand command{};
  command.action = action;
  command.group = group;
  command.parameter = parameter;
  return command;
}

}  // namespace

std::optional<LensCommand> LensCommandFor(LensButton button) {
  switch (button) {
    case LensButton::kStartCalibration:
      return MakeLensCommand(1, 0, 0);
    case LensButton::kEndCalibration:
      return MakeLensCommand(3, 0, 0);
    case LensButton::kWide:
      return MakeLensCommand(2, 1, 1);
    case LensButton::kFlangeBack:
      return MakeLensCommand(2, 1, 2);
    case LensButton::kTele:
      return MakeLensCommand(2, 1, 3);
    case LensButton::kAutoFocus:
      return MakeLensCommand(2, 2, 0);
    case LensButton::kFocusNear:
      return MakeLensCommand(2, 3, 0);
    case LensButton::kFocusFar:
      return MakeLensCommand(2, 3, 1);
    case LensButton::kSubmitCalibration:
      return MakeLensCommand(2, 0xFF, 0);
    // These go out through other requests, so Press must not dereference the result for them.
    case LensButton::kResetBackFocus:
    case LensButton::kStartFocusTest:
    case LensButton::kStopFocusTest:
      return std::nullopt;
  }
  return std::nullopt;
}

FocusTestCommand MakeFocusTestCommand(bool start) {
  FocusTestCommand command{};
  command.start = start ? 1 : 0;
  return command;
}

std::string_view LensSession::Press(LensButton button, server& connection) {
  switch (button) {
    case LensButton::kStartCalibration: {
      // Dereferenced untested: this relies on LensCommandFor keeping a case for the button.
      LensCommand command = *LensCommandFor(button);
      if (!connection.ControlLens(&command)) return kMsgStartCalibrationFailed;
      // Reached only after a successful send, so a failed start leaves the flag as it was, even at
      // 1 from an earlier start.
      calibrationFlag_ = 1;
      return {};
    }
    case LensButton::kEndCalibration: {
      if (calibrationFlag_ == 0) return kMsgStartCalibrationFirst;
      LensCommand command = *LensCommandFor(button);
      if (!connection.ControlLens(&command)) return kMsgEndCalibrationFailed;
      // A failed end returns before this: the flag stays 1, closing stays refused and the end can
      // be pressed again.
      calibrationFlag_ = 0;
      return {};
    }
    case LensButton::kWide:
    case LensButton::kFlangeBack:
    case LensButton::kTele:
    case LensButton::kAutoFocus:
    case LensButton::kFocusNear:
    case LensButton::kFocusFar:
    case LensButton::kSubmitCalibration: {
      // Lens steps go out whether or not a calibration was started.
      LensCommand command = *LensCommandFor(button);
      return connection.ControlLens(&command) ? std::string_view{} : kMsgLensStepFailed;
    }
    case LensButton::kResetBackFocus:
      return connection.ResetBackFocus() ? std::string_view{} : kMsgBackFocusResetFailed;
    case LensButton::kStartFocusTest: {
      FocusTestCommand command = MakeFocusTestCommand(true);
      return connection.SetBackFocusTest(&command) ? std::string_view{} : kMsgStartFocusTestFailed;
    }
    case LensButton::kStopFocusTest: {
      FocusTestCommand command = MakeFocusTestCommand(false);
      return connection.SetBackFocusTest(&command) ? std::string_view{} : kMsgStopFocusTestFailed;
    }
  }
  return {};
}

std::string_view LensSession::CloseRefusal() const {
  return calibrationFlag_ != 0 ? kMsgEndCalibrationBeforeClosing : std::string_view{};
}

}  // namespace brenlow
