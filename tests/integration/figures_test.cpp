// Runs the real service on this machine and compares the figures it shows with the machine's own
// sources read at the same moment: statvfs, /proc/stat, /proc/diskstats, /proc/net/dev,
// /proc/uptime, /proc/[pid]/stat and /proc/[pid]/status, and the bytes a child really sent. Every
// load is bounded in size and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "startup_test_support.h"

namespace {

namespace fs = std::filesystem;
using startup_test::Pipe;
using namespace std::chrono_literals;
using startup_test::PollUntil;
using startup_test::ReadAll;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Relative difference of `shown` from `truth`.
double Off(double shown, double truth) {
    return truth == 0.0 ? std::fabs(shown) : std::fabs(shown - truth) / truth;
}

// Bytes per second of a paced disk load: 48 and 80 MiB/s in turn, 1.5 s each (64 on average). A
// perfectly steady load would make one repeated figure indistinguishable from a frozen one; the
// steps are shorter than a reading's interval so every reading still averages near 64.
double SteppedRate(Clock::duration elapsed) {
    return (elapsed / std::chrono::milliseconds(1500)) % 2 == 0 ? 48.0 * 1048576 : 80.0 * 1048576;
}

// Sleeps the load generator of a child until `at` (never used to wait for the service).
void PaceUntil(Clock::time_point at) {
    const auto left = at - Clock::now();
    if (left <= 0s) return;
    timespec ts{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::nanosleep(&ts, nullptr);
}

// A forked child killed and reaped when the holder goes.
struct Child {
    pid_t pid = -1;
    ~Child() { Stop(); }
    void Stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

template <typename F>
pid_t Fork(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

std::uint64_t ProcTicks(pid_t pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

std::uint64_t VmRssKb(pid_t pid) {
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Seconds the process has run: /proc/uptime less its start time (field 22 of its stat).
double RunningSeconds(pid_t pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    std::uint64_t start = 0;
    for (int i = 3; i <= 22 && in >> field; ++i) {
        if (i == 22) start = std::stoull(field);
    }
    const double uptime = std::strtod(ReadAll("/proc/uptime").c_str(), nullptr);
    return uptime - static_cast<double>(start) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The machine's total and idle (idle + iowait) ticks from the "cpu" line of /proc/stat.
std::pair<std::uint64_t, std::uint64_t> CpuTicks() {
    std::istringstream in(ReadAll("/proc/stat"));
    std::string cpu;
    std::uint64_t v[8] = {};
    in >> cpu;
    for (auto& x : v) in >> x;
    std::uint64_t total = 0;
    for (auto x : v) total += x;
    return {total, v[3] + v[4]};
}

// Used share of a volume as df computes it: used / (used + available to users).
double DfShare(const std::string& mount) {
    struct statvfs st {};
    if (::statvfs(mount.c_str(), &st) != 0) return -1;
    const double used = static_cast<double>(st.f_blocks - st.f_bfree);
    const double avail = static_cast<double>(st.f_bavail);
    return used + avail > 0 ? used / (used + avail) * 100.0 : 0.0;
}

// Bytes received and sent by interface `name` in /proc/net/dev.
std::pair<std::uint64_t, std::uint64_t> NetDev(const std::string& name) {
    std::istringstream in(ReadAll("/proc/net/dev"));
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string ifname = line.substr(0, colon);
        ifname.erase(0, ifname.find_first_not_of(' '));
        if (ifname != name) continue;
        std::istringstream f(line.substr(colon + 1));
        std::uint64_t v[9] = {};
        for (auto& x : v) f >> x;
        return {v[0], v[8]};
    }
    return {0, 0};
}

// Sectors read (field 3) or written (field 7) by block device `name` in /proc/diskstats.
std::uint64_t Sectors(const std::string& name, int field) {
    std::istringstream in(ReadAll("/proc/diskstats"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string major, minor, dev;
        f >> major >> minor >> dev;
        if (dev != name) continue;
        std::uint64_t v[7] = {};
        for (auto& x : v) f >> x;
        return v[field - 1];
    }
    return 0;
}

std::uint64_t SectorsWritten(const std::string& name) { return Sectors(name, 7); }

// The block device holding `path`, as the kernel names it in /proc/diskstats.
std::string BlockDeviceOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const std::string uevent = ReadAll("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                       std::to_string(minor(st.st_dev)) + "/uevent");
    const auto at = uevent.find("DEVNAME=");
    if (at == std::string::npos) return {};
    return uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
}

// A TCP listener on `address`:0 whose accepted connections are drained by a thread; counts bytes.
class Sink {
  public:
    explicit Sink(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof(a);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            timeval tv{0, 200'000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            int conn = -1;
            while (!stop_ && conn < 0) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::vector<char> buf(1 << 16);
            while (!stop_) {
                const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
                if (n > 0) received_ += static_cast<std::uint64_t>(n);
                if (n == 0) {
                    closed_ = true;
                    break;
                }
            }
            ::close(conn);
        });
    }
    ~Sink() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    std::uint64_t received() const { return received_.load(); }
    // The sender closed its end and every byte it sent has been counted.
    bool closed() const { return closed_.load(); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// A TCP connection to address:port from a forked child, which exits with 3 when it fails.
int ConnectOrExit(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
    return fd;
}

// Connects to address:port and sends `rate` bytes per second in 64 KiB writes until `total` bytes
// or `limit` have passed; then holds the socket open until killed, or with `exitAfter` closes it
// and exits at once. Runs in a forked child.
void PacedSender(const char* address, int port, double rate, std::uint64_t total, Clock::duration limit,
                 bool exitAfter = false) {
    const int fd = ConnectOrExit(address, port);
    static char chunk[65536];
    std::memset(chunk, 'k', sizeof(chunk));
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < total && Clock::now() - start < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(chunk), total - sent));
        const ssize_t n = ::send(fd, chunk, want, MSG_NOSIGNAL);
        if (n <= 0) ::_exit(4);
        sent += static_cast<std::uint64_t>(n);
        PaceUntil(start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(sent) / rate)));
    }
    if (exitAfter) ::_exit(0);      // the kernel closes the socket with whatever is still queued
    PaceUntil(Clock::now() + 60s);  // bounded hold; the test kills it long before
}

// Connects to address:port and sends `rate` bytes per second in 64 KiB writes until `stop` has
// something to read (or `limit`, a safety net, passes), reports the exact number of bytes it sent
// on `report` and holds the socket open until killed, or with `exitAfter` closes it and exits at
// once. Runs in a forked child.
void SenderUntilStopped(const char* address, int port, double rate, const Pipe& stop, const Pipe& report,
                        Clock::duration limit, bool exitAfter = false) {
    const int fd = ConnectOrExit(address, port);
    static char chunk[65536];
    std::memset(chunk, 'k', sizeof(chunk));
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    for (;;) {
        pollfd p{stop.fds[0], POLLIN, 0};
        if (::poll(&p, 1, 0) != 0 || Clock::now() - start >= limit) break;
        const ssize_t n = ::send(fd, chunk, sizeof(chunk), MSG_NOSIGNAL);
        if (n <= 0) ::_exit(4);
        sent += static_cast<std::uint64_t>(n);
        PaceUntil(start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(sent) / rate)));
    }
    if (!report.Write(sent)) ::_exit(5);
    if (exitAfter) ::_exit(0);       // the kernel closes the socket with whatever is still queued
    PaceUntil(Clock::now() + 120s);  // bounded hold; the test kills it long before
}

// The live stream as a page reads it: one frame ({"sensors": ..., "cpuProcesses": ...}) of the
// service's active view per collector cycle.
class Stream {
  public:
    explicit Stream(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request =
            "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            Close();
        }
    }
    ~Stream() { Close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The next frame that holds `member`, or null after `timeout`.
    Json::Value Next(const char* member, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        char buf[65536];
        while (fd_ >= 0 && Clock::now() < deadline) {
            for (std::size_t at; (at = data_.find("data: {")) != std::string::npos;) {
                const auto end = data_.find("\n\n", at);
                if (end == std::string::npos) break;
                Json::Value frame;
                Json::CharReaderBuilder b;
                std::string errors;
                std::unique_ptr<Json::CharReader> reader(b.newCharReader());
                const bool ok = reader->parse(data_.data() + at + 6, data_.data() + end, &frame, &errors);
                data_.erase(0, end + 2);
                if (ok && frame.isMember(member)) return frame;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) break;
            data_.append(buf, static_cast<std::size_t>(n));
        }
        return Json::Value();
    }

  private:
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::string data_;
};

class Figures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/figures_it_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        pd_ = new fs::path(tmpl);
        // A port of our own, so the test does not depend on the default one being free.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        const int wanted = ntohs(a.sin_port);
        ::close(probe);
        startup_test::Write(
            *pd_ / "Korvalis/config/korvalis.conf",
            "LOG_LEVEL=INFO\nHTTP_PORT=" + std::to_string(wanted) +
                "\n# Per-process network rates then cover 5 s polls.\nPROCESS_POLL_MS=1000\n");
        // KORVALIS_FIGURES_SERVICE runs the same comparisons against another build of the service.
        const char* other = std::getenv("KORVALIS_FIGURES_SERVICE");
        const fs::path binary = other && *other ? fs::path(other) : startup_test::kService;
        service_ = ::fork();
        if (service_ == 0) {
            ::setenv("PROGRAMDATA", pd_->c_str(), 1);
            ::setenv("KORVALIS_SERVICE", "KorvalisService", 1);
            // A gRPC port of its own: the fixed one may be taken by a service already running.
            ::setenv("KORVALIS_GRPC_ADDRESS", korvalis::testing::kTestGrpcAddress, 1);
            ::unsetenv("NOTIFY_SOCKET");
            FILE* out = std::fopen((*pd_ / "stdout.txt").c_str(), "w");
            if (out) ::dup2(fileno(out), STDOUT_FILENO);
            ::execl(binary.c_str(), binary.c_str(), nullptr);
            ::_exit(127);
        }
        static const std::string kPrefix = "Dashboard: http://127.0.0.1:";
        PollUntil(
            [] {
                const std::string out = ReadAll(*pd_ / "stdout.txt");
                const auto at = out.find(kPrefix);
                if (at == std::string::npos || out.find("/\n", at) == std::string::npos) return false;
                port_ = std::atoi(out.c_str() + at + kPrefix.size());
                return true;
            },
            60s);
        if (port_ <= 0) return;
        // Some routes answer only once the first-run form was sent.
        korvalis::testing::HttpRequest(port_, "POST", "/first-run",
                                       R"({"company_name":"Figures","user_full_name":"Test User"})");
        PollUntil([] { return Get("/api/sensors").isMember("storageDevices"); }, 30s);
    }
    static void TearDownTestSuite() {
        if (service_ > 0) {
            ::kill(service_, SIGTERM);
            int status = 0;
            if (!PollUntil([&] { return ::waitpid(service_, &status, WNOHANG) == service_; }, 60s)) {
                ::kill(service_, SIGKILL);
                ::waitpid(service_, nullptr, 0);
            }
        }
        fs::remove_all(*pd_);
        delete pd_;
    }
    void SetUp() override {
        ASSERT_GT(port_, 0) << "the service did not come up:\n" << ReadAll(*pd_ / "stdout.txt");
    }

    static Json::Value Get(const std::string& target) {
        Json::Value root;
        const auto reply = korvalis::testing::HttpGet(port_, target);
        if (reply.status != 200) return root;
        Json::CharReaderBuilder b;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &root, &errors);
        return root;
    }
    static double Num(const Json::Value& v) {
        if (v.isString()) return std::strtod(v.asCString(), nullptr);
        return v.isNumeric() ? v.asDouble() : 0.0;
    }
    static Json::Value Find(const Json::Value& list, const char* key, const std::string& value) {
        for (const auto& item : list) {
            if (item[key].isString() ? item[key].asString() == value
                                     : Num(item[key]) == std::atof(value.c_str()))
                return item;
        }
        return Json::Value();
    }
    static Json::Value ProcessOf(const std::string& view, pid_t pid) {
        return Find(Get("/api/processes/" + view + "?limit=1000")["processes"], "pid", std::to_string(pid));
    }
    // Reads the service every 250 ms until `window` has passed, calling `sample` each time.
    template <typename F>
    static void Sample(Clock::duration window, F sample) {
        const auto end = Clock::now() + window;
        for (int i = 0; i < 400 && Clock::now() < end; ++i) {
            sample();
            std::this_thread::sleep_until(std::min(end, Clock::now() + 250ms));
        }
    }

    static fs::path* pd_;
    static pid_t service_;
    static int port_;
};

