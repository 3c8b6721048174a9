// Lens calibration and back-focus test: the requests of the twelve buttons of
// the "数据校正" and "后焦摄像机复位" groups, and the calibration flag, which
// keeps the dialog's close box refused while a calibration the PC started
// has not been ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "control/records.h"

namespace brenlow {

class server;

inline constexpr std::string_view kMsgStartCalibrationFailed = "启动校正失败!";
inline constexpr std::string_view kMsgStartCalibrationFirst = "请先启动矫正!";
inline constexpr std::string_view kMsgEndCalibrationFailed = "停止校正失败!";
inline constexpr std::string_view kMsgLensStepFailed = "校正失败!";
inline constexpr std::string_view kMsgBackFocusResetFailed = "复位失败!";
inline constexpr std::string_view kMsgStartFocusTestFailed = "启动测试失败!";
inline constexpr std::string_view kMsgStopFocusTestFailed = "停止测试失败!";
inline constexpr std::string_view kMsgEndCalibrationBeforeClosing = "请先结束矫正!";

// The buttons, by their control numbers.
enum class LensButton : int {
  kWide = 1023,
  kFlangeBack = 1024,
  kTele = 1025,
  kAutoFocus = 1026,
  kFocusNear = 1027,
  kFocusFar = 1028,
  kStartCalibration = 1029,
  kEndCalibration = 1030,
  kSubmitCalibration = 1031,
  kResetBackFocus = 1032,
  kStartFocusTest = 1033,
  kStopFocusTest = 1034,
};

// The LensCommand a button of the calibration group sends (1023 to 1031);
// nothing for the back-focus buttons.
std::optional<LensCommand> LensCommandFor(LensButton button);

// The FocusTestCommand of "启动测试" (start true) or "停止测试".
FocusTestCommand MakeFocusTestCommand(bool start);

// The procedures of the twelve buttons over one control connection, with the
// calibration flag of one dialog. Used on one thread, like the dialog.
class LensSession {
 public:
  // Sends the button's command and returns the message to show (empty for
  // none). "结束校正" with the flag clear sends nothing. The flag becomes 1
  // when a start succeeds and 0 when an end succeeds; nothing else moves it.
  std::string_view Press(LensButton button, server& connection);

  // 1 from a successful start of calibration until a successful end, else 0.
  int32_t CalibrationFlag() const { return calibrationFlag_; }

  // What the close box shows: kMsgEndCalibrationBeforeClosing while the flag
  // is set (the dialog stays open), empty when it may close.
  std::string_view CloseRefusal() const;

 private:
  int32_t calibrationFlag_ = 0;
};

}  // namespace brenlow
