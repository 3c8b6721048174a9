// The three devices most of the in-process CLI tests search: a
// current-protocol camera with a Chinese (GBK) name and a comma in its
// version, a current-protocol NVR that calls itself "unknown", and a
// legacy camera whose gateway comes through its control connection.
#pragma once

#include <string>
#include <vector>

#include "devsim/simulator.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "tests/cli/cli_fixture.h"

namespace brenlow::testing {

inline constexpr const char* kNameUtf8 = "前门摄像机";

inline std::vector<devsim::DeviceConfig> ThreeDevices() {
  const std::string p = CliTest::Prefix();
  devsim::DeviceConfig camera =
      devsim::MakeDevice(devsim::Protocol::kCurrent, "x", {0x02, 0x83, 0, 0, 0, 0x01}, p + "1",
                         "255.0.0.0", p + "254", 60001);
  WriteText(camera.entry.deviceName, *Utf8ToGbk(kNameUtf8));
  WriteText(camera.entry.versionText, "V5,1");
  WriteText(camera.entry.netParams.dnsServer, p + "253");
  camera.model = "IPC-B2210";
  camera.serialNumber = "SN0001";
  devsim::DeviceConfig recorder =
      devsim::MakeDevice(devsim::Protocol::kCurrent, "unknown", {0x02, 0x83, 0, 0, 0, 0x02},
                         p + "2", "255.0.0.0", p + "254", 50001);
  devsim::DeviceConfig legacy =
      devsim::MakeDevice(devsim::Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 0, 0x0A}, p + "3",
                         "255.0.0.0", p + "252", 60500);
  return {camera, recorder, legacy};
}

}  // namespace brenlow::testing