fs::path* Figures::pd_ = nullptr;
pid_t Figures::service_ = -1;
int Figures::port_ = 0;

// Tolerances: free space within 1 GiB (the service shows whole GiB and other programs write);
// the disk write rate within 20 % of /proc/diskstats over 8 s (the disk is shared with other
// writers); adapter and per-process network rates within 10 % over 5-6 s of steady load; a
// busy child's CPU within 20 % of its own tick counters; memory within 3 % of RSS; bytes exact.

TEST_F(Figures, FreeSpaceIsWhatStatvfsSaysUsersCanWrite) {
    Json::Value root;
    ASSERT_TRUE(PollUntil(
        [&] { return !(root = Find(Get("/api/sensors")["storageDevices"], "deviceId", "/")).isNull(); },
        30s));
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    const double avail_gib =
        static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / (1ull << 30);
    const double total_gib =
        static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize) / (1ull << 30);
    std::printf("[figures] free of /: service %.0f GiB, statvfs available %.2f GiB (total %.2f GiB)\n",
                Num(root["freeGb"]), avail_gib, total_gib);
    EXPECT_NEAR(Num(root["freeGb"]), avail_gib, 1.0);
    EXPECT_NEAR(Num(root["totalGb"]), total_gib, 1.0);
}

TEST_F(Figures, DiskWriteBurstMatchesDiskstats) {
    const std::string device = BlockDeviceOf("/");
    const fs::path file = *pd_ / "burst.bin";
    if (device.empty() || BlockDeviceOf(*pd_) != device || SectorsWritten(device) == 0)
        GTEST_SKIP() << "the root volume here is not a block device with diskstats";
    void* buf = nullptr;
    ASSERT_EQ(::posix_memalign(&buf, 4096, 1 << 20), 0);
    std::memset(buf, 0x5a, 1 << 20);
    Child writer;
    writer.pid = Fork([&] {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0600);
        if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(2);
        const auto start = Clock::now();
        auto due = start;
        // At most 30 s and 2400 MiB; the file is rewritten from the start every 256 MiB.
        for (std::uint64_t i = 0; i < 2400 && Clock::now() - start < 30s; ++i) {
            if (i % 256 == 0) ::lseek(fd, 0, SEEK_SET);
            if (::write(fd, buf, 1 << 20) != (1 << 20)) ::_exit(3);
            due += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1048576 / SteppedRate(due - start)));
            PaceUntil(due);
        }
    });
    ASSERT_GT(writer.pid, 0);
    // Steady state first: the service has seen the load in a whole interval of its own.
    PollUntil(
        [] {
            return Num(Find(Get("/api/sensors")["storageDevices"], "deviceId", "/")["writeSpeedMbps"]) > 32;
        },
        20s);
    // A reading covers the service's last interval (about 2 s, ending up to 2 s before it is
    // read), so the readings are taken 2 s later than the counters and averaged over time: other
    // programs' bursts on the same disk then count in both.
    const auto t0 = Clock::now();
    const std::uint64_t s0 = SectorsWritten(device);
    std::uint64_t s1 = 0;
    Clock::time_point t1;
    std::vector<double> shown;
    Sample(10s, [&] {
        if (Clock::now() - t0 >= 8s && s1 == 0) {
            s1 = SectorsWritten(device);
            t1 = Clock::now();
        }
        if (Clock::now() - t0 < 2s) return;
        const auto d = Find(Get("/api/sensors")["storageDevices"], "deviceId", "/");
        if (!d.isNull()) shown.push_back(Num(d["writeSpeedMbps"]));
    });
    ASSERT_GT(s1, 0u);
    const double truth = static_cast<double>(s1 - s0) * 512 / 1048576 / Seconds(t1 - t0);
    writer.Stop();
    std::free(buf);
    fs::remove(file);
    double mean = 0.0;
    for (double v : shown) mean += v / static_cast<double>(shown.size());
    std::printf(
        "[figures] disk write on %s: service mean %.1f MiB/s (%zu readings, %.1f..%.1f), "
        "/proc/diskstats %.1f MiB/s\n",
        device.c_str(), mean, shown.size(),
        shown.empty() ? 0.0 : *std::min_element(shown.begin(), shown.end()),
        shown.empty() ? 0.0 : *std::max_element(shown.begin(), shown.end()), truth);
    ASSERT_GE(shown.size(), 10u);
    EXPECT_LT(Off(mean, truth), 0.20);
    // Never frozen: the readings of 6 s are not one repeated figure.
    EXPECT_GT(std::set<double>(shown.begin(), shown.end()).size(), 1u);
}

