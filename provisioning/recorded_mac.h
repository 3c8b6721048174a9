// The "mac" group's two procedures with the production ledger beside them.
//
// "自动": when the line's counters are in the ledger (PostgreSQL), the
// address comes from the ledger's counter of the device's class, with the
// same classes, formats and limits as the counter file; otherwise the
// station's counter file hands it out exactly as without a ledger, and the
// ledger records it. "提交": an address that the ledger shows written to a
// device with another serial number is refused before anything is sent;
// the device's answer is recorded as `written` or `failed`.
//
// Faults of the ledger never produce an address: "获取MAC地址失败" or
// "初始化mac失败" with the reason in `reason`, for stderr or the dialog's
// detail line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger/run_recorder.h"
#include "provisioning/mac_allocator.h"

namespace brenlow {

class server;

// The counter value an address of the class was made from; nothing for an
// address the class's format does not produce.
std::optional<uint32_t> CounterValueOfMac(MacClass macClass, std::string_view mac);

// `recorder` null: the allocation of the counter file alone.
MacAllocation AllocateRecordedMac(RunRecorder* recorder, const MacCounterFiles& files,
                                  int32_t deviceType, bool connected, std::string& reason);

// Writes `macText` into the device whose serial number is `serial` (as the
// session knows it). `recorder` null: the submit alone.
std::string_view SubmitRecordedMac(RunRecorder* recorder, server& connection,
                                   std::string_view macText, std::string_view serial,
                                   std::string& reason);

}  // namespace brenlow
