// The command line of brenlow-cli: one subcommand per command, parsed with
// CLI11 into the options of cli.h. The names and flags are what production
// scripts depend on.
#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/provision_command.h"
#include "cli/usage_errors.h"
#include "platform/version/version.h"

namespace brenlow::cli {

namespace {

// Builds the command line, parses it and hands the filled options to the one command that was
// named. Run binds the options by reference to structs and variables on its own stack; the helpers
// above it only register, and the values arrive during app.parse. After a successful parse it
// turns the protocol and format words into enum values and calls the matching function with its
// struct and the environment. A parse error ends Run before a command starts. The order matters:
// register, parse, translate, dispatch, then let env.outputFailed turn a success into a failure.
constexpr const char* kDescription =
    "brenlow-cli: finds IP cameras, NVRs and decoders on an Ethernet segment (ethertype 0x8333),\n"
    "changes their addresses and provisions cameras over the control connection (TCP 5198).\n"
    "Messages of the system are printed on stdout, one per line; errors of the command line on\n"
    "stderr. Exit status: 0 success, 1 a device or an operation failed, 2 bad usage or input,\n"
    "3 search --fail-on-conflict found a conflict.";

// Binds the two fields that ResolveCredentials reads later. The password itself is never an option
// value: the flag only asks for a line from stdin, so the text does not appear in the argument
// list.
void AddLogin(CLI::App* command, LoginOptions& login) {
  command->add_option("--user", login.user,
                      "login user name for this run (default: the stored one)");
  command->add_flag("--password-stdin", login.passwordStdin,
                    "read the login password for this run from the first line of stdin");
}

// Includes the login options, so a command that calls this must not call AddLogin as well: CLI11
// throws OptionAlreadyAdded for a repeated name, and registration runs outside the try block in
// Run.
void AddDevice(CLI::App* command, DeviceAddressOptions& device) {
  command->add_option("--ip", device.ip, "the device's IPv4 address")->required();
  // capture_default_str copies the field's present value into the help text, so a default has to
  // be in the struct before the option is registered.
  command->add_option("--port", device.port, "the device's control port")->capture_default_str();
  AddLogin(command, device.login);
  command->add_option("--trace", device.trace,
                      "write every control message to this file as text (password masked)");
}

// The optional stays empty when --pcap is absent, which lets a command tell "no capture" from a
// given path.
void AddPcap(CLI::App* command, std::optional<std::string>& pcap) {
  command->add_option("--pcap", pcap,
                      "write every frame sent and received to this capture file (pcap)");
}

// Registers an --adapter of its own, optional and stored with the ledger options. It therefore
// cannot share a command with AddAdapters, whose required --adapter has the same name.
void AddLedger(CLI::App* command, LedgerOptions& ledger) {
  command->add_option("--ledger", ledger.location,
                      "production ledger: postgresql://... for a line, sqlite:PATH or a file path "
                      "(default: BRENLOW_LEDGER, the setting, or the station's file)");
  command->add_option("--station", ledger.station,
                      "station name in the records (default: the host name)");
  command
      ->add_option("--adapter", ledger.adapters,
                   "search for the device on this adapter (repeatable, or 'all') and record "
                   "the MAC that answers with its address as the MAC before (default: the "
                   "adapters on its subnet)")
      ->allow_extra_args(false);
}

// Text such as 0.5 is accepted, and text that is no number ends as a usage error. The default
// shown in the help is whatever the caller's struct holds, so it may differ between commands.
void AddWait(CLI::App* command, double& wait) {
  command->add_option("--wait", wait, "seconds to wait for replies (fractions allowed)")
      ->capture_default_str();
}

// Two adapters need the flag twice, as in "--adapter eth1 --adapter eth2". The names are only
// collected here; whether such an adapter exists is not checked during the parse.
void AddAdapters(CLI::App* command, AdapterList& adapters) {
  command
      ->add_option("--adapter", adapters,
                   "adapter name or index; repeatable; 'all': every adapter that is up")
      ->required()
      ->allow_extra_args(false);
}

void AddVerify(CLI::App* command, VerifyOptions& verify) {
  // The field is positive and the flag negative, so a callback stores false when the flag is
  // given; otherwise the field keeps its initial value. The callback holds a reference, so the
  // struct must outlive the parse.
  command->add_flag_callback(
      "--no-verify", [&verify] { verify.verify = false; },
      "do not search for the device afterwards to check that it took the change");
  command
      ->add_option("--verify-wait", verify.waitSeconds,
                   "seconds to search for the device with its new settings")
      ->capture_default_str();
}

// One example per command, under its help.
void Example(CLI::App* command, const char* example) {
  // footer replaces an earlier footer of the same command, so a second call would drop the first
  // example.
  command->footer(std::string("Example:\n  ") + example);
}

}  // namespace

// Returns the exit status and does not catch what the commands throw. The arguments must not
// include the program name, because this form of parse would read it as the first word of the
// command line.
int Run(const std::vector<std::string>& arguments, Environment& env) {
  // The name given here appears in help and usage text however the program was started.
  CLI::App app{kDescription, "brenlow-cli"};
  // Exactly one subcommand must be given, and the dispatch at the end relies on that. A bare
  // "brenlow-cli" is a usage error with exit status 2.
  app.require_subcommand(1);
  // A version request leaves the parse as an exception with exit code 0, before the missing
  // subcommand is noticed, and is printed in the catch block below.
  app.set_version_flag("--version", "brenlow-cli " + std::string(BrenlowVersion()),
                       "print the version (the project's, and the commit built) and exit");

  // This struct and those that follow are bound by reference, so they stay in Run's own scope;
  // moving one into an inner block would leave the parser writing to a dead object.
  AdaptersOptions adapters;
  CLI::App* adaptersCommand = app.add_subcommand("adapters", "list the Ethernet adapters");
  adaptersCommand->add_flag("--json", adapters.json, "print a JSON array");

  SearchOptions search;
  // The parser fills a text, not the enum, so that IsMember can check the word and the help can
  // show the default. The enum is set after the parse.
  std::string protocol = "both";
  bool searchJson = false;
  bool searchCsv = false;
  CLI::App* searchCommand =
      app.add_subcommand("search", "search the adapter's segment for devices");
  AddAdapters(searchCommand, search.adapters);
  // IsMember compares the exact spelling, so "current" passes and "Current" is a usage error.
  searchCommand->add_option("--protocol", protocol, "both, current or legacy")
      ->check(CLI::IsMember({"both", "current", "legacy"}))
      ->capture_default_str();
  AddWait(searchCommand, search.waitSeconds);
  CLI::Option* jsonFlag = searchCommand->add_flag("--json", searchJson, "print a JSON array");
  CLI::Option* csvFlag =
      searchCommand->add_flag("--csv", searchCsv, "print CSV with a header line");
  bool searchNdjson = false;
  CLI::Option* ndjsonFlag = searchCommand->add_flag(
      "--ndjson", searchNdjson,
      "print each device as a JSON line as it is listed, then a summary line");
  // excludes works in both directions, so each pair is named once. These two statements cover the
  // three pairs of --json, --csv and --ndjson, which leaves at most one of the three bools true
  // after the parse.
  jsonFlag->excludes(csvFlag);
  ndjsonFlag->excludes(jsonFlag)->excludes(csvFlag);
  // The parser lets --expect and --expect-macs be given together, so RunSearch has to cope with
  // both being set.
  searchCommand->add_option("--expect", search.expect,
                            "probe again until this many devices are listed (or --wait ends)");
  searchCommand->add_option(
      "--expect-macs", search.expectMacs,
      "probe again until every MAC of FILE (one a line, # comments) is listed");
  searchCommand->add_flag(
      "--fail-on-conflict", search.failOnConflict,
      "exit 3 when a device has a conflict (duplicate-ip, pc-address, multiple-adapters)");
  searchCommand->add_flag("--no-gateway-lookup", search.noGatewayLookup,
                          "do not log in to legacy devices to read their gateway");
  AddLogin(searchCommand, search.login);
  AddPcap(searchCommand, search.pcap);

  SetNetOptions setNet;
  CLI::App* setNetCommand = app.add_subcommand(
      "set-net", "set a current-protocol device's addresses (the network settings dialog)");
  AddAdapters(setNetCommand, setNet.adapters);
  setNetCommand->add_option("--mac", setNet.mac, "the device's MAC address")->required();
  // None of the four new values is required by the parser, so RunSetNet can be reached with some
  // or all of them missing.
  setNetCommand->add_option("--ip", setNet.ip, "new IP address");
  setNetCommand->add_option("--mask", setNet.mask, "new subnet mask");
  setNetCommand->add_option("--gateway", setNet.gateway, "new gateway");
  setNetCommand->add_option("--dns", setNet.dns, "new DNS server");
  AddWait(setNetCommand, setNet.waitSeconds);
  AddVerify(setNetCommand, setNet.verify);
  AddLogin(setNetCommand, setNet.login);
  AddPcap(setNetCommand, setNet.pcap);

  ChangeIpOptions changeIp;
  CLI::App* changeIpCommand = app.add_subcommand(
      "change-ip", "change a legacy device's IP address and mask (the change-IP dialog)");
  // The help describes this change as address and mask only, so the command has no --gateway or
  // --dns as set-net does.
  AddAdapters(changeIpCommand, changeIp.adapters);
  changeIpCommand->add_option("--mac", changeIp.mac, "the device's MAC address")->required();
  changeIpCommand->add_option("--ip", changeIp.ip, "new IP address");
  changeIpCommand->add_option("--mask", changeIp.mask, "new subnet mask");
  AddWait(changeIpCommand, changeIp.waitSeconds);
  AddVerify(changeIpCommand, changeIp.verify);
  AddLogin(changeIpCommand, changeIp.login);
  AddPcap(changeIpCommand, changeIp.pcap);

  AssignOptions assign;
  CLI::App* assignCommand = app.add_subcommand(
      "assign", "give devices consecutive addresses: search, plan, send, verify each");
  AddAdapters(assignCommand, assign.adapters);
  assignCommand->add_option("--from", assign.from, "first address of the plan")->required();
  assignCommand->add_option("--mask", assign.mask, "new subnet mask (default: each device's own)");
  assignCommand->add_option("--gateway", assign.gateway,
                            "new gateway (default: each device's own)");
  assignCommand->add_option("--dns", assign.dns, "new DNS server (default: each device's own)");
  CLI::Option* macsOption = assignCommand->add_option("--macs", assign.macsFile,
                                                      "the devices, in this order: one MAC a line");
  CLI::Option* allFlag = assignCommand->add_flag(
      "--all", assign.all, "every current-protocol device found, in MAC order");
  // Both together are a usage error, since --macs brings an order of its own while --all goes by
  // MAC. Giving neither passes the parse.
  macsOption->excludes(allFlag);
  assignCommand->add_flag("--skip-in-use", assign.skipInUse,
                          "also skip addresses that answer an ARP probe on the device's adapter");
  assignCommand->add_flag("--dry-run", assign.dryRun, "print the plan and send nothing");
  assignCommand->add_flag("--json", assign.json, "print the plan and the results as JSON");
  AddWait(assignCommand, assign.waitSeconds);
  // Registered by hand instead of through AddVerify, which would also bring --no-verify; assign
  // has no such switch.
  assignCommand
      ->add_option("--verify-wait", assign.verifyWaitSeconds,
                   "seconds to search for each device with its new address")
      ->capture_default_str();
  AddLogin(assignCommand, assign.login);
  AddPcap(assignCommand, assign.pcap);

  InfoOptions info;
  CLI::App* infoCommand =
      app.add_subcommand("info", "log in; print index count, device type, model and serial number");
  AddDevice(infoCommand, info.device);
  infoCommand->add_flag("--json", info.json, "print a JSON object");

  InitOptions init;
  CLI::App* initCommand = app.add_subcommand(
      "init",
      "provision a device (the initialisation dialog): model, serial number, MAC, clock, "
      "camera type, bad-pixel correction, reboot, in that order");
  AddDevice(initCommand, init.device);
  // Each option here sets a field of its own, so the order they are typed in is lost: "--reboot
  // --model X" fills the same struct as "--model X --reboot". The lens actions keep their order
  // because they form one list.
  initCommand->add_option("--model", init.model, "write the model");
  initCommand->add_option("--serial", init.serial, "write the serial number");
  initCommand->add_option("--mac", init.mac,
                          "'auto' (next address from the counter file) or a MAC text");
  // Another word than local or utc fails in the parse, before a device is contacted.
  initCommand->add_option("--time", init.time, "set the clock: local or utc")
      ->check(CLI::IsMember({"local", "utc"}));
  // The value may be a number or a name, so it is taken as given and not matched against the
  // camera types during the parse.
  initCommand->add_option("--camera-type", init.cameraType, "camera type: index 0-14 or name");
  initCommand->add_flag("--bad-pixels", init.badPixels, "run bad-pixel correction");
  initCommand->add_flag("--reboot", init.reboot, "reboot the device");
  initCommand->add_option("--counter-file", init.counterFile,
                          "MAC counter file to use instead of mac_set.ini beside the program; "
                          "must exist unless --create-counter");
  initCommand->add_flag("--create-counter", init.createCounter,
                        "create the --counter-file when it does not exist (counting from 0)");
  initCommand->add_flag("--json", init.json,
                        "print the steps as one JSON array (step, ok, message)");
  AddLedger(initCommand, init.ledger);

  LensOptions lens;
  CLI::App* lensCommand = app.add_subcommand(
      "lens", "lens calibration and back-focus test; actions run in the given order");
  AddDevice(lensCommand, lens.device);
  // A name without dashes makes this positional: words that belong to no flag are collected in the
  // order typed, and at least one is needed. The words themselves are not checked against the list
  // in the help at this point.
  lensCommand
      ->add_option("actions", lens.actions,
                   "start, end, wide, flangeback, tele, autofocus, near, far, submit, "
                   "reset, test-start, test-stop")
      ->required();
  AddLedger(lensCommand, lens.ledger);

  ProvisionOptions provision;
  // The options of provision are registered by AddProvisionCommand; the returned pointer is needed
  // for the example and for the dispatch.
  CLI::App* provisionCommand = AddProvisionCommand(app, provision);

  RecordsOptions records;
  // Neither format flag is required by the parser; the dispatch below refuses a run in which both
  // are still false.
  bool recordsJson = false;
  bool recordsCsv = false;
  CLI::App* recordsCommand = app.add_subcommand(
      "records",
      "export the production records, one JSON object or CSV row per run with its steps");
  recordsCommand->add_option("--since", records.since, "runs started at or after this UTC time");
  recordsCommand->add_option("--until", records.until, "runs started before this UTC time");
  recordsCommand->add_option("--serial", records.serial, "runs of this serial number");
  recordsCommand->add_option("--mac", records.mac, "runs that found, handed out or wrote this MAC");
  // --station selects whose runs to print, whereas AddLedger uses the same flag to name the
  // station being recorded. That is why this command registers --station and --ledger itself;
  // adding AddLedger too would throw on the repeated names.
  recordsCommand->add_option("--station", records.station, "runs of this station");
  recordsCommand->add_option("--ledger", records.ledger, "production ledger (as for init)");
  CLI::Option* recordsJsonFlag =
      recordsCommand->add_flag("--json", recordsJson, "print a JSON array");
  CLI::Option* recordsCsvFlag =
      recordsCommand->add_flag("--csv", recordsCsv, "print CSV with a header line");
  recordsJsonFlag->excludes(recordsCsvFlag);
  recordsCommand->add_flag("--local-time", records.localTime,
                           "print times in the station's local time with its UTC offset");

  CLI::App* ledgerCommand = app.add_subcommand("ledger", "the MAC ledger of the line");
  // "ledger" does nothing by itself, so a subcommand of its own must follow. The dispatch
  // therefore asks status and import-counter whether they were parsed, never ledger.
  ledgerCommand->require_subcommand(1);
  LedgerStatusOptions status;
  CLI::App* statusCommand = ledgerCommand->add_subcommand(
      "status", "per class the next counter value, the addresses left and those never written");
  statusCommand->add_flag("--json", status.json, "print a JSON object");
  statusCommand->add_option("--ledger", status.ledger, "production ledger (as for init)");
  statusCommand->add_option("--counter-file", status.counterFile,
                            "the station's counter file, when the ledger is not PostgreSQL");
  ImportCounterOptions importCounter;
  CLI::App* importCommand = ledgerCommand->add_subcommand(
      "import-counter",
      "raise the ledger's counters to at least a counter file's values (never lowers)");
  importCommand
      ->add_option("--counter-file", importCounter.counterFile, "the counter file (mac_set.ini)")
      ->required();
  importCommand->add_option("--ledger", importCounter.ledger, "production ledger (PostgreSQL)");

  DashboardOptions dashboard;
  CLI::App* dashboardCommand = app.add_subcommand(
      "dashboard",
      "serve the line's live web page (stations, charts, MAC ledger, runs) read-only from the "
      "ledger; runs until interrupted");
  dashboardCommand->add_option("--ledger", dashboard.ledger, "production ledger (as for init)");
  dashboardCommand
      ->add_option("--listen", dashboard.listen,
                   "ADDRESS:PORT to serve on; beyond loopback anyone who can reach it reads it")
      ->capture_default_str();
  dashboardCommand->add_option("--counter-file", dashboard.counterFile,
                               "the station's counter file, when the ledger is not PostgreSQL");

  DoctorOptions doctor;
  CLI::App* doctorCommand = app.add_subcommand(
      "doctor",
      "why a search finds nothing: link, addresses, capture right and one search per "
      "adapter, with a verdict in plain words (sends the search probes)");
  // AddAdapters does not fit here: --adapter is optional for doctor, and its default is shown in
  // the help.
  doctorCommand->add_option("--adapter", doctor.adapter, "adapter name or index, or all")
      ->capture_default_str();
  doctorCommand->add_flag("--json", doctor.json, "print a JSON object");
  AddWait(doctorCommand, doctor.waitSeconds);

  ConfigOptions config;
  CLI::App* configCommand =
      app.add_subcommand("config", "change or show the stored login of the control connection");
  // These flags have the same names as those of AddLogin but another effect: they change the
  // stored login, while AddLogin's hold for one run.
  configCommand->add_option("--user", config.user, "store this user name");
  configCommand->add_flag("--password-stdin", config.passwordStdin,
                          "store the password read from the first line of stdin");
  configCommand->add_flag(
      "--show", config.show,
      "print the stored user name (never the password) and the gateway lookup setting");
  configCommand
      ->add_option("--gateway-lookup", config.gatewayLookup,
                   "on or off: whether searches log in to legacy devices to read their gateway")
      ->check(CLI::IsMember({"on", "off"}));

  // The example texts are never parsed here, so a renamed flag or command must be changed in them
  // by hand.
  Example(adaptersCommand, "brenlow-cli adapters --json");
  Example(searchCommand, "brenlow-cli search --adapter eth1 --wait 3 --csv");
  Example(setNetCommand,
          "brenlow-cli set-net --adapter eth1 --mac 00:1a:2b:3c:4d:5e --ip 192.168.1.20");
  Example(changeIpCommand,
          "brenlow-cli change-ip --adapter eth1 --mac 00:1a:2b:3c:4d:5e --ip 192.168.1.21");
  Example(assignCommand, "brenlow-cli assign --adapter eth1 --from 192.168.1.100 --all --dry-run");
  Example(infoCommand, "brenlow-cli info --ip 192.168.1.20");
  Example(initCommand,
          "brenlow-cli init --ip 192.168.1.20 --model IPC-B2210 --serial SN0001 --mac auto "
          "--time local");
  Example(provisionCommand, "brenlow-cli provision --adapter eth1 --all");
  Example(lensCommand, "brenlow-cli lens --ip 192.168.1.20 start wide autofocus submit end");
  Example(recordsCommand, "brenlow-cli records --since 2026-01-01T00:00:00Z --csv");
  Example(ledgerCommand, "brenlow-cli ledger status");
  Example(statusCommand, "brenlow-cli ledger status --json");
  Example(importCommand, "brenlow-cli ledger import-counter --counter-file mac_set.ini");
  Example(dashboardCommand, "brenlow-cli dashboard --listen 127.0.0.1:8080");
  Example(doctorCommand, "brenlow-cli doctor --adapter eth1");
  Example(configCommand, "brenlow-cli config --user admin --password-stdin");
  app.footer(
      "Example:\n  brenlow-cli search --adapter eth1\n"
      "Each command explains itself: brenlow-cli COMMAND --help");

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    // parse uses up the vector it is given, so it works on the reversed copy and leaves arguments
    // whole for the error message.
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // Help (and the like) is no error; everything else gets one line of ours.
    if (error.get_exit_code() == 0) {
      // Requests for help and the version arrive here as exceptions, and exit writes their text to
      // env.out instead of the process's own stdout.
      app.exit(error, env.out, env.err);
      return kExitOk;
    }
    // UsageError gets the arguments in the order typed. CLI11's own nonzero exit codes are not
    // passed on; each such error returns kExitUsage.
    env.err << UsageError(app, arguments, error) << '\n';
    return kExitUsage;
  }