TEST_F(Figures, DiskReadBurstMatchesDiskstats) {
    const std::string device = BlockDeviceOf("/");
    const fs::path file = *pd_ / "readback.bin";
    if (device.empty() || BlockDeviceOf(*pd_) != device || Sectors(device, 3) == 0)
        GTEST_SKIP() << "the root volume here is not a block device with diskstats";
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::uint64_t kFileChunks = 128;
    void* buf = nullptr;
    ASSERT_EQ(::posix_memalign(&buf, 4096, kChunk), 0);
    std::memset(buf, 0x3c, kChunk);
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (std::uint64_t i = 0; i < kFileChunks; ++i)
            ASSERT_EQ(::write(fd, buf, kChunk), static_cast<ssize_t>(kChunk));
        ::fsync(fd);
        ::close(fd);
    }
    Child reader;
    reader.pid = Fork([&] {
        // Direct reads bypass the page cache, so every byte comes from the disk.
        int fd = ::open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (fd < 0) ::_exit(2);
        const auto start = Clock::now();
        auto due = start;
        for (std::uint64_t i = 0; i < 2400 && Clock::now() - start < 30s; ++i) {
            if (::pread(fd, buf, kChunk, static_cast<off_t>((i % kFileChunks) * kChunk)) !=
                static_cast<ssize_t>(kChunk))
                ::_exit(3);
            due += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(kChunk / SteppedRate(due - start)));
            PaceUntil(due);
        }
    });
    ASSERT_GT(reader.pid, 0);
    PollUntil(
        [] {
            return Num(Find(Get("/api/sensors")["storageDevices"], "deviceId", "/")["readSpeedMbps"]) > 32;
        },
        20s);
    const auto t0 = Clock::now();
    const std::uint64_t s0 = Sectors(device, 3);
    std::uint64_t s1 = 0;
    Clock::time_point t1;
    std::vector<double> shown;
    Sample(10s, [&] {
        if (Clock::now() - t0 >= 8s && s1 == 0) {
            s1 = Sectors(device, 3);
            t1 = Clock::now();
        }
        if (Clock::now() - t0 < 2s) return;
        const auto d = Find(Get("/api/sensors")["storageDevices"], "deviceId", "/");
        if (!d.isNull()) shown.push_back(Num(d["readSpeedMbps"]));
    });
    reader.Stop();
    std::free(buf);
    fs::remove(file);
    ASSERT_GT(s1, 0u);
    const double truth = static_cast<double>(s1 - s0) * 512 / 1048576 / Seconds(t1 - t0);
    double mean = 0.0;
    for (double v : shown) mean += v / static_cast<double>(shown.size());
    std::printf(
        "[figures] disk read on %s: service mean %.1f MiB/s (%zu readings, %zu distinct), /proc/diskstats "
        "%.1f "
        "MiB/s\n",
        device.c_str(), mean, shown.size(), std::set<double>(shown.begin(), shown.end()).size(), truth);
    ASSERT_GE(shown.size(), 10u);
    EXPECT_LT(Off(mean, truth), 0.20);
    // It follows the load's steps: never one figure held for seconds.
    EXPECT_GT(std::set<double>(shown.begin(), shown.end()).size(), 1u);
}

