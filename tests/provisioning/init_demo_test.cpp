// Every device of the demo segment goes through the whole provisioning of
// the initialisation dialog, on the in-process simulator.
#include <gtest/gtest.h>

#include <string>

#include "devices/records.h"
#include "devsim/demo_segment.h"
#include "devsim/simulator.h"
#include "provisioning/init_session.h"
#include "tests/provisioning/init_fixture.h"
#include "tests/support/scratch_directory.h"

namespace brenlow::testing {
namespace {

// Control servers on addresses of their own, away from the other suites'.
constexpr const char* kFirstAddress = "127.83.51.2";

TEST(InitDemoSegmentTest, EveryDemoDeviceTakesTheWholeProvisioning) {
  // POSIX zone strings count westward, so "CST-8" is UTC+8. The clock checks below rely on it.
  ScopedTimeZone zone("CST-8");
  ScratchDirectory scratch;
  devsim::Simulator simulator(devsim::DemoDevices(kFirstAddress));
  // Without this an empty segment would skip the loop and pass.
  ASSERT_GT(simulator.Count(), 0u);
  for (size_t i = 0; i < simulator.Count(); ++i) {
    devsim::SimulatedDevice& device = simulator.Device(i);
    // A copy taken before the session starts, since the steps below overwrite the model and serial
    // number on the device.
    const devsim::DeviceState before = device.State();
    std::string expectedModel = before.model;
    std::string expectedSerial = before.serialNumber;
    SCOPED_TRACE(expectedModel);

    InitSessionOptions options;
    // A fixed instant, 15:30:15.250 UTC, makes the hours below predictable.
    options.now = [] { return UtcInstant(2026, 12, 31, 15, 30, 15, 250); };
    // The paths are the same for every device, so a session finds the counter files as the
    // previous one left them.
    options.macFiles.counterFile = scratch.path() / "mac_set.ini";
    options.macFiles.backupFile = scratch.path() / "mac_set_bk.ini";
    InitSession session(ToLegacyDeviceInfo(before.entry), std::move(options));

    InitSession::Opening opening = session.Open();
    EXPECT_EQ(opening.message, "");
    EXPECT_EQ(opening.model, expectedModel);
    EXPECT_EQ(opening.serialNumber, expectedSerial);

    EXPECT_EQ(session.SubmitModel("DEMO-X1"), "设置成功");
    // The message only shows what the session reports; the simulator's state proves that the value
    // arrived.
    EXPECT_EQ(device.State().model, "DEMO-X1");
    EXPECT_EQ(session.SubmitSerialNumber("SN-0001"), "设置成功");
    EXPECT_EQ(device.State().serialNumber, "SN-0001");

    EXPECT_EQ(session.SetClockUtc(), "");
    EXPECT_EQ(device.State().clock.hour, 15);
    // Local time is 15 + 8 = 23 on the same day. Setting it after UTC makes the hour change, so a
    // command without effect would be noticed.
    EXPECT_EQ(session.SetClockLocal(), "");
    EXPECT_EQ(device.State().clock.hour, 23);

    MacAllocation allocation = session.AllocateMac();
    // An allocation may come without an address; the device's own is then submitted, so the MAC
    // step runs either way.
    std::string mac = allocation.macText.value_or(session.DeviceMacText());
    EXPECT_EQ(session.SubmitMac(mac), "设置成功");
    EXPECT_EQ(device.State().macText, mac);

    EXPECT_EQ(session.SubmitCameraType(13, nullptr), "设置成功");
    EXPECT_EQ(device.State().SensorMarker(), "mt9t002_tl_3x");

    // The order follows a full calibration: start, move the lens, submit, end. The back focus
    // reset and the focus test come after it.
    for (LensButton button :
         {LensButton::kStartCalibration, LensButton::kWide, LensButton::kFlangeBack,
          LensButton::kTele, LensButton::kAutoFocus, LensButton::kFocusNear, LensButton::kFocusFar,
          LensButton::kSubmitCalibration, LensButton::kEndCalibration, LensButton::kResetBackFocus,
          LensButton::kStartFocusTest, LensButton::kStopFocusTest}) {
      EXPECT_EQ(session.PressLens(button), "") << static_cast<int>(button);
    }
    EXPECT_EQ(session.CalibrationFlag(), 0);
    // Of all these buttons, only one press submits a calibration.
    EXPECT_EQ(device.State().lens.calibrationsSubmitted, 1u);

    EXPECT_EQ(session.CorrectBadPixels(), "校正完成!");
    EXPECT_EQ(device.State().badPixelCorrections, 1u);
    // Kept last because a device that accepts a reboot goes away, and later commands on the
    // session would fail.
    EXPECT_EQ(session.Reboot(), "提交成功,设备正在重新启动...请过10秒再更新!");
    EXPECT_EQ(device.State().reboots, 1u);
  }
}

}  // namespace
}  // namespace brenlow::testing
