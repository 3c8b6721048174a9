// The words that tell the operator why an adapter would not open, and how
// to grant the capture right when it is missing (the right itself is read
// by platform/host/capture_right.h).
#pragma once

#include <string>

#include "platform/host/capture_right.h"

namespace brenlow {

// The detail line under "打开网络设备失败": with `hasRight` false, the
// missing right and the setcap command for `executable`; otherwise the
// likely causes of an adapter that will not open.
std::string CaptureFailureCause(bool hasRight, const std::string& executable);

}  // namespace brenlow