TEST_F(Figures, AdapterRatesMatchProcNetDevOverAVethPair) {
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string ns = "kvfig" + tag, a = "kvfa" + tag, b = "kvfb" + tag;
    const std::string net = "10.213." + std::to_string(::getpid() % 250) + ".";
    auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        run("ip link del " + a);
        run("ip netns del " + ns);
    }};
    if (!run("ip netns add " + ns) || !run("ip link add " + a + " type veth peer name " + b) ||
        !run("ip link set " + b + " netns " + ns) || !run("ip addr add " + net + "1/30 dev " + a) ||
        !run("ip link set " + a + " up") ||
        !run("ip netns exec " + ns + " ip addr add " + net + "2/30 dev " + b) ||
        !run("ip netns exec " + ns + " ip link set " + b + " up")) {
        GTEST_SKIP() << "network namespaces cannot be created here (needs CAP_NET_ADMIN and iproute2)";
    }
    Sink sink((net + "1").c_str());
    ASSERT_GT(sink.port(), 0);
    constexpr double kRate = 2'500'000;  // 20 Mbit/s, paced
    Child sender;
    const std::string server = net + "1";
    const std::string ns_path = "/run/netns/" + ns;
    sender.pid = Fork([&] {
        int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
        PacedSender(server.c_str(), sink.port(), kRate, 40'000'000, 16s);
    });
    ASSERT_GT(sender.pid, 0);
    // The adapter list is rebuilt every 5 s: wait until the new adapter shows, then for steady state.
    ASSERT_TRUE(PollUntil(
        [&] { return !Find(Get("/api/network/stats")["networkAdapters"], "adapterName", a).isNull(); }, 20s));
    // The page makes the network view the service's active one.
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"network"})");
    // Both ways the page reads it have seen the steady transfer (the page route keeps its
    // snapshot for up to 0.95 s, the stream for one collector cycle).
    PollUntil(
        [&] {
            return Num(Find(Get("/api/sensors")["networkAdapters"], "adapterName", a)["downloadMbps"]) > 10 &&
                   Num(Find(Get("/api/network/stats")["networkAdapters"], "adapterName", a)["downloadMbps"]) >
                       10;
        },
        20s);
    const auto t0 = Clock::now();
    const auto c0 = NetDev(a);
    // Read as the Network page does: its own route and the snapshot of the stream, close together.
    std::vector<double> down, page;
    Sample(6s, [&] {
        const auto r = Find(Get("/api/network/stats")["networkAdapters"], "adapterName", a);
        if (!r.isNull()) page.push_back(Num(r["downloadMbps"]));
        const auto n = Find(Get("/api/sensors")["networkAdapters"], "adapterName", a);
        if (!n.isNull()) down.push_back(Num(n["downloadMbps"]));
    });
    const auto c1 = NetDev(a);
    const double truth = static_cast<double>(c1.first - c0.first) * 8 / 1e6 / Seconds(Clock::now() - t0);
    sender.Stop();
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"dashboard"})");
    const double median = Median(down);
    auto range = [](const std::vector<double>& v) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f..%.2f",
                      v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()),
                      v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    std::printf(
        "[figures] %s download: stream median %.2f Mbit/s (%zu readings, %s), page route median %.2f "
        "(%s), /proc/net/dev %.2f Mbit/s\n",
        a.c_str(), median, down.size(), range(down).c_str(), Median(page), range(page).c_str(), truth);
    ASSERT_GE(down.size(), 10u);
    ASSERT_GE(page.size(), 10u);
    EXPECT_LT(Off(median, truth), 0.10);
    EXPECT_LT(Off(Median(page), truth), 0.10);
    // No reading drops to 0 or jumps far beyond the steady rate.
    for (double v : page) EXPECT_LT(Off(v, truth), 0.5) << v;
    for (double v : down) EXPECT_LT(Off(v, truth), 0.5) << v;
}

