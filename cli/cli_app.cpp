// The command line of brenlow-cli: one subcommand per command, parsed with
// CLI11 into the options of cli.h. The names and flags are what production
// scripts depend on.
#include <CLI/CLI.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace brenlow::cli {

namespace {

constexpr const char* kDescription =
    "brenlow-cli: finds IP cameras, NVRs and decoders on an Ethernet segment (ethertype 0x8333),\n"
    "changes their addresses and provisions cameras over the control connection (TCP 5198).\n"
    "Messages of the system are printed on stdout, one per line; errors of the command line on\n"
    "stderr. Exit status: 0 success, 1 a device or an operation failed, 2 bad usage or input.";

void AddLogin(CLI::App* command, LoginOptions& login) {
  command->add_option("--user", login.user, "login user name for this run (default: the stored one)");
  command->add_flag("--password-stdin", login.passwordStdin,
                    "read the login password for this run from the first line of stdin");
}

void AddDevice(CLI::App* command, DeviceAddressOptions& device) {
  command->add_option("--ip", device.ip, "the device's IPv4 address")->required();
  command->add_option("--port", device.port, "the device's control port")->capture_default_str();
  AddLogin(command, device.login);
  command->add_option("--trace", device.trace,
                      "write every control message to this file as text (password masked)");
}

void AddPcap(CLI::App* command, std::optional<std::string>& pcap) {
  command->add_option("--pcap", pcap,
                      "write every frame sent and received to this capture file (pcap)");
}

void AddWait(CLI::App* command, double& wait) {
  command->add_option("--wait", wait, "seconds to wait for replies (fractions allowed)")
      ->capture_default_str();
}

}  // namespace

