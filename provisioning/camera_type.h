// Camera types: the fixed table of the 15 types the operator picks from, the
// camera configuration and sensor command line each one sends, and the
// procedure of the camera-type "提交" button.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "control/records.h"

namespace brenlow {

class server;
class Messenger;

inline constexpr std::string_view kMsgChooseCameraType = "请选择摄像机类型";
inline constexpr std::string_view kAskInitCameraType = "是否初始化摄像机类型";
inline constexpr std::string_view kAskInitCameraTypeCaption = "提示";
inline constexpr std::string_view kMsgUnsupportedCameraType = "未支持的摄像机类型";
inline constexpr std::string_view kMsgCameraTypeSet = "设置成功";
inline constexpr std::string_view kMsgCameraTypeFailed = "设置失败";

// The two header words of every CameraTypeBlock that SetCameraType sends.
inline constexpr int32_t kCameraTypeFirstWord = 0;
inline constexpr int32_t kCameraTypeSecondWord = 3;

// Offsets of the 32-bit little-endian words of the camera configuration
// (the 1184 bytes at offset 8 of the CameraTypeBlock), from its start.
// What the device makes of the numbered words is its own business; the
// values are what each type has to send.
namespace camera_config {
// Family of the housing: 0 the five gun types, 1 back focus, 2 dome, dome
// with infrared and the two 3x lens types, 3 integrated, 4 half dome, 5 half
// dome with focus.
inline constexpr size_t kFormCode = 0;
inline constexpr size_t kSensorCode = 8;    // image sensor: 1 or 5
inline constexpr size_t kLibraryFlag = 16;  // 1 when a library path follows
inline constexpr size_t kLibraryPath = 20;  // NUL-terminated text
inline constexpr size_t kLibraryPathSize = 512;
inline constexpr size_t kWord532 = 532;
inline constexpr size_t kWord536 = 536;
inline constexpr size_t kWord544 = 544;
inline constexpr size_t kWord548 = 548;
inline constexpr size_t kWord552 = 552;
// Words with the same value for every type: (offset, value).
inline constexpr std::array<std::pair<size_t, int32_t>, 8> kCommonWords{
    {{556, 92}, {560, 93}, {564, 2}, {568, 1}, {576, 28}, {620, 1}, {628, 29}, {632, 1}}};
}  // namespace camera_config

// One row of the camera type table.
struct CameraTypeRow {
  std::string_view name;         // UTF-8, as the combo shows it
  int32_t formCode;              // housing family, see camera_config::kFormCode
  int32_t sensorCode;            // 1 or 5
  int32_t libraryFlag;           // 1 when libraryPath is set
  std::string_view libraryPath;  // type library on the device; empty for none
  int32_t word532;
  int32_t word536;
  int32_t word544;
  int32_t word548;
  int32_t word552;
};

inline constexpr std::string_view kLibSpeedDome = "/opt/ipcam/lib/libipcam_type_speeddome.so";
inline constexpr std::string_view kLibHalfFocus = "/opt/ipcam/lib/libipcam_type_half_focus.so";
inline constexpr std::string_view kLib3x = "/opt/ipcam/lib/libipcam_type_3x.so";
inline constexpr std::string_view kLibFuguangNoPtz =
    "/opt/ipcam/lib/libipcam_type_fuguang_noptz.so";

// The device runs the line in its shell: it empties its sensor folder and
// leaves an empty marker file named after the sensor.
inline constexpr std::string_view kSensorOv2710 =
    "rm /opt/ipcam/share/sensor/*;touch /opt/ipcam/share/sensor/ov2710";
inline constexpr std::string_view kSensorMt9t002Tl3x =
    "rm /opt/ipcam/share/sensor/*;touch /opt/ipcam/share/sensor/mt9t002_tl_3x";
inline constexpr std::string_view kSensorMt9t002 =
    "rm /opt/ipcam/share/sensor/*;touch /opt/ipcam/share/sensor/mt9t002";

// The table, in combo order: an entry's position is its index.
inline constexpr std::array<CameraTypeRow, 15> kCameraTypes{{
    {"枪击", 0, 1, 0, {}, 0, 28, 29, 1, 0},
    {"枪击+红外", 0, 1, 0, {}, 1, 28, 29, 1, 1},
    {"枪击+红外+灵敏度", 0, 1, 0, {}, 2, 28, 29, 1, 1},
    {"枪击+38板+红外", 0, 1, 0, {}, 1, 82, 84, 0, 1},
    {"枪击+38板+红外+灵敏度", 0, 1, 0, {}, 2, 82, 84, 0, 1},
    {"后焦", 1, 1, 0, {}, 0, 82, 84, 0, 0},
    {"球机", 2, 5, 1, kLibSpeedDome, 0, 82, 84, 0, 0},
    {"球机+红外", 2, 5, 1, kLibSpeedDome, 3, 82, 84, 0, 1},
    {"一体机", 3, 5, 1, kLibSpeedDome, 0, 82, 84, 0, 0},
    {"半球", 4, 1, 0, {}, 0, 82, 84, 0, 0},
    {"半球+红外", 4, 1, 0, {}, 1, 82, 84, 0, 1},
    {"半球+红外+灵敏度控制", 4, 1, 0, {}, 2, 82, 84, 0, 1},
    {"半球+聚焦", 5, 1, 1, kLibHalfFocus, 0, 82, 84, 0, 0},
    {"腾龙3倍", 2, 5, 1, kLib3x, 2, 82, 84, 0, 1},
    {"福光3倍", 2, 5, 1, kLibFuguangNoPtz, 0, 82, 84, 0, 0},
}};

// Index of "腾龙3倍", whose sensor has a marker of its own.
inline constexpr int kCameraTypeTamron3x = 13;

// The sensor command line of a type: by the sensor code (1 ov2710, 5
// mt9t002), with the one exception of "腾龙3倍". Empty for another code.
std::string_view SensorCommandLine(int index, int32_t sensorCode);

// A camera type by its index in the table (0 to 14, decimal) or its name.
std::optional<int> FindCameraTypeIndex(std::string_view indexOrName);

// The SetCameraType block for the type at `index`; nothing when the index is
// not one of the table's.
std::optional<CameraTypeBlock> BuildCameraTypeBlock(int index);

// The camera-type "提交" button. `selectedIndex` is the combo's selection
// (negative for none). With `confirmer`, the operator is asked
// kAskInitCameraType (caption kAskInitCameraTypeCaption) first and nothing
// happens unless he answers Yes; without it (the command-line tool) there is
// no question. Returns the message to show, empty for none.
std::string_view SubmitCameraType(server& connection, int selectedIndex, Messenger* confirmer);

}  // namespace brenlow