TEST_F(Figures, BusyChildCpuMatchesItsStatDelta) {
    Child busy;
    busy.pid = Fork([] {
        const auto start = Clock::now();
        volatile std::uint64_t x = 0;
        while (Clock::now() - start < 30s) x = x + 1;
    });
    ASSERT_GT(busy.pid, 0);
    Json::Value p;
    ASSERT_TRUE(PollUntil([&] { return Num((p = ProcessOf("cpu", busy.pid))["cpuPercent"]) > 0; }, 20s));
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    const double tps = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto t0 = Clock::now();
    const std::uint64_t k0 = ProcTicks(busy.pid);
    std::vector<double> shown;
    Sample(5s, [&] {
        const auto q = ProcessOf("cpu", busy.pid);
        if (!q.isNull()) shown.push_back(Num(q["cpuPercent"]));
    });
    // The child's share of all CPUs from its own tick counters over the same seconds.
    const double truth = static_cast<double>(ProcTicks(busy.pid) - k0) / tps / Seconds(Clock::now() - t0) *
                         100.0 / static_cast<double>(cpus);
    busy.Stop();
    const double median = Median(shown);
    std::printf(
        "[figures] busy child: service %.2f %% of all %ld CPUs (%.1f %% of one), /proc/[pid]/stat %.2f %%\n",
        median, cpus, median * static_cast<double>(cpus), truth);
    ASSERT_FALSE(shown.empty());
    EXPECT_LT(Off(median, truth), 0.20);
}

