// brenlow-cli's commands run in-process: a PC port on a virtual segment that
// owns 127.0.0.0/8, the simulator's devices on that segment with their
// control servers on this process's loopback block, the credential store on
// a scratch INI file and a memory secret store, and string streams.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appsettings/credential_settings.h"
#include "cli/cli.h"
#include "devsim/simulator.h"
#include "platform/settings/secret_store.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/devsim/devsim_test_util.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/scratch_directory.h"

namespace brenlow::testing {

class CliTest : public ::testing::Test {
 public:
  static constexpr const char* kAdapter = "pc0";

  // "127.A.B." of this process, for device addresses.
  static std::string Prefix() {
    std::string base = ProcessLoopbackBase();
    return base.substr(0, base.rfind('.') + 1);
  }

 protected:
  void SetUp() override {
    VirtualPortConfig pc;
    pc.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    pc.caption = kAdapter;
    pc.detail = "127.0.0.1";
    pc.subnets = {{0x7f000001, 0xff000000}};
    pcPort_ = segment_.AddPort(pc);
    library_ =
        std::make_unique<VirtualPacketLibrary>(segment_, std::vector<VirtualPortId>{pcPort_});
    settings_ = std::make_unique<QSettings>(
        QString::fromStdString((scratch_.path() / "settings.ini").string()), QSettings::IniFormat);
    credentials_ = std::make_unique<CredentialSettings>(*settings_, secrets_);
  }

  void TearDown() override { simulator_.reset(); }

  void StartDevices(std::vector<devsim::DeviceConfig> devices) {
    simulator_ = std::make_unique<devsim::Simulator>(std::move(devices));
    simulator_->AttachTo(segment_);
  }
  devsim::SimulatedDevice& Device(size_t index) { return simulator_->Device(index); }

  // Runs brenlow-cli with `arguments` and `input` on stdin.
  int Cli(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    cli::Environment env{
        *library_,
        *credentials_,
        in,
        out_,
        err_,
        {scratch_.path() / "mac_set.ini", scratch_.path() / "backup" / "mac_set_bk.ini"},
        ShortTimeouts()};
    env.ledger =
        ledger_.empty() ? "sqlite:" + (scratch_.path() / "ledger.sqlite").string() : ledger_;
    env.station = "station-1";
    return cli::Run(arguments, env);
  }

  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream text(out_.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Frames and control requests the devices have received.
  size_t DeviceTraffic() const {
    size_t total = 0;
    for (size_t i = 0; i < simulator_->Count(); ++i) {
      total += simulator_->Device(i).Frames().size() + simulator_->Device(i).Requests().size();
    }
    return total;
  }

  ScratchDirectory scratch_;
  VirtualSegment segment_;
  VirtualPortId pcPort_ = 0;
  std::unique_ptr<VirtualPacketLibrary> library_;
  std::unique_ptr<QSettings> settings_;
  MemorySecretStore secrets_;
  std::unique_ptr<CredentialSettings> credentials_;
  std::unique_ptr<devsim::Simulator> simulator_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::string ledger_;  // the configured ledger; empty: a scratch SQLite file
};

}  // namespace brenlow::testing
