/*
 * Runs a named service body on its own thread while the calling thread turns SIGTERM, SIGINT and
 * SIGHUP into stop controls, and publishes each state change to a status file, to standard output
 * and, when NOTIFY_SOCKET is set, to systemd. Run must come first: it sets the name that
 * RegisterControlHandler checks, takes an exclusive lock on the service's lock file and records
 * the start time that SetStatus writes. The control handler is shared between the registering
 * thread and the signal loop under one mutex.
 */
#include "platform/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/thread_name.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

const char* ServiceStateName(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped:
            return "STOPPED";
        case ServiceState::StartPending:
            return "START_PENDING";
        case ServiceState::StopPending:
            return "STOP_PENDING";
        case ServiceState::Running:
            return "RUNNING";
    }
    // Reached only for a value outside the four named states.
    return "UNKNOWN";
}

fs::path ServiceRegistryDir() { return ProgramDataDir() / "services"; }

namespace {

// Start time of this process in clock ticks since boot (field 22 of /proc/self/stat); tells a
// reused pid apart from ours.
std::string SelfStartTime() {
    auto stat = ReadFileBounded("/proc/self/stat", 4096);
    // Any read or parse failure yields "0" instead of an empty value.
    if (!stat) return "0";
    // The command name in parentheses may itself hold spaces and ')', so fields are counted from
    // the last ')': two bytes past it starts field 3, and each pass skips one space, so after the
    // pass for field 21 pos sits at field 22.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return "0";
    std::size_t pos = close + 2;
    for (int field = 3; field < 22 && pos < stat->size(); ++field) {
        pos = stat->find(' ', pos);
        if (pos == std::string::npos) return "0";
        ++pos;
    }
    auto end = stat->find(' ', pos);
    return stat->substr(pos, end - pos);
}

// Sends one datagram of the systemd notification protocol; does nothing when NOTIFY_SOCKET is
// unset, empty or too long for sun_path, and send errors are ignored.
void NotifySystemd(const std::string& message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::strlen(path);
    if (len >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path, len);
    // A leading '@' names an abstract socket, whose address starts with a zero byte; the length
    // passed below covers exactly the path bytes, with no terminating zero.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    ::close(fd);
}

// The lock descriptor, and with it the flock, stays held until the object is destroyed.
class LinuxServiceDispatcher : public ServiceDispatcher {
  public:
    ~LinuxServiceDispatcher() override {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    // Fails with kErrorNotStartedAsService unless KORVALIS_SERVICE equals name exactly; returns
    // true only after the service body has returned, whatever stopped it.
    bool Run(const std::string& name, ServiceMain service_main, int* error) override {
        const char* marker = std::getenv("KORVALIS_SERVICE");
        if (marker == nullptr || name != marker) {
            if (error) *error = kErrorNotStartedAsService;
            return false;
        }
        name_ = name;
        fs::path dir = ServiceRegistryDir();
        EnsureDirectory(dir, 0755);
        status_path_ = dir / (name + ".status");
        lock_fd_ = ::open((dir / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_fd_ < 0) {
            // A folder that cannot be written is no second instance.
            if (error) *error = kErrorAccessDenied;
            return false;
        }
        // LOCK_NB makes a second instance fail at once instead of waiting; the kernel drops the
        // lock if the process dies.
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            if (error) *error = kErrorServiceAlreadyRunning;
            return false;
        }
        start_time_ = SelfStartTime();

        // Threads started from here on inherit the mask, so the signals reach only the signalfd.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
        int done = ::eventfd(0, EFD_CLOEXEC);
        // The lambda captures service_main and done by reference, valid because the thread is
        // joined before Run returns; an exception from the body is swallowed so done is still
        // signalled.
        std::thread service = NamedThread("kv-service", [&] {
            try {
                service_main();
            } catch (...) {
            }
            std::uint64_t one = 1;
            ssize_t ignored = ::write(done, &one, sizeof(one));
            (void)ignored;
        });
        for (;;) {
            pollfd fds[2];
            nfds_t count = 0;
            // If signalfd failed, only the done event is polled and the signals stay blocked,
            // unanswered, until Run returns.
            if (sfd >= 0) fds[count++] = {sfd, POLLIN, 0};
            nfds_t done_index = count;
            fds[count++] = {done, POLLIN, 0};
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Completion is checked first, so a signal arriving together with the end of the body
            // is not forwarded.
            if (fds[done_index].revents & POLLIN) break;
            if (sfd >= 0 && (fds[0].revents & POLLIN)) {
                signalfd_siginfo info{};
                if (::read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                    // The handler is copied under the lock and called outside it, so it may call
                    // RegisterControlHandler itself without deadlock; all three signals become the
                    // same stop control, and the loop keeps waiting until the body ends.
                    ControlHandler handler;
                    {
                        std::lock_guard lock(mutex_);
                        handler = handler_;
                    }
                    if (handler) handler(kServiceControlStop);
                }
            }
        }
        service.join();
        if (sfd >= 0) ::close(sfd);
        if (done >= 0) ::close(done);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return true;
    }

    // Compares against the name Run stored, so it returns false before Run has set it.
    bool RegisterControlHandler(const std::string& name, ControlHandler handler) override {
        if (name != name_) return false;
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return true;
    }

    // The file is replaced atomically so readers never see half a status; pid with start_time lets
    // them tell this process from a later one reusing the pid.
    void SetStatus(const ServiceStatus& status) override {
        std::string text = "state=" + std::string(ServiceStateName(status.state)) +
                           "\npid=" + std::to_string(::getpid()) + "\nstart_time=" + start_time_ +
                           "\ncheckpoint=" + std::to_string(status.checkpoint) +
                           "\nwait_hint_ms=" + std::to_string(status.wait_hint_ms) +
                           "\nexit_code=" + std::to_string(status.exit_code) + "\n";
        WriteFileAtomic(status_path_, text);
        std::string line = name_ + ": " + ServiceStateName(status.state) + "\n";
        ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
        (void)ignored;
        switch (status.state) {
            case ServiceState::Running:
                NotifySystemd("READY=1\nSTATUS=Running");
                break;
            case ServiceState::StopPending:
                NotifySystemd("STOPPING=1\nSTATUS=Stopping");
                break;
            case ServiceState::StartPending:
                NotifySystemd("STATUS=Starting");
                break;
            case ServiceState::Stopped:
                // A nonzero exit code is passed on as ERRNO alongside the failure status.
                NotifySystemd(status.exit_code ? "STATUS=Stopped after a failure\nERRNO=" +
                                                     std::to_string(status.exit_code)
                                               : std::string("STATUS=Stopped"));
                break;
        }
    }

  private:
    std::string name_;
    fs::path status_path_;
    std::string start_time_;
    int lock_fd_ = -1;
    std::mutex mutex_;
    ControlHandler handler_;
};

}  // namespace

std::unique_ptr<ServiceDispatcher> CreateServiceDispatcher() {
    return std::make_unique<LinuxServiceDispatcher>();
}

}  // namespace korvalis::platform