TEST_F(Figures, LargeChildMemoryMatchesItsRss) {
    constexpr std::size_t kBytes = 500u << 20;
    Pipe touched;
    ASSERT_TRUE(touched.ok());
    Child big;
    big.pid = Fork([&touched] {
        char* p = static_cast<char*>(std::malloc(kBytes));
        if (p == nullptr) ::_exit(2);
        for (std::size_t i = 0; i < kBytes; i += 4096) p[i] = 1;
        if (!touched.Write(kBytes)) ::_exit(3);
        PaceUntil(Clock::now() + 300s);
    });
    ASSERT_GT(big.pid, 0);
    // The child says when every page is touched; however long a loaded machine takes for that,
    // its RSS is final from then on. The limits are safety nets, not the pace of the test.
    std::uint64_t done = 0;
    ASSERT_TRUE(touched.Read(done, 240s)) << "the child did not touch its memory";
    ASSERT_GE(VmRssKb(big.pid), kBytes >> 10);
    Json::Value p;
    // memoryMb carries MiB, as its name says; the service samples memory every few seconds.
    ASSERT_TRUE(PollUntil([&] { return Num((p = ProcessOf("memory", big.pid))["memoryMb"]) >= 490; }, 120s));
    const double shown_mib = Num(p["memoryMb"]);
    const double rss_mib = static_cast<double>(VmRssKb(big.pid)) / 1024;
    std::printf("[figures] 500 MiB child: service %.1f MiB, VmRSS %.1f MiB\n", shown_mib, rss_mib);
    EXPECT_LT(Off(shown_mib, rss_mib), 0.03);
}

