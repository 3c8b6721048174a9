// doctor: the discovery doctor's report, in plain words or as JSON.
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "discovery/doctor.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;

// These words are the values of "captureRight" in the JSON report. kMissing leaves the switch to
// share the final return, which also answers for a value outside the enumeration.
const char* RightKey(CaptureRight right) {
  switch (right) {
    case CaptureRight::kCapability:
      return "capability";
    case CaptureRight::kRoot:
      return "root";
    case CaptureRight::kMissing:
      break;
  }
  return "missing";
}

// Tests whether the optional holds something, not what it holds: a known false or 0 is written as
// such, and only an empty optional becomes null.
template <typename T>
Json Maybe(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string Cidr(const Ipv4Subnet& subnet) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((subnet.address >> shift) & 0xff) + (shift ? "." : "");
  }
  // Counts the ones from the top bit down and stops at the first zero. The bound is tested before
  // the shift, because a full mask brings length to 32 and shifting a 32-bit value that far is
  // undefined.
  int length = 0;
  while (length < 32 && (subnet.mask & (0x80000000u >> length)) != 0) ++length;
  return text + "/" + std::to_string(length);
}

// Keys are stable: scripts read them. Unknown values are null.
Json ReportJson(const DoctorReport& report) {
  Json adapters = Json::array();
  for (const AdapterCheck& check : report.adapters) {
    Json addresses = Json::array();
    for (const Ipv4Subnet& subnet : check.addresses) addresses.push_back(Cidr(subnet));
    adapters.push_back(
        Json{{"name", check.name},
             {"macAddress", check.macAddress},
             {"link", Json{{"operState", check.link.operState},
                           {"adminUp", Maybe(check.link.adminUp)},
                           {"carrier", Maybe(check.link.carrier)},
                           {"speedMbps", Maybe(check.link.speedMbps)}}},
             {"ipv4", addresses},
             {"captureOpened", check.captureOpened},
             {"searched", check.searched},
             {"framesReceived", check.framesReceived},
             {"currentReplies", check.currentReplies},
             {"legacyReplies", check.legacyReplies},
             {"devicesAnswered", check.devicesAnswered},
             {"devicesOutsideSubnets", check.devicesOutsideSubnets},
             {"captureDrops", check.capture ? Json(check.CaptureDrops()) : Json(nullptr)},
             {"verdict", check.verdict}});
  }
  return Json{{"captureRight", RightKey(report.captureRight)},
              {"setcapCommand", report.setcapCommand},
              {"adapters", adapters},
              {"devicesAnswered", report.DevicesAnswered()},
              {"verdict", report.verdict}};
}

}  // namespace

// Checks the wait and the adapter name before the doctor runs, so a usage error comes without a
// report.
int RunDoctor(const DoctorOptions& options, Environment& env) {
  std::chrono::milliseconds wait;
  if (!ParseWait(options.waitSeconds, wait)) {
    return Fail(env, kExitUsage, "--wait: must be 0 to 3600 seconds");
  }
  SystemDoctorHost system;
  // A host set in the environment takes the place of the system's own. `system` lives in the
  // function's scope so that the reference stays valid through Run.
  DoctorHost& host = env.doctorHost != nullptr ? *env.doctorHost : system;
  DiscoveryDoctor doctor(env.library, host);

  std::vector<int32_t> indices;
  if (options.adapter == "all") {
    for (int32_t i = 0; i < doctor.Adapters().count; ++i) indices.push_back(i);
  } else {
    std::optional<int32_t> index = FindAdapter(doctor.Adapters(), options.adapter);
    if (!index) return Fail(env, kExitUsage, "--adapter: no such adapter: " + options.adapter);
    indices.push_back(*index);
  }

  DoctorReport report = doctor.Run(indices, wait);
  if (options.json) {
    env.out << ReportJson(report).dump(2) << '\n';
  } else {
    env.out << RenderDoctorReport(report);
  }
  env.out.flush();
  // The exit code follows the devices that answered, not the verdict text: a complete report with
  // no answer still ends with kExitFailed.
  return report.DevicesAnswered() > 0 ? kExitOk : kExitFailed;
}

}  // namespace brenlow::cli
