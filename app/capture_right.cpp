#include "app/capture_right.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brenlow {

bool HasCaptureRight() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_RAW)].effective & CAP_TO_MASK(CAP_NET_RAW)) != 0;
}

std::string CaptureFailureCause(bool hasRight, const std::string& executable) {
  if (!hasRight) {
    return "缺少抓包权限（CAP_NET_RAW）。请由管理员执行一次：\nsudo setcap "
           "cap_net_raw,cap_net_admin+eip " +
           executable + "\n然后重新启动本程序。";
  }
  return "已有抓包权限，但网卡无法打开：网卡可能已拔出、被禁用或正被独占。请检查网卡后点击“刷新”。";
}

}  // namespace brenlow