  // "both" has no line here: the search keeps the protocol its struct started with.
  if (protocol == "current") search.protocol = SearchProtocol::kCurrent;
  if (protocol == "legacy") search.protocol = SearchProtocol::kLegacy;
  // The three flags exclude one another, so the order of these tests does not matter. With none
  // given, the struct's initial format stays.
  if (searchJson) search.format = OutputFormat::kJson;
  if (searchCsv) search.format = OutputFormat::kCsv;
  if (searchNdjson) search.format = OutputFormat::kNdjson;

  // The lambda turns the many returns into one value, so the check of env.outputFailed below
  // applies to every command. A status other than success passes through: a search that found a
  // conflict still returns 3 when its capture file failed.
  const int exitStatus = [&] {
    if (adaptersCommand->parsed()) return RunAdapters(adapters, env);
    if (searchCommand->parsed()) return RunSearch(search, env);
    if (setNetCommand->parsed()) return RunSetNet(setNet, env);
    if (changeIpCommand->parsed()) return RunChangeIp(changeIp, env);
    if (assignCommand->parsed()) return RunAssign(assign, env);
    if (infoCommand->parsed()) return RunInfo(info, env);
    if (initCommand->parsed()) return RunInit(init, env);
    if (lensCommand->parsed()) return RunLens(lens, env);
    if (provisionCommand->parsed()) return RunProvision(provision, env);
    if (recordsCommand->parsed()) {
      // The parser can forbid two flags together, but this command also needs one of them, so the
      // missing case is caught here with the usage status.
      if (!recordsJson && !recordsCsv) {
        env.err << "brenlow-cli: records: give --json or --csv\n";
        return kExitUsage;
      }
      // Exactly one flag is true by now, so testing recordsCsv alone decides the format.
      records.format = recordsCsv ? OutputFormat::kCsv : OutputFormat::kJson;
      return RunRecords(records, env);
    }
    if (statusCommand->parsed()) return RunLedgerStatus(status, env);
    if (importCommand->parsed()) return RunImportCounter(importCounter, env);
    if (doctorCommand->parsed()) return RunDoctor(doctor, env);
    if (dashboardCommand->parsed()) return RunDashboard(dashboard, env);
    // Config is what remains when no test above matched. A new command needs its own test before
    // this point, or naming it would run config with empty options.
    return RunConfig(config, env);
  }();
  // A --pcap or --trace file that could not be written to the end makes a
  // run that otherwise succeeded a failure; the reason is on stderr.
  return exitStatus == kExitOk && env.outputFailed ? kExitFailed : exitStatus;
}

}  // namespace brenlow::cli
