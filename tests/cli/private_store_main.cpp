// brenlow-cli as built by cli/main.cpp, around a secret store in memory
// instead of the OS one: the lab tests run this program, so they never read
// or write the machine's secret store nor need a desktop session for it. The
// store starts empty, so the login is the stored user name (in the test's
// own settings folder) with the default password, or --password-stdin.
#include "cli/process_main.h"
#include "tests/support/memory_secret_store.h"

int main(int argc, char** argv) {
  brenlow::testing::MemorySecretStore secrets;
  return brenlow::cli::RunProcess(argc, argv, secrets);
}