int Run(const std::vector<std::string>& arguments, Environment& env) {
  CLI::App app{kDescription, "brenlow-cli"};
  app.require_subcommand(1);

  AdaptersOptions adapters;
  CLI::App* adaptersCommand = app.add_subcommand("adapters", "list the Ethernet adapters");
  adaptersCommand->add_flag("--json", adapters.json, "print a JSON array");

  SearchOptions search;
  std::string protocol = "both";
  bool searchJson = false;
  bool searchCsv = false;
  CLI::App* searchCommand = app.add_subcommand("search", "search the adapter's segment for devices");
  searchCommand->add_option("--adapter", search.adapter, "adapter name or index")->required();
  searchCommand->add_option("--protocol", protocol, "both, current or legacy")
      ->check(CLI::IsMember({"both", "current", "legacy"}))
      ->capture_default_str();
  AddWait(searchCommand, search.waitSeconds);
  CLI::Option* jsonFlag = searchCommand->add_flag("--json", searchJson, "print a JSON array");
  CLI::Option* csvFlag = searchCommand->add_flag("--csv", searchCsv, "print CSV with a header line");
  jsonFlag->excludes(csvFlag);
  AddLogin(searchCommand, search.login);
  AddPcap(searchCommand, search.pcap);

  SetNetOptions setNet;
  CLI::App* setNetCommand = app.add_subcommand(
      "set-net", "set a current-protocol device's addresses (the network settings dialog)");
  setNetCommand->add_option("--adapter", setNet.adapter, "adapter name or index")->required();
  setNetCommand->add_option("--mac", setNet.mac, "the device's MAC address")->required();
  setNetCommand->add_option("--ip", setNet.ip, "new IP address");
  setNetCommand->add_option("--mask", setNet.mask, "new subnet mask");
  setNetCommand->add_option("--gateway", setNet.gateway, "new gateway");
  setNetCommand->add_option("--dns", setNet.dns, "new DNS server");
  AddWait(setNetCommand, setNet.waitSeconds);
  AddLogin(setNetCommand, setNet.login);
  AddPcap(setNetCommand, setNet.pcap);

  ChangeIpOptions changeIp;
  CLI::App* changeIpCommand = app.add_subcommand(
      "change-ip", "change a legacy device's IP address and mask (the change-IP dialog)");
  changeIpCommand->add_option("--adapter", changeIp.adapter, "adapter name or index")->required();
  changeIpCommand->add_option("--mac", changeIp.mac, "the device's MAC address")->required();
  changeIpCommand->add_option("--ip", changeIp.ip, "new IP address");
  changeIpCommand->add_option("--mask", changeIp.mask, "new subnet mask");
  AddWait(changeIpCommand, changeIp.waitSeconds);
  AddLogin(changeIpCommand, changeIp.login);
  AddPcap(changeIpCommand, changeIp.pcap);

  InfoOptions info;
  CLI::App* infoCommand =
      app.add_subcommand("info", "log in; print index count, device type, model and serial number");
  AddDevice(infoCommand, info.device);
  infoCommand->add_flag("--json", info.json, "print a JSON object");

  InitOptions init;
  CLI::App* initCommand = app.add_subcommand(
      "init", "provision a device (the initialisation dialog): model, serial number, MAC, clock, "
              "camera type, bad-pixel correction, reboot, in that order");
  AddDevice(initCommand, init.device);
  initCommand->add_option("--model", init.model, "write the model");
  initCommand->add_option("--serial", init.serial, "write the serial number");
  initCommand->add_option("--mac", init.mac, "'auto' (next address from the counter file) or a MAC text");
  initCommand->add_option("--time", init.time, "set the clock: local or utc")
      ->check(CLI::IsMember({"local", "utc"}));
  initCommand->add_option("--camera-type", init.cameraType, "camera type: index 0-14 or name");
  initCommand->add_flag("--bad-pixels", init.badPixels, "run bad-pixel correction");
  initCommand->add_flag("--reboot", init.reboot, "reboot the device");
  initCommand->add_option("--counter-file", init.counterFile,
                          "MAC counter file to use instead of mac_set.ini beside the program");

  LensOptions lens;
  CLI::App* lensCommand = app.add_subcommand(
      "lens", "lens calibration and back-focus test; actions run in the given order");
  AddDevice(lensCommand, lens.device);
  lensCommand->add_option("actions", lens.actions,
                          "start, end, wide, flangeback, tele, autofocus, near, far, submit, "
                          "reset, test-start, test-stop")
      ->required();

  DoctorOptions doctor;
  CLI::App* doctorCommand = app.add_subcommand(
      "doctor", "why a search finds nothing: link, addresses, capture right and one search per "
                "adapter, with a verdict in plain words (sends the search probes)");
  doctorCommand->add_option("--adapter", doctor.adapter, "adapter name or index, or all")
      ->capture_default_str();
  doctorCommand->add_flag("--json", doctor.json, "print a JSON object");
  AddWait(doctorCommand, doctor.waitSeconds);

  ConfigOptions config;
  CLI::App* configCommand =
      app.add_subcommand("config", "change or show the stored login of the control connection");
  configCommand->add_option("--user", config.user, "store this user name");
  configCommand->add_flag("--password-stdin", config.passwordStdin,
                          "store the password read from the first line of stdin");
  configCommand->add_flag("--show", config.show, "print the stored user name (never the password)");

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error, env.out, env.err);
    return status == 0 ? kExitOk : kExitUsage;
  }

  if (protocol == "current") search.protocol = SearchProtocol::kCurrent;
  if (protocol == "legacy") search.protocol = SearchProtocol::kLegacy;
  if (searchJson) search.format = OutputFormat::kJson;
  if (searchCsv) search.format = OutputFormat::kCsv;

  if (adaptersCommand->parsed()) return RunAdapters(adapters, env);
  if (searchCommand->parsed()) return RunSearch(search, env);
  if (setNetCommand->parsed()) return RunSetNet(setNet, env);
  if (changeIpCommand->parsed()) return RunChangeIp(changeIp, env);
  if (infoCommand->parsed()) return RunInfo(info, env);
  if (initCommand->parsed()) return RunInit(init, env);
  if (lensCommand->parsed()) return RunLens(lens, env);
  if (doctorCommand->parsed()) return RunDoctor(doctor, env);
  return RunConfig(config, env);
}

}  // namespace brenlow::cli
