// Stand-in for the separate updater program, used only by tests.
//  - Started with "--plan-handle N --log FILE ...": reads descriptor N to its end (bounded in
//    time and size) and writes the bytes to FILE.plan and its arguments, one a line, to FILE.args.
//    With KORVALIS_STANDIN_HOLD_MS set it waits that long without reading, then exits.
//  - Started by the built-in supervisor (KORVALIS_SERVICE set): runs as that service until asked
//    to stop, so tests can stop and start a real short-lived service. With
//    KORVALIS_STANDIN_IGNORE_STOP set it ignores the stop request and never reports stopped.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/service_dispatcher.h"

namespace {

int RunAsService(const std::string& name) {
    auto dispatcher = korvalis::platform::CreateServiceDispatcher();
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    int error = 0;
    const bool ignoreStop = std::getenv("KORVALIS_STANDIN_IGNORE_STOP") != nullptr;
    auto main_fn = [&] {
        dispatcher->RegisterControlHandler(name, [&](std::uint32_t control) {
            if (control == korvalis::platform::kServiceControlStop && !ignoreStop) {
                std::lock_guard lock(mutex);
                stop = true;
                cv.notify_all();
            }
        });
        korvalis::platform::ServiceStatus status;
        status.state = korvalis::platform::ServiceState::Running;
        status.controls_accepted = korvalis::platform::kServiceAcceptStop;
        dispatcher->SetStatus(status);
        std::unique_lock lock(mutex);
        // Bounded: a forgotten stand-in ends by itself.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return stop; });
        status.state = korvalis::platform::ServiceState::Stopped;
        status.controls_accepted = 0;
        dispatcher->SetStatus(status);
    };
    return dispatcher->Run(name, main_fn, &error) ? 0 : 1;
}

int RunAsUpdater(int argc, char** argv) {
    int fd = -1;
    std::string log;
    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += argv[i];
        args += '\n';
        std::string a = argv[i];
        if (a == "--plan-handle" && i + 1 < argc) fd = std::atoi(argv[i + 1]);
        if (a == "--log" && i + 1 < argc) log = argv[i + 1];
    }
    if (fd < 0 || log.empty()) return 2;
    if (const char* hold = std::getenv("KORVALIS_STANDIN_HOLD_MS"); hold != nullptr && *hold != '\0') {
        ::poll(nullptr, 0, std::atoi(hold));
        return 5;
    }
    std::string plan;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    while (plan.size() < (64u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return 3;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) return 4;
        plan.append(buf, static_cast<std::size_t>(n));
    }
    std::filesystem::path out(log);
    korvalis::platform::EnsureDirectory(out.parent_path());
    korvalis::platform::WriteFileAtomic(out.string() + ".args", args);
    korvalis::platform::WriteFileAtomic(out.string() + ".plan", plan);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* name = std::getenv("KORVALIS_SERVICE"); name != nullptr && *name != '\0') {
        return RunAsService(name);
    }
    return RunAsUpdater(argc, argv);
}
