// The whole brenlow-cli process around a given secret store: the Qt
// application the settings need, the application's settings, the real
// adapters (libpcap), the counter file beside the program and the standard
// streams. main.cpp passes the OS secret store; the lab tests build the same
// program around a private store, so no test reaches the machine's own.
#pragma once

namespace brenlow {
class SecretStore;
}

namespace brenlow::cli {

int RunProcess(int argc, char** argv, SecretStore& secrets);

}  // namespace brenlow::cli
