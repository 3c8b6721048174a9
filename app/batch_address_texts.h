// The words of 批量设置 for what the line's procedures report: the addresses
// a plan passes over and why, the plan's refusals, and each device's
// result.
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "line/address_plan.h"
#include "line/plan_skips.h"

namespace brenlow {

// The words for why an address was passed over (with the MAC of the device
// that uses it, when asked).
QString SkipReasonText(const SkippedAddress& skip, bool withMac);
// The skipped addresses for the preview: consecutive addresses of one
// reason as one range, "10.0.0.2（本机地址），10.0.0.5–10.0.0.9（已占用）".
QString SkippedText(const std::vector<SkippedAddress>& skipped);
// One line per skipped address with its reason in full (the tooltip).
QString SkippedDetail(const std::vector<SkippedAddress>& skipped);

// An address (host byte order) as the plan shows it.
QString AddressText(uint32_t address);

// The Chinese message for an error of BuildAddressPlan.
QString PlanErrorText(const std::string& error);
// The result column's text for one device's outcome.
QString PlanResultText(const PlanResult& result);

}  // namespace brenlow
