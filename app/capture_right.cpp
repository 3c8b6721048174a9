/*
 * Turns the caller's capture-right result into advice for the operator.
 */
#include "app/capture_right.h"

namespace brenlow {

std::string CaptureFailureCause(bool hasRight, const std::string& executable) {
  if (!hasRight) {
    // File capabilities take effect at exec, hence the restart.
    return "缺少抓包权限（CAP_NET_RAW）。请由管理员执行一次：\nsudo " + SetcapCommand(executable) +
           "\n然后重新启动本程序。";
  }
  return "已有抓包权限，但网卡无法打开：网卡可能已拔出、被禁用或正被独占。请检查网卡后点击“刷新”。";
}

}  // namespace brenlow
