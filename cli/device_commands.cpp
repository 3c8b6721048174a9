// info, init and lens: the initialisation dialog's session over one control
// connection, its buttons run in a fixed order (init) or as given (lens).
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/capture_files.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/init_checks.h"
#include "cli/ledger_support.h"
#include "cli/printing_messenger.h"
#include "control/records.h"
#include "ledger/run_identity.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "provisioning/camera_type.h"
#include "provisioning/init_session.h"

namespace brenlow::cli {

namespace {

// The device record a dialog would be opened with, as far as the session
// reads it: the address and the control port.
bool DeviceRecord(Environment& env, const DeviceAddressOptions& options, LegacyDeviceInfo& device) {
  AddressFields fields;
  if (!ParseAddressArgument(options.ip, fields)) {
    Fail(env, kExitUsage, "--ip: not an IPv4 address: " + options.ip);
    return false;
  }
  if (!ValidPort(options.port)) {
    Fail(env, kExitUsage, "--port: must be 1 to 65535");
    return false;
  }
  device = LegacyDeviceInfo{};
  WriteText(device.ipAddress, FormatAddress(fields));
  device.controlPort = options.port;
  return true;
}

InitSessionOptions SessionOptions(Environment& env, Credentials credentials,
                                  MessageTraceFile& trace) {
  InitSessionOptions options;
  options.observer = trace.Observer();
  options.credentials = std::move(credentials);
  options.macFiles = env.macFiles;
  options.now = env.now;
  options.timeouts = env.timeouts;
  return options;
}

// The steps of an init or lens run as the operator reads them: one line per
// step, its name before its message ("model: 设置成功"; "ok" for a step
// whose success the dialog shows no message for), or with --json one array
// of {"step", "ok", "message"} objects printed when the run ends.
class StepReport {
 public:
  StepReport(Environment& env, bool json) : env_(env), json_(json) {}
  // Prints the array of a --json run, however it ended.
  ~StepReport() {
    if (json_) env_.out << steps_.dump(2) << '\n' << std::flush;
  }
  StepReport(const StepReport&) = delete;
  StepReport& operator=(const StepReport&) = delete;

  void Add(std::string_view step, std::string_view message, bool ok,
           nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    if (json_) {
      nlohmann::ordered_json item{{"step", step}, {"ok", ok}, {"message", message}};
      for (auto field = extra.begin(); field != extra.end(); ++field)
        item[field.key()] = field.value();
      steps_.push_back(std::move(item));
      return;
    }
    env_.out << step << ": " << (message.empty() ? std::string_view("ok") : message) << '\n';
    env_.out.flush();
  }
  // A line of its own in text form (the values read at login); in JSON it
  // is carried by the step.
  void Line(std::string_view text) {
    if (json_) return;
    env_.out << text << '\n';
    env_.out.flush();
  }