TEST_F(Figures, SenderBytesAndRateMatchWhatItSent) {
    Sink sink("127.0.0.1");
    ASSERT_GT(sink.port(), 0);
    constexpr double kRate = 1'250'000;  // 10 Mbit/s until the readings are taken
    constexpr std::size_t kReadings = 10;
    Pipe stop, report;
    ASSERT_TRUE(stop.ok() && report.ok());
    Child sender;
    const int port = sink.port();
    sender.pid = Fork([&] { SenderUntilStopped("127.0.0.1", port, kRate, stop, report, 180s); });
    ASSERT_GT(sender.pid, 0);
    // A rate covers the interval since the service's previous socket poll. Once the sender's total
    // has grown at two polls, the current interval began after its transfer did; the sender goes
    // on until the readings are taken, so every reading covers steady sending however slowly the
    // service polls on a loaded machine.
    std::set<double> totals;
    ASSERT_TRUE(PollUntil(
        [&] {
            const double total = Num(ProcessOf("network", sender.pid)["networkTotalSendBytes"]);
            if (total > 0) totals.insert(total);
            return totals.size() >= 2;
        },
        120s));
    std::vector<double> rates, cpuListRates, uptimeOff;
    Json::Value p;
    for (int i = 0; i < 800 && (rates.size() < kReadings || cpuListRates.size() < kReadings); ++i) {
        const auto next = Clock::now() + 250ms;
        p = ProcessOf("network", sender.pid);
        if (!p.isNull()) {
            rates.push_back(Num(p["networkSendMbps"]));
            uptimeOff.push_back(Num(p["uptimeSeconds"]) - RunningSeconds(sender.pid));
        }
        // The CPU list carries the same rate under the same field, in the same unit (Mbit/s).
        const auto c = ProcessOf("cpu", sender.pid);
        if (!c.isNull()) cpuListRates.push_back(Num(c["networkSendMbps"]));
        std::this_thread::sleep_until(next);
    }
    // The network view's answer to the page that chose it carries the same running times.
    const auto view = korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"network"})");
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"dashboard"})");
    Json::Value answer;
    {
        Json::CharReaderBuilder b;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        reader->parse(view.body.data(), view.body.data() + view.body.size(), &answer, &errors);
    }
    const Json::Value inView = Find(answer["processes"]["processes"], "pid", std::to_string(sender.pid));
    ASSERT_FALSE(inView.isNull()) << view.body;
    const double viewOff = Num(inView["uptimeSeconds"]) - RunningSeconds(sender.pid);
    // Then it stops and says how much it sent, to the byte.
    ASSERT_TRUE(stop.Write(1));
    std::uint64_t total = 0;
    ASSERT_TRUE(report.Read(total, 60s)) << "the sender did not report";
    ASSERT_TRUE(PollUntil([&] { return sink.received() >= total; }, 60s));
    // Once it has sent everything: its total, while its socket is still open.
    ASSERT_TRUE(PollUntil(
        [&] { return Num((p = ProcessOf("network", sender.pid))["networkTotalSendBytes"]) >= total; }, 120s));
    const double median = Median(rates);
    std::printf(
        "[figures] loopback sender: service %.2f Mbit/s (%zu readings), sent at %.2f Mbit/s; total %.0f of "
        "%llu bytes\n",
        median, rates.size(), kRate * 8 / 1e6, Num(p["networkTotalSendBytes"]),
        static_cast<unsigned long long>(total));
    EXPECT_EQ(Num(p["networkTotalSendBytes"]), static_cast<double>(total));
    ASSERT_GE(rates.size(), kReadings);
    EXPECT_LT(Off(median, kRate * 8 / 1e6), 0.10);
    ASSERT_GE(cpuListRates.size(), kReadings);
    std::printf("[figures] same sender in the CPU list: %.2f Mbit/s; sent at %.2f Mbit/s\n",
                Median(cpuListRates), kRate * 8 / 1e6);
    EXPECT_LT(Off(Median(cpuListRates), kRate * 8 / 1e6), 0.10);
    // Running times as /proc/uptime less the start time: whole seconds, read a moment apart.
    ASSERT_FALSE(uptimeOff.empty());
    for (double off : uptimeOff) EXPECT_LT(std::fabs(off), 2.5) << off;
    EXPECT_LT(std::fabs(viewOff), 2.5) << inView;
}

TEST_F(Figures, SenderThatExitsKeepsEveryByteItSentAndNoRate) {
    Sink sink("127.0.0.1");
    ASSERT_GT(sink.port(), 0);
    // 5 MB/s until the service shows it sending, then the sender closes its socket by exiting:
    // the bytes still in flight and those sent since the service's last poll reach its total only
    // through the socket's last counters. On a busy machine the sender may fall behind its pace;
    // it says how much it sent, and the sink counts it.
    constexpr double kRate = 5'000'000;
    Pipe stop, report;
    ASSERT_TRUE(stop.ok() && report.ok());
    Child sender;
    const int port = sink.port();
    sender.pid =
        Fork([&] { SenderUntilStopped("127.0.0.1", port, kRate, stop, report, 150s, /*exitAfter=*/true); });
    ASSERT_GT(sender.pid, 0);
    const pid_t pid = sender.pid;
    // Every wait below is for something the sender, the sink or the service reports; the limits
    // are safety nets for a service that never reports it, not judgements of its speed.
    ASSERT_TRUE(PollUntil([&] { return Num(ProcessOf("network", pid)["networkSendMbps"]) > 0; }, 120s));
    ASSERT_TRUE(stop.Write(1));
    std::uint64_t total = 0;
    ASSERT_TRUE(report.Read(total, 60s)) << "the sender did not report";
    int status = 0;
    ASSERT_TRUE(PollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
    sender.pid = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto ended = Clock::now();
    ASSERT_TRUE(PollUntil([&] { return sink.closed(); }, 60s));
    const std::uint64_t sent = sink.received();
    EXPECT_EQ(sent, total);
    // An ended process shows no connection and no rate at once; the bytes its socket moved after
    // the service's last poll reach its total with the socket's last counters, at the network
    // monitor's next poll. Settled once the total has reached what the sink counted (a total that
    // never does is a loss the check below names) and it lists no connection and no rate.
    Json::Value p;
    const bool settled = PollUntil(
        [&] {
            p = ProcessOf("network", pid);
            return !p.isNull() && Num(p["networkTotalSendBytes"]) >= static_cast<double>(sent) &&
                   Num(p["connectionsCount"]) == 0.0 && Num(p["networkSendMbps"]) == 0.0;
        },
        60s);
    std::printf(
        "[figures] exited sender: total %.0f of %llu bytes and rate %.2f Mbit/s %.1f s after it ended\n",
        Num(p["networkTotalSendBytes"]), static_cast<unsigned long long>(sent), Num(p["networkSendMbps"]),
        Seconds(Clock::now() - ended));
    ASSERT_TRUE(settled) << p;
    EXPECT_EQ(Num(p["networkTotalSendBytes"]), static_cast<double>(sent));
    EXPECT_TRUE(ProcessOf("cpu", pid).isNull());  // gone from the CPU view
}

TEST_F(Figures, StorageShareIsDfsForEachVolumeAndTheSummary) {
    Json::Value devices;
    ASSERT_TRUE(PollUntil([&] { return !(devices = Get("/api/sensors")["storageDevices"]).empty(); }, 30s));
    double used = 0, reach = 0;
    for (const auto& d : devices) {
        const std::string mount = d["deviceId"].asString();
        const double truth = DfShare(mount);
        std::printf("[figures] %s: service %.2f %% used, df %.2f %%\n", mount.c_str(), Num(d["usagePercent"]),
                    truth);
        EXPECT_NEAR(Num(d["usagePercent"]), truth, 0.5) << mount;
        struct statvfs st {};
        ASSERT_EQ(::statvfs(mount.c_str(), &st), 0);
        used += static_cast<double>(st.f_blocks - st.f_bfree) * st.f_frsize;
        reach += static_cast<double>(st.f_blocks - st.f_bfree + st.f_bavail) * st.f_frsize;
    }
    // The dashboard's tile, from the stream's dashboard frame: the same share over the volumes
    // it names.
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"dashboard"})");
    Stream stream(port_);
    const Json::Value sensors = stream.Next("sensors", 20s)["sensors"];
    ASSERT_TRUE(sensors.isMember("storageSummary")) << sensors;
    const double shown = Num(sensors["storageSummary"]["usagePercent"]);
    std::printf("[figures] storage tile: %.2f %% used of %u volumes, df %.2f %%\n", shown,
                sensors["storageDriveLetters"].size(), used / reach * 100.0);
    EXPECT_NEAR(shown, used / reach * 100.0, 0.5);
    EXPECT_EQ(sensors["storageDriveLetters"].size(), devices.size());
}

