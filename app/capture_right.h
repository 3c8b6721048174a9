// Whether this process may capture raw frames, and the words that tell the
// operator how to grant it when it may not.
#pragma once

#include <string>

namespace brenlow {

// True when the process holds CAP_NET_RAW in its effective set (root has
// it), which opening an adapter for capture needs.
bool HasCaptureRight();

// The detail line under "打开网络设备失败": with `hasRight` false, the
// missing right and the setcap command for `executable`; otherwise the
// likely causes of an adapter that will not open.
std::string CaptureFailureCause(bool hasRight, const std::string& executable);

}  // namespace brenlow
