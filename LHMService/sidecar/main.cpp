// KorvalisLHMService: the sensor sidecar. Started by the service with the service's process id
// as its first argument; ends with the service, on "SHUTDOWN\n", SIGTERM or SIGINT.
//   KorvalisLHMService [PARENT_PID] [--socket PATH] [--root DIR]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LHMService/integration/lhm_protocol.h"
#include "LHMService/sidecar/sidecar_server.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// This is non-null only while Run executes, so a signal that arrives before or after gets no
// server to stop.
korvalis::sidecar::SidecarServer* g_server = nullptr;

// Stop is declared async-signal-safe, which is what allows it to be called from a signal handler.
extern "C" void OnStopSignal(int) {
    if (g_server != nullptr) g_server->Stop();
}

int Usage() {
    std::fprintf(stderr, "usage: KorvalisLHMService [PARENT_PID] [--socket PATH] [--root DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    korvalis::sidecar::SidecarOptions options;
    // The parent pid is accepted only as the first argument and only when it is all digits. For
    // example, "1234 --root /tmp/x" gives pid 1234 and root /tmp/x. A trailing "--socket" with no
    // value, or any other word, ends with exit code 2.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            options.socket_path = argv[++i];
        } else if (arg == "--root" && i + 1 < argc) {
            options.root = argv[++i];
        } else if (i == 1 && !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            options.parent_pid = static_cast<pid_t>(std::strtol(arg.c_str(), nullptr, 10));
        } else {
            return Usage();
        }
    }
    // Without --socket, the socket is named after the service inside the runtime directory, which
    // is created with mode 0700.
    if (options.socket_path.empty()) {
        auto dir = korvalis::platform::RuntimeDir();
        korvalis::platform::EnsureDirectory(dir, 0700);
        options.socket_path = dir / std::string(korvalis::hardware::lhm_protocol::kServiceName);
    }

    // With SIGPIPE ignored, writing to a client that has gone away returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    korvalis::sidecar::SidecarServer server(options);
    // The pointer is set before the handlers are installed, so a SIGTERM or SIGINT always finds
    // the server.
    g_server = &server;
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);
    std::string error;
    int code = server.Run(&error);
    // The pointer is cleared before the server is destroyed at the end of main.
    g_server = nullptr;
    if (code != 0) std::fprintf(stderr, "KorvalisLHMService: %s\n", error.c_str());
    return code;
}
