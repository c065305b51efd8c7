// The sidecar's socket server: answers "BATCH:ALL\n" with the current sensor reply and ends on
// "SHUTDOWN\n", on Stop, or when the process that started it has ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "LHMService/sidecar/sysfs_sensors.h"
#include "platform/local_pipe.h"

namespace korvalis::sidecar {

struct SidecarOptions {
    std::filesystem::path socket_path;
    std::filesystem::path root = "/";  // prefix of /proc and /sys
    pid_t parent_pid = 0;              // end with this process; 0: no watch
};

class SidecarServer {
  public:
    static constexpr std::size_t kMaxClients = 8;
    static constexpr std::size_t kMaxRequestBytes = 256;

    explicit SidecarServer(SidecarOptions options);

    // Serves until told to end. 0 after a normal end; 1 when the socket cannot be opened.
    int Run(std::string* error = nullptr);

    // Thread- and async-signal-safe.
    void Stop() noexcept;

  private:
    SidecarOptions options_;
    SysfsSensorReader reader_;
    platform::WakeEvent wake_;
    std::atomic<bool> stop_{false};
};

}  // namespace korvalis::sidecar
