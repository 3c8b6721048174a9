/*
 * Builds network namespaces through the lab script and runs tests inside them. A lab test passes
 * through SetUp twice: the outer process creates the lab, then RunInPcNamespace starts the same
 * executable inside the pc namespace with the lab ID in its environment, and that child's SetUp
 * attaches instead of creating. The variable alone tells the two processes apart, and the
 * ownership flag lets only the outer one remove the lab.
 */
#include "tests/support/namespace_lab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace brenlow::testing {

std::unique_ptr<NamespaceLab> NamespaceLab::Create(const std::string& id, int& status,
                                                   std::string& output, int pairs) {
  // A lab left behind by a killed process whose PID has come round again.
  RunCommand({ScriptPath(), "down", id});
  // Only this exit status counts; that of the "down" before it is ignored, because normally there
  // is no such lab to remove.
  status = RunCommand({ScriptPath(), "up", id, "--pairs", std::to_string(pairs)}, &output);
  if (status != 0) return nullptr;
  return std::unique_ptr<NamespaceLab>(new NamespaceLab(id, true));
}

std::unique_ptr<NamespaceLab> NamespaceLab::Attach(const std::string& id) {
  return std::unique_ptr<NamespaceLab>(new NamespaceLab(id, false));
}

std::string NamespaceLab::UniqueId() {
  // 7 + 1 + 4 makes at most 12 characters, so "bpc" plus the ID fits the 15 that Linux allows an
  // interface name. The counter wraps after 10000 labs of one process.
  static std::atomic<unsigned> counter{0};
  // PID (at most 7 digits), 'n', a counter of at most 4 digits.
  return std::to_string(getpid()) + "n" + std::to_string(counter++ % 10000);
}

std::string NamespaceLab::ScriptPath() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv("BRENLOW_LAB_SCRIPT"); path != nullptr && *path != '\0') {
    return path;
  }
  // The build names the source tree (__FILE__ may be relative to the build
  // directory when a compiler cache rewrites paths).
  return (std::filesystem::path(BRENLOW_SOURCE_DIR) / "scripts" / "lab").string();
}

NamespaceLab::~NamespaceLab() {
  if (owned_) RunCommand({ScriptPath(), "down", id_});
}

std::string NamespaceLab::Namespace(LabSide side) const {
  return "brl-" + id_ + (side == LabSide::kPc ? "-pc" : "-dev");
}

std::string NamespaceLab::Interface(LabSide side) const {
  return (side == LabSide::kPc ? "bpc" : "bdv") + id_;
}

std::string NamespaceLab::Interface(LabSide side, int pair) const {
  if (pair <= 1) return Interface(side);
  // Pair 3 of lab 41n0 is bp341n0 on the pc side. With an ID of 12 characters only a one-digit
  // pair number stays within 15.
  return (side == LabSide::kPc ? "bp" : "bd") + std::to_string(pair) + id_;
}

std::vector<std::string> NamespaceLab::ExecPrefix(LabSide side) const {
  return {ScriptPath(), "exec", id_, side == LabSide::kPc ? "pc" : "dev"};
}

int NamespaceLab::Exec(LabSide side, const std::vector<std::string>& argv,
                       std::string* output) const {
  std::vector<std::string> command = ExecPrefix(side);
  command.insert(command.end(), argv.begin(), argv.end());
  return RunCommand(command, output);
}

std::unique_ptr<Subprocess> NamespaceLab::Spawn(
    LabSide side, const std::vector<std::string>& argv,
    const std::vector<std::string>& extraEnvironment) const {
  std::vector<std::string> command = ExecPrefix(side);
  command.insert(command.end(), argv.begin(), argv.end());
  return std::make_unique<Subprocess>(command, extraEnvironment);
}

// Works on the first pair's interface only; false when ip refuses the address, for example one
// that is already there.
bool NamespaceLab::AddAddress(LabSide side, const std::string& cidr) const {
  return Exec(side, {"ip", "addr", "add", cidr, "dev", Interface(side)}) == 0;
}

bool LabTest::InPcNamespace() {
  const char* id = std::getenv(kLabIdVariable);
  return id != nullptr && *id != '\0';
}

void LabTest::SetUp() {
  if (InPcNamespace()) {
    lab_ = NamespaceLab::Attach(std::getenv(kLabIdVariable));
    // Guard against a stray BRENLOW_LAB_ID: the body must never run with
    // the host's adapters.
    struct stat own {};
    struct stat pc {};
    std::string pcPath = "/run/netns/" + lab_->Namespace(LabSide::kPc);
    ASSERT_EQ(stat("/proc/self/ns/net", &own), 0);
    ASSERT_EQ(stat(pcPath.c_str(), &pc), 0) << pcPath;
    // Device and inode together identify a namespace, whichever path leads to it. A fatal failure
    // in SetUp keeps GoogleTest from running the test body.
    ASSERT_TRUE(own.st_dev == pc.st_dev && own.st_ino == pc.st_ino) << "not inside " << pcPath;
    return;
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "namespace lab skipped: creating network namespaces needs root";
  }
  int status = 0;
  std::string output;
  lab_ = NamespaceLab::Create(NamespaceLab::UniqueId(), status, output, Pairs());
  // Only this status skips the test; another failure of the script falls through to the assertion
  // and fails it.
  if (!lab_ && status == NamespaceLab::kUnsupported) {
    GTEST_SKIP() << "namespace lab skipped: this machine cannot create network namespaces: "
                 << output;
  }
  ASSERT_TRUE(lab_) << "scripts/lab up failed (exit " << status << "):\n" << output;
}

void LabTest::TearDown() {
  // Destroying the object takes the lab down in the outer process; the child's attached object
  // leaves it up for the outer one.
  lab_.reset();
}

bool LabTest::RunInPcNamespace() {
  if (InPcNamespace()) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  std::error_code error;
  // Resolved here and not by the script, where /proc/self would name another process.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    ADD_FAILURE() << "cannot find the test executable: " << error.message();
    return true;
  }
  std::string output;
  std::vector<std::string> command = {
      NamespaceLab::ScriptPath(), "exec", lab_->Id(), "pc", self, "--gtest_filter=" + filter,
      "--gtest_color=no"};
  int status = RunCommand(command, &output, {std::string(kLabIdVariable) + "=" + lab_->Id()});
  // A skipped test also exits with 0, so a skip inside can only be recognised from the output.
  if (status != 0) {
    ADD_FAILURE() << "inside " << lab_->Namespace(LabSide::kPc) << " the test failed (exit "
                  << status << "):\n"
                  << output;
  } else if (output.find("[  SKIPPED ]") != std::string::npos) {
    // GTEST_SKIP returns from a void function: report it from a lambda.
    [&] {
      GTEST_SKIP() << "skipped inside " << lab_->Namespace(LabSide::kPc) << ":\n" << output;
    }();
  }
  // True after a failure as well: the outer body must not run on in the host's namespace.
  return true;
}

}  // namespace brenlow::testing
