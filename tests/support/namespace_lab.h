// The namespace lab for tests: two network namespaces, brl-<id>-pc and
// brl-<id>-dev, joined by a veth pair (bpc<id> with 10.83.0.1/16 on the pc
// side, bdv<id> with 10.83.0.2/16 on the devices side), made and removed by
// scripts/lab. Nothing in a lab touches an adapter of the host.
//
// Writing a lab test:
//
//   class DiscoveryLabTest : public brenlow::testing::LabTest {};
//
//   TEST_F(DiscoveryLabTest, CombinedSearchListsBothKinds) {
//     BRENLOW_RUN_IN_PC_NAMESPACE();  // from here on inside brl-<id>-pc
//     auto devices = lab().Spawn(LabSide::kDev, {"devsim", "--interface",
//                                                lab().Interface(LabSide::kDev)});
//     brenlow::PcapPacketLibrary library;  // lists bpc<id> only
//     ...
//   }
//
// - LabTest::SetUp brings up a lab with an ID unique to this test and
//   process (labs of tests running in parallel never meet), and TearDown
//   removes it, also when the test failed. The test is skipped, with the
//   reason, only where the machine cannot create network namespaces (not
//   root, or `ip netns add` refused).
// - BRENLOW_RUN_IN_PC_NAMESPACE() runs the rest of the test body in a child
//   process: the test executable again, started inside the pc namespace with
//   a filter that selects this one test; the outer test reports the child's
//   failures with its output. Everything the body creates (packet library
//   handles, sockets, threads) therefore lives in the pc namespace; SetUp
//   and TearDown of the child attach to the existing lab and leave it up.
// - lab().Spawn / Exec run programs inside either side (e.g. a simulator on
//   the devices side); spawned processes are killed and reaped when their
//   Subprocess goes away. lab().AddAddress adds addresses on a side's veth.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace brenlow::testing {

enum class LabSide { kPc, kDev };

class NamespaceLab {
 public:
  static constexpr const char* kPcAddress = "10.83.0.1";
  static constexpr const char* kDevAddress = "10.83.0.2";
  static constexpr int kPrefixLength = 16;
  // scripts/lab's exit status when the machine cannot create namespaces.
  static constexpr int kUnsupported = 77;

  // Runs `scripts/lab up id` (after removing a stale lab of that ID). Returns
  // null and sets `status` (the script's exit status) and `output` on failure.
  // `pairs` veth pairs (scripts/lab up --pairs): pair K >= 2 joins bpK<id>
  // (10.(82+K).0.1/16) to bdK<id> (10.(82+K).0.2/16).
  static std::unique_ptr<NamespaceLab> Create(const std::string& id, int& status,
                                              std::string& output, int pairs = 1);
  // A lab someone else brought up; it stays up when this object goes.
  static std::unique_ptr<NamespaceLab> Attach(const std::string& id);
  // An ID of at most 12 letters and digits, unique among running processes.
  static std::string UniqueId();
  // The lab script of this source tree (BRENLOW_LAB_SCRIPT overrides it).
  static std::string ScriptPath();

  // Removes the lab when this object created it.
  ~NamespaceLab();
  NamespaceLab(const NamespaceLab&) = delete;
  NamespaceLab& operator=(const NamespaceLab&) = delete;

  const std::string& Id() const { return id_; }
  std::string Namespace(LabSide side) const;  // brl-<id>-pc / brl-<id>-dev
  std::string Interface(LabSide side) const;  // bpc<id> / bdv<id>
  // Pair `pair` (1: the first) of a lab made with several.
  std::string Interface(LabSide side, int pair) const;

  // Runs argv inside one side to completion: its exit status; its output is
  // appended to `output` when given.
  int Exec(LabSide side, const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Starts argv inside one side.
  std::unique_ptr<Subprocess> Spawn(LabSide side, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& extraEnvironment = {}) const;
  // Adds an address such as "10.83.0.5/16" to the side's veth end.
  bool AddAddress(LabSide side, const std::string& cidr) const;

 private:
  NamespaceLab(std::string id, bool owned) : id_(std::move(id)), owned_(owned) {}
  std::vector<std::string> ExecPrefix(LabSide side) const;

  std::string id_;
  bool owned_;
};

// GoogleTest fixture: a lab per test, torn down whatever happens.
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  NamespaceLab& lab() { return *lab_; }
  // veth pairs of this test's lab; a fixture overrides it for several.
  virtual int Pairs() const { return 1; }
  // True inside the child process that runs in the pc namespace.
  static bool InPcNamespace();
  // Outside: runs this test again inside the pc namespace, reports its
  // result and returns true (the body must then return). Inside: returns
  // false. Use BRENLOW_RUN_IN_PC_NAMESPACE().
  bool RunInPcNamespace();

 private:
  std::unique_ptr<NamespaceLab> lab_;
};

// The environment variable that carries the lab ID into the child.
inline constexpr const char* kLabIdVariable = "BRENLOW_LAB_ID";

}  // namespace brenlow::testing

#define BRENLOW_RUN_IN_PC_NAMESPACE() \
  if (!RunInPcNamespace()) {          \
  } else                              \
    return