TEST_F(Figures, IdleProcessIsTheMachinesIdleShareBesideTheLoad) {
    // Load from short-lived processes: two children each start one 150 ms spinner after another
    // for 12 s. None lives long enough to be listed, so only the machine's own counters see them.
    std::vector<std::unique_ptr<Child>> spawners;
    for (int i = 0; i < 2; ++i) {
        auto c = std::make_unique<Child>();
        c->pid = Fork([] {
            const auto start = Clock::now();
            while (Clock::now() - start < 12s) {
                const pid_t g = ::fork();
                if (g == 0) {
                    const auto t = Clock::now();
                    volatile std::uint64_t x = 0;
                    while (Clock::now() - t < 150ms) x = x + 1;
                    ::_exit(0);
                }
                if (g < 0) ::_exit(2);
                ::waitpid(g, nullptr, 0);
            }
        });
        ASSERT_GT(c->pid, 0);
        spawners.push_back(std::move(c));
    }
    // The CPU page's frames: the load and the process list of one collector cycle each.
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"cpu"})");
    Stream stream(port_);
    // A reading covers about the second before the process list was last refreshed (up to 1.5 s
    // before it is read): frames from 2.5 s on cover the counters' window.
    const auto t0 = Clock::now();
    const auto c0 = CpuTicks();
    std::vector<double> idle, sums;
    while (Clock::now() - t0 < 9s) {
        const Json::Value frame = stream.Next("cpuProcesses", 5s);
        if (frame.isNull()) break;
        if (Clock::now() - t0 < 2500ms) continue;
        // A busy machine's idle process may rank below the frame's 80 processes: then the whole
        // list the frame's list was cut from.
        auto i = Find(frame["cpuProcesses"]["processes"], "pid", "0");
        if (i.isNull()) i = Find(Get("/api/processes/cpu?limit=1000")["processes"], "pid", "0");
        if (i.isNull()) continue;
        idle.push_back(Num(i["cpuPercent"]));
        sums.push_back(Num(i["cpuPercent"]) + Num(frame["sensors"]["cpu"]["utilizationPercent"]));
    }
    const auto c1 = CpuTicks();
    korvalis::testing::HttpRequest(port_, "POST", "/api/set-view", R"({"view":"dashboard"})");
    spawners.clear();
    const double truth =
        static_cast<double>(c1.second - c0.second) / static_cast<double>(c1.first - c0.first) * 100.0;
    double mean = 0.0;
    for (double v : idle) mean += v / static_cast<double>(idle.size());
    std::printf(
        "[figures] idle process: mean %.1f %% (%zu readings), /proc/stat idle %.1f %%; idle + load median "
        "%.1f %%\n",
        mean, idle.size(), truth, Median(sums));
    ASSERT_GE(idle.size(), 5u);
    EXPECT_NEAR(mean, truth, 10.0);
    EXPECT_NEAR(Median(sums), 100.0, 15.0);
}

}  // namespace
