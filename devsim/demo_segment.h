// The demo segment: a dozen devices of every kind on a virtual segment, for
// the GUI demo and the CLI tests. IP cameras, NVRs of both type ranges,
// 3511/3512/3515/35XX boards, hardware decoders, two legacy devices and one
// current-protocol device named "unknown" (which takes legacy change-IP
// frames too, as the PC treats it as a legacy device). Every device accepts
// the whole provisioning with the default login admin / 80461.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "devsim/device_config.h"
#include "devsim/simulator.h"
#include "platform/velmor_ex/virtual_segment.h"

namespace brenlow::devsim {

// The devices, with consecutive control addresses from `firstAddress`
// (127.0.0.2, .3, ... by default; the PC's adapter port should then carry
// the subnet 127.0.0.0/8 so the legacy gateway lookup reaches them).
std::vector<DeviceConfig> DemoDevices(std::string_view firstAddress = "127.0.0.2");

// A simulator with the demo devices attached to `segment`.
std::unique_ptr<Simulator> StartDemoSegment(VirtualSegment& segment,
                                            std::string_view firstAddress = "127.0.0.2");

}  // namespace brenlow::devsim