 private:
  Environment& env_;
  bool json_;
  nlohmann::ordered_json steps_ = nlohmann::ordered_json::array();
};

// Reports a step's message, and the ledger's reason for a failure on
// stderr, and tells whether it is the step's success.
bool Step(StepReport& report, std::string_view name, std::string_view message,
          std::string_view success, const InitSession& session, Environment& env) {
  const bool ok = message == success;
  report.Add(name, message, ok);
  if (!session.LastReason().empty()) Fail(env, kExitFailed, "ledger: " + session.LastReason());
  return ok;
}

// The ledger of an init or lens run and its recorder; false, with the exit
// code, when the run cannot be recorded (then nothing is sent).
struct RecordedRun {
  OpenedLedger opened;
  std::optional<RunRecorder> recorder;
};
bool OpenRecordedRun(const LedgerOptions& options, std::string_view frontEnd, Environment& env,
                     RecordedRun& run, int& status) {
  run.opened = OpenCommandLedger(options.location, env);
  if (!run.opened.location) {
    status = Fail(env, kExitUsage, "--ledger: " + run.opened.error);
    return false;
  }
  if (!run.opened.ledger) {
    status = Fail(env, kExitFailed, "ledger: " + run.opened.error + "; nothing was sent");
    return false;
  }
  run.recorder.emplace(run.opened.ledger.get(), std::string(),
                       run.opened.ledger->HoldsLineCounters(),
                       RunContext{StationName(options, env), OperatorName(), ProgramVersion(),
                                  std::string(frontEnd)},
                       env.now);
  return true;
}

// Ends the run's record; a run whose record is incomplete is no success.
int FinishRecordedRun(InitSession& session, RecordedRun& run, Environment& env, int status) {
  // A fault the last step printed already (as its reason) is not printed
  // again.
  const std::string printed = session.LastReason();
  bool succeeded = session.FinishRun(status == kExitOk);
  if (run.recorder->RecordFailed() &&
      printed.find(run.recorder->RecordError()) == std::string::npos) {
    Fail(env, kExitFailed, "ledger: " + run.recorder->RecordError());
  }
  if (status == kExitOk && !succeeded) status = kExitFailed;
  return status;
}

// The device's MAC as a search finds it at its address, kept as the
// record's MAC before: with --adapter on those adapters, where it must be
// found; without, on the adapters of its subnet, where it may stay unknown.
// False, with the exit code, when the run must not go on (then nothing is
// sent to the device).
bool SearchedMac(const LedgerOptions& options, Environment& env, LegacyDeviceInfo& device,
                 int& status) {
  const std::string ip = ReadText(device.ipAddress);
  std::string macText;
  std::optional<int> failed = options.adapters.empty()
                                  ? MacOnSubnetOf(env, ip, macText)
                                  : SearchedMacOf(env, options.adapters, ip, macText);
  if (failed) {
    status = *failed;
    return false;
  }
  if (!macText.empty()) WriteText(device.macText, macText);
  return true;
}

// A MAC text as the dialog's MAC edit would hold it, colon-separated.
bool ValidMacText(const std::string& text) {
  uint8_t mac[6];
  return ParseMacArgument(text, mac) && text[2] == ':';
}

}  // namespace

bool OpenSession(InitSession& session, PrintingMessenger& messenger, InitSession::Opening& opening);

// Logs in as OpenSession does, reporting the login as the run's first step.
static bool OpenReportedSession(InitSession& session, StepReport& report,
                                InitSession::Opening& opening) {
  opening = session.Open();
  if (!opening.message.empty()) {
    report.Add("login", opening.message, false);
    return false;
  }
  report.Add("login", {}, true, {{"model", opening.model}, {"serialNumber", opening.serialNumber}});
  // The device's texts escaped: a model holding a line end cannot forge a
  // line such as "mac: ...", nor an escape sequence reach the terminal.
  report.Line("read model: " + EscapeTextField(opening.model));
  report.Line("read serialNumber: " + EscapeTextField(opening.serialNumber));
  return true;
}
// A run whose begun row could not be written stops before it changes the
// device: it could never be traced.
static bool RecordBegun(const RunRecorder& recorder, Environment& env) {
  if (recorder.Begun()) return true;
  // The login and the reads happened; no change did.
  Fail(env, kExitFailed, "ledger: " + recorder.RecordError() + "; no change was sent");
  return false;
}

// The steps of init after the ledger is open, in the fixed order.
static int InitSteps(const InitOptions& options, std::optional<int> cameraType,
                     InitSession& session, const RunRecorder& recorder, StepReport& report,
                     Environment& env) {
  const bool autoMac = options.mac && *options.mac == "auto";
  InitSession::Opening opening;
  if (!OpenReportedSession(session, report, opening)) return kExitFailed;
  if (!RecordBegun(recorder, env)) return kExitFailed;

  if (options.model &&
      !Step(report, "model", session.SubmitModel(*options.model), kMsgSetSucceeded, session, env)) {
    return kExitFailed;
  }
  if (options.serial && !Step(report, "serial", session.SubmitSerialNumber(*options.serial),
                              kMsgSetSucceeded, session, env)) {
    return kExitFailed;
  }
  if (options.mac) {
    std::string macText = *options.mac;
    if (autoMac) {
      MacAllocation allocation = session.AllocateMac();
      if (!allocation.message.empty()) {
        report.Add("mac-auto", allocation.message, false);
        if (!allocation.reason.empty()) Fail(env, kExitFailed, allocation.reason);
        if (!session.LastReason().empty())
          Fail(env, kExitFailed, "ledger: " + session.LastReason());
        return kExitFailed;
      }
      if (!allocation.macText) {
        return Fail(env, kExitFailed, "--mac auto: this class of device has no address format");
      }
      macText = *allocation.macText;
      report.Add("mac-auto", macText, true, {{"macAddress", macText}});
      // The address was handed out but the ledger did not record it.
      if (!session.LastReason().empty()) {
        return Fail(env, kExitFailed, "ledger: " + session.LastReason());
      }
    }
    if (!Step(report, "mac", session.SubmitMac(macText), kMsgSetSucceeded, session, env))
      return kExitFailed;
  }
  if (options.time) {
    std::string_view message =
        *options.time == "utc" ? session.SetClockUtc() : session.SetClockLocal();
    if (!Step(report, "time", message, {}, session, env)) return kExitFailed;
  }
  if (cameraType && !Step(report, "camera-type", session.SubmitCameraType(*cameraType, nullptr),
                          kMsgCameraTypeSet, session, env)) {
    return kExitFailed;
  }
  if (options.badPixels && !Step(report, "bad-pixels", session.CorrectBadPixels(),
                                 kMsgBadPixelsCorrected, session, env)) {
    return kExitFailed;
  }
  if (options.reboot &&
      !Step(report, "reboot", session.Reboot(), kMsgRebootSubmitted, session, env)) {
    return kExitFailed;
  }
  return kExitOk;
}

// Logs in as the initialisation dialog opens; prints its message ("登录失败!")
// and returns false when the login fails.
bool OpenSession(InitSession& session, PrintingMessenger& messenger,
                 InitSession::Opening& opening) {
  opening = session.Open();
  if (opening.message.empty()) return true;
  messenger.Print(opening.message);
  return false;
}

int RunInfo(const InfoOptions& options, Environment& env) {
  LegacyDeviceInfo device;
  if (!DeviceRecord(env, options.device, device)) return kExitUsage;
  Credentials credentials;
  if (!ResolveCredentials(options.device.login, env, credentials)) return kExitUsage;
  MessageTraceFile trace;
  if (!trace.Open(env, options.device.trace)) return kExitUsage;

  PrintingMessenger messenger(env.out);
  InitSession session(device, SessionOptions(env, std::move(credentials), trace));
  InitSession::Opening opening;
  if (!OpenSession(session, messenger, opening)) return kExitFailed;
  // Without the read the texts would be empty, or a refusal's body taken for
  // a model: report the failure instead of printing them.
  if (!opening.deviceInfoRead) {
    return Fail(env, kExitFailed,
                "the device information could not be read (no reply, a refusal, or a reply "
                "that was cut, too long or for another command)");
  }
  const LoginSummary& summary = session.Connection().Summary();
  if (options.json) {
    nlohmann::ordered_json object{{"indexCount", summary.indexCount},
                                  {"deviceType", summary.deviceType},
                                  {"model", opening.model},
                                  {"serialNumber", opening.serialNumber}};
    // Texts a device sent that are not valid GBK arrive as U+FFFD, never as
    // bytes that would make the JSON invalid.
    env.out << object.dump(2) << '\n';
  } else {
    env.out << "indexCount: " << summary.indexCount << '\n'
            << "deviceType: " << summary.deviceType << '\n'
            << "model: " << EscapeTextField(opening.model) << '\n'
            << "serialNumber: " << EscapeTextField(opening.serialNumber) << '\n';
  }
  env.out.flush();
  return kExitOk;
}

int RunInit(const InitOptions& options, Environment& env) {
  LegacyDeviceInfo device;
  if (!DeviceRecord(env, options.device, device)) return kExitUsage;
  // Every value is checked before the connection opens, so a bad one sends
  // nothing at all.
  if (options.model && !CheckModel(env, *options.model)) return kExitUsage;
  SerialNumberRequest serialRequest;
  if (options.serial && !BuildSerialNumberRequest(*options.serial, serialRequest)) {
    return Fail(env, kExitUsage,
                "--serial: longer than 31 bytes in GBK, or has a character GBK cannot hold");
  }
  const bool autoMac = options.mac && *options.mac == "auto";
  if (options.mac && !autoMac && !ValidMacText(*options.mac)) {
    return Fail(env, kExitUsage,
                "--mac: 'auto' or a MAC address xx:xx:xx:xx:xx:xx: " + *options.mac);
  }
  if (options.time && *options.time != "local" && *options.time != "utc") {
    return Fail(env, kExitUsage, "--time: 'local' or 'utc'");
  }
  std::optional<int> cameraType;
  if (options.cameraType && !CheckCameraType(env, *options.cameraType, cameraType))
    return kExitUsage;
  if (!CheckCounterFile(env, options.counterFile, options.createCounter)) return kExitUsage;
  Credentials credentials;
  if (!ResolveCredentials(options.device.login, env, credentials)) return kExitUsage;
  MessageTraceFile trace;
  if (!trace.Open(env, options.device.trace)) return kExitUsage;

  int status = kExitOk;
  if (!SearchedMac(options.ledger, env, device, status)) return status;
  StepReport report(env, options.json);
  RecordedRun run;
  if (!OpenRecordedRun(options.ledger, "init", env, run, status)) {
    // "自动" would have had no address to give.
    if (autoMac && status == kExitFailed) report.Add("mac-auto", kMsgMacAllocationFailed, false);
    return status;
  }
  InitSessionOptions sessionOptions = SessionOptions(env, std::move(credentials), trace);
  if (options.counterFile) sessionOptions.macFiles.counterFile = *options.counterFile;
  sessionOptions.recorder = &*run.recorder;
  InitSession session(device, std::move(sessionOptions));
  status = InitSteps(options, cameraType, session, *run.recorder, report, env);
  return FinishRecordedRun(session, run, env, status);
}

int RunLens(const LensOptions& options, Environment& env) {
  LegacyDeviceInfo device;
  if (!DeviceRecord(env, options.device, device)) return kExitUsage;
  if (options.actions.empty()) return Fail(env, kExitUsage, "lens: no action given");
  std::vector<LensButton> buttons;
  for (const std::string& action : options.actions) {
    std::optional<LensButton> button = LensAction(action);
    if (!button) return Fail(env, kExitUsage, "lens: unknown action: " + action);
    buttons.push_back(*button);
  }
  Credentials credentials;
  if (!ResolveCredentials(options.device.login, env, credentials)) return kExitUsage;
  MessageTraceFile trace;
  if (!trace.Open(env, options.device.trace)) return kExitUsage;

  int status = kExitOk;
  if (!SearchedMac(options.ledger, env, device, status)) return status;
  PrintingMessenger messenger(env.out);
  StepReport report(env, false);
  RecordedRun run;
  if (!OpenRecordedRun(options.ledger, "lens", env, run, status)) return status;
  InitSessionOptions sessionOptions = SessionOptions(env, std::move(credentials), trace);
  sessionOptions.recorder = &*run.recorder;
  InitSession session(device, std::move(sessionOptions));
  status = [&] {
    InitSession::Opening opening;
    if (!OpenSession(session, messenger, opening)) return kExitFailed;
    if (!RecordBegun(*run.recorder, env)) return kExitFailed;
    // Every lens button is silent when it succeeds ("ok") and names its
    // failure; each action is reported by its word.
    for (size_t i = 0; i < buttons.size(); ++i) {
      if (!Step(report, options.actions[i], session.PressLens(buttons[i]), {}, session, env))
        return kExitFailed;
    }
    // A calibration this run started and did not end would keep the dialog
    // from closing; the run reports it as unfinished.
    if (std::string_view refusal = session.CloseRefusal(); !refusal.empty()) {
      messenger.Print(refusal);
      return kExitFailed;
    }
    return kExitOk;
  }();
  return FinishRecordedRun(session, run, env, status);
}

}  // namespace brenlow::cli
