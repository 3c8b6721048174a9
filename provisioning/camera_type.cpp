/*
 * Turns a position in the camera type table into the block SetCameraType sends, and runs the
 * submit procedure around it. SubmitCameraType checks the selection, asks the operator if there is
 * someone to ask, builds the block and sends it. The block starts all zero and takes the common
 * words, the row's own words, an optional library path and a sensor command line.
 * FindCameraTypeIndex gives callers the index for a typed number or name.
 */
#include "provisioning/camera_type.h"

#include <cstring>

#include "control/server.h"
#include "platform/messenger/messenger.h"

namespace brenlow {
namespace {

// The offset counts from the start of cameraConfig, not of the block, and must leave four bytes
// before its end, since nothing is checked here.
void PutWord(CameraTypeBlock& block, size_t offset, int32_t value) {
  std::memcpy(block.cameraConfig + offset, &value, sizeof value);  // little-endian host
}

}  // namespace

// The index matters only for sensor code 5: index 13 gets the mt9t002_tl_3x line, while index 6,
// also code 5, gets the plain mt9t002 one.
std::string_view SensorCommandLine(int index, int32_t sensorCode) {
  switch (sensorCode) {
    case 1:
      return kSensorOv2710;
    case 5:
      return index == kCameraTypeTamron3x ? kSensorMt9t002Tl3x : kSensorMt9t002;
    default:
      return {};
  }
}

std::optional<CameraTypeBlock> BuildCameraTypeBlock(int index) {
  if (index < 0 || static_cast<size_t>(index) >= kCameraTypes.size()) return std::nullopt;
  const CameraTypeRow& row = kCameraTypes[static_cast<size_t>(index)];
  namespace cc = camera_config;

  CameraTypeBlock block{};
  block.firstWord = kCameraTypeFirstWord;
  block.secondWord = kCameraTypeSecondWord;
  for (const auto& [offset, value] : cc::kCommonWords) PutWord(block, offset, value);
  PutWord(block, cc::kFormCode, row.formCode);
  PutWord(block, cc::kSensorCode, row.sensorCode);
  PutWord(block, cc::kLibraryFlag, row.libraryFlag);
  // This is the longest of the library paths, so the check covers them all; strictly less leaves a
  // zero byte from the cleared block as the terminator.
  static_assert(kLibFuguangNoPtz.size() < cc::kLibraryPathSize);
  if (!row.libraryPath.empty()) {
    std::memcpy(block.cameraConfig + cc::kLibraryPath, row.libraryPath.data(),
                row.libraryPath.size());
  }
  PutWord(block, cc::kWord532, row.word532);
  PutWord(block, cc::kWord536, row.word536);
  PutWord(block, cc::kWord544, row.word544);
  PutWord(block, cc::kWord548, row.word548);
  PutWord(block, cc::kWord552, row.word552);

  std::string_view line = SensorCommandLine(index, row.sensorCode);
  static_assert(kSensorMt9t002Tl3x.size() < sizeof(CameraTypeBlock::shellCommand));
  if (!line.empty()) std::memcpy(block.shellCommand, line.data(), line.size());
  return block;
}

std::string_view SubmitCameraType(server& connection, int selectedIndex, Messenger* confirmer) {
  if (selectedIndex < 0) return kMsgChooseCameraType;
  // An out-of-range index still gets the question, and is refused only when no block can be built.
  if (confirmer != nullptr && !confirmer->Ask(kAskInitCameraType, kAskInitCameraTypeCaption)) {
    return {};
  }
  std::optional<CameraTypeBlock> block = BuildCameraTypeBlock(selectedIndex);
  if (!block) return kMsgUnsupportedCameraType;
  return connection.SetCameraType(&*block) ? kMsgCameraTypeSet : kMsgCameraTypeFailed;
}

std::optional<int> FindCameraTypeIndex(std::string_view indexOrName) {
  // At most two digits count as an index, so "07" gives 7 and "15" gives nothing, while "013" is
  // looked up as a name.
  const bool digits = !indexOrName.empty() && indexOrName.size() <= 2 &&
                      indexOrName.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    int index = 0;
    for (char c : indexOrName) index = index * 10 + (c - '0');
    if (index < static_cast<int>(kCameraTypes.size())) return index;
    return std::nullopt;
  }
  for (size_t i = 0; i < kCameraTypes.size(); ++i) {
    if (kCameraTypes[i].name == indexOrName) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace brenlow
