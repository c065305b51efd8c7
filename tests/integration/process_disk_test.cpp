// Per-process disk rates of the running service against a writer of known rate: what the HTTP list
// and the gRPC call show, compared with the writer's own /proc/[pid]/io counters read at the same
// moments and with the bytes it says it wrote. Every load is bounded in size and time.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <json/json.h>
#include <poll.h>
#include <sys/statfs.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hardware_service.grpc.pb.h"
#include "startup_test_support.h"

namespace {

namespace fs = std::filesystem;
using startup_test::Pipe;
using namespace std::chrono_literals;
using startup_test::PollUntil;
using startup_test::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kChunk = 256 * 1024;  // one O_DIRECT write
constexpr off_t kWrapAt = 64 << 20;         // the file never grows past this

// A folder on a block device under `preferred` or the working folder (tmpfs keeps no storage
// counters); empty when neither is.
fs::path BlockBackedFolder(const fs::path& preferred) {
    constexpr long kTmpfsMagic = 0x01021994;
    constexpr long kRamfsMagic = 0x858458f6;
    std::error_code ec;
    for (const fs::path& dir : {preferred, fs::current_path(ec)}) {
        struct statfs st {};
        if (dir.empty() || ::statfs(dir.c_str(), &st) != 0) continue;
        const long type = static_cast<long>(st.f_type);
        if (type != kTmpfsMagic && type != kRamfsMagic) return dir;
    }
    return {};
}

// One counter of /proc/<pid>/io ("write_bytes", "read_bytes", "rchar"); -1 when unreadable.
double IoCounter(pid_t pid, const char* key) {
    const std::string text = "\n" + ReadAll("/proc/" + std::to_string(pid) + "/io");
    const std::string label = std::string("\n") + key + ": ";
    const auto at = text.find(label);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The writer of known rate, in a forked child: `rate` bytes per second in 256 KiB writes that go
// straight to the device (O_DIRECT, or an fsync after each write where the file system refuses
// it), paced against its start so stalls are made up, and beside them one 64 KiB read of `cached`
// (a file in the page cache) per write, which must not count as storage reads. Stops when `stop`
// becomes readable or `limit` passes, writes the bytes it wrote to `report` and exits. `buffer`
// is allocated before the fork, aligned for O_DIRECT.
[[noreturn]] void Writer(const fs::path& file, const fs::path& cached, double rate, char* buffer,
                         const Pipe& stop, const Pipe& report, Clock::duration limit) {
    bool direct = true;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0600);
    if (fd < 0) {
        direct = false;
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    const int cachedFd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || cachedFd < 0) ::_exit(3);
    std::uint64_t written = 0;
    off_t at = 0;
    const auto start = Clock::now();
    while (!stop.Readable() && Clock::now() - start < limit) {
        ssize_t n = ::pwrite(fd, buffer, kChunk, at);
        if (n < 0 && errno == EINVAL && direct) {  // O_DIRECT accepted at open, refused at write
            ::close(fd);
            fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            direct = false;
            if (fd < 0) ::_exit(4);
            n = ::pwrite(fd, buffer, kChunk, at);
        }
        if (n != static_cast<ssize_t>(kChunk)) ::_exit(5);
        if (!direct && ::fdatasync(fd) != 0) ::_exit(6);
        written += kChunk;
        at = (at + static_cast<off_t>(kChunk)) % kWrapAt;
        char scratch[64 * 1024];
        if (::pread(cachedFd, scratch, sizeof(scratch), static_cast<off_t>(written % (1 << 20))) < 0)
            ::_exit(7);
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(written) / rate));
        const auto left = due - Clock::now();
        if (left > 0s) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            ::nanosleep(&ts, nullptr);
        }
    }
    if (!report.Write(written)) ::_exit(8);
    ::_exit(0);
}

class ProcessDisk : public startup_test::ServiceRun {
  protected:
    // Starts the service and waits for its dashboard line and its gRPC port; false when either
    // does not come.
    bool StartService() {
        Start();
        const std::optional<int> port = WaitForDashboard(60s);
        if (!port) return false;
        port_ = *port;
        korvalis::testing::HttpRequest(port_, "POST", "/first-run", startup_test::kIdentityForm);
        static const std::string kListening = "gRPC server listening on ";
        PollUntil(
            [&] {
                const std::string log = ReadAll(Root() / "log" / "grpc_server.log");
                const auto at = log.find(kListening);
                const auto open = at == std::string::npos ? at : log.find("(port ", at);
                if (open == std::string::npos) return false;
                grpcPort_ = std::atoi(log.c_str() + open + 6);
                return grpcPort_ > 0;
            },
            60s);
        return grpcPort_ > 0;
    }

    Json::Value Get(const std::string& target) const {
        Json::Value root;
        const auto reply = korvalis::testing::HttpGet(port_, target);
        if (reply.status != 200) return root;
        Json::CharReaderBuilder b;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &root, &errors);
        return root;
    }
    static const Json::Value* Entry(const Json::Value& list, pid_t pid) {
        for (const auto& p : list["processes"]) {
            if (p["pid"].asInt64() == pid) return &p;
        }
        return nullptr;
    }
    std::unique_ptr<korvalis::HardwareMonitorService::Stub> Stub() const {
        return korvalis::HardwareMonitorService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(grpcPort_), grpc::InsecureChannelCredentials()));
    }

    int port_ = 0;
    int grpcPort_ = 0;
};

// The writer's figures over several of the service's windows: every window's write rate, weighted
// by the time between the moments each new figure was first seen, adds up to the bytes its io
// counters grew by between the first and the last of those moments; its page-cache reads show as
// no storage reads; the gRPC disk list carries the figure the HTTP list does; and the counters
// hold exactly the bytes the writer says it wrote.
TEST_F(ProcessDisk, WriterOfKnownRateIsShownAtItsRate) {
    const fs::path dir = BlockBackedFolder(pd_);
    if (dir.empty()) GTEST_SKIP() << "no block-backed folder to write in";
    ASSERT_TRUE(StartService()) << Stdout() << MainLog();

    // 20 MiB/s, the rate the figure must show, in 256 KiB writes beside 5 MiB/s of cached reads.
    constexpr double kRate = 20.0 * kMiB;
    const fs::path file = dir / ("disk_writer_" + std::to_string(::getpid()));
    const fs::path cached = dir / ("disk_cached_" + std::to_string(::getpid()));
    startup_test::Write(cached, std::string(1 << 20, 'c'));  // now in the page cache
    void* aligned = nullptr;
    ASSERT_EQ(::posix_memalign(&aligned, 4096, kChunk), 0);
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(aligned), &std::free);
    std::memset(buffer.get(), 'w', kChunk);
    Pipe stop, report;
    ASSERT_TRUE(stop.ok() && report.ok());
    const pid_t writer = ::fork();
    if (writer == 0) Writer(file, cached, kRate, buffer.get(), stop, report, 150s);
    ASSERT_GT(writer, 0);
    struct Reap {
        pid_t pid;
        std::vector<fs::path> files;
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            for (const auto& f : files) fs::remove(f);
        }
    } reap{writer, {file, cached}};
    const double rcharAtStart = IoCounter(writer, "rchar");

    // Each new figure of the writer, with the moment it was first seen and the writer's counters
    // read right then.
    struct Seen {
        double writeRate, readRate;  // MiB/s as shown
        Clock::time_point at;
        double written;  // write_bytes at `at`
    };
    std::vector<Seen> seen;
    // The moments a figure is first seen carry the test's own polling jitter at both ends of the
    // span; sixteen windows keep that well inside the 5 % bound on a loaded machine.
    constexpr std::size_t kWindows = 16;
    bool grpcChecked = false;
    std::string grpcNote;
    const bool enough = PollUntil(
        [&] {
            const Json::Value list = Get("/api/processes/disk?limit=50");
            const auto at = Clock::now();
            const double written = IoCounter(writer, "write_bytes");
            const Json::Value* p = Entry(list, writer);
            if (p == nullptr) return false;
            EXPECT_TRUE((*p)["diskMeasured"].asBool()) << *p;  // the disk list ranks measured rates only
            const double rate = (*p)["diskWriteMbps"].asDouble();
            if (seen.empty() || rate != seen.back().writeRate)
                seen.push_back({rate, (*p)["diskReadMbps"].asDouble(), at, written});
            if (!grpcChecked && seen.size() >= 3) {
                // The gRPC list holds the figure the HTTP list showed just before or just after.
                grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                korvalis::GetDiskProcessesRequest request;
                request.set_limit(50);
                korvalis::GetDiskProcessesResponse response;
                const grpc::Status status = Stub()->GetDiskProcesses(&ctx, request, &response);
                const Json::Value* after = Entry(Get("/api/processes/disk?limit=50"), writer);
                EXPECT_TRUE(status.ok()) << status.error_message();
                bool found = false;
                for (const auto& m : response.processes()) {
                    if (static_cast<pid_t>(m.pid()) != writer) continue;
                    found = true;
                    EXPECT_TRUE(m.disk_measured());
                    const bool same =
                        m.disk_write_mbps() == rate ||
                        (after != nullptr && m.disk_write_mbps() == (*after)["diskWriteMbps"].asDouble());
                    EXPECT_TRUE(same) << "gRPC " << m.disk_write_mbps() << " MiB/s, HTTP " << rate;
                    EXPECT_DOUBLE_EQ(m.disk_io_mbps(), m.disk_write_mbps() + m.disk_read_mbps());
                    char note[128];
                    std::snprintf(note, sizeof(note), "gRPC %.3f MiB/s beside HTTP %.3f MiB/s",
                                  m.disk_write_mbps(), rate);
                    grpcNote = note;
                }
                EXPECT_TRUE(found) << "the writer is not in the gRPC disk list";
                grpcChecked = true;
            }
            return seen.size() > kWindows;
        },
        120s);
    ASSERT_TRUE(stop.Write(1));
    std::uint64_t reported = 0;
    ASSERT_TRUE(report.Read(reported, 30s)) << "the writer did not report";
    const double writtenAtEnd = IoCounter(writer, "write_bytes");
    const double rcharAtEnd = IoCounter(writer, "rchar");
    ASSERT_TRUE(enough) << "only " << seen.size() << " figures of the writer in 120 s";

    // Window k's figure covers the time since the service's previous reading; the moments each
    // figure was first seen lag those readings by about the same amount, so the sum telescopes.
    double shownBytes = 0;
    double maxRead = 0;
    std::string figures;
    for (std::size_t k = 1; k < seen.size(); ++k) {
        shownBytes +=
            seen[k].writeRate * kMiB * std::chrono::duration<double>(seen[k].at - seen[k - 1].at).count();
        maxRead = std::max(maxRead, seen[k].readRate);
        figures += " " + std::to_string(seen[k].writeRate).substr(0, 6);
    }
    const double span = std::chrono::duration<double>(seen.back().at - seen.front().at).count();
    const double trueBytes = seen.back().written - seen.front().written;
    std::printf(
        "[process disk] writer at 20 MiB/s: the service shows%s MiB/s; over %.1f s they add up to %.1f MiB, "
        "its "
        "io counters grew %.1f MiB (%.3f MiB/s); %s; reads shown at most %.3f MiB/s beside %.1f MiB read "
        "from "
        "the page cache\n",
        figures.c_str(), span, shownBytes / kMiB, trueBytes / kMiB, trueBytes / kMiB / span, grpcNote.c_str(),
        maxRead, (rcharAtEnd - rcharAtStart) / kMiB);
    EXPECT_LT(std::fabs(shownBytes - trueBytes) / trueBytes, 0.05);
    // A steady writer: the truth itself is near its known rate unless the machine starved it.
    EXPECT_LT(std::fabs(trueBytes / span - kRate) / kRate, 0.25);
    // Page-cache reads moved bytes, but none reached the storage layer.
    EXPECT_GT(rcharAtEnd - rcharAtStart, 4 * kMiB);
    EXPECT_LT(maxRead, 0.5);
    // The io counters hold what the writer wrote (its page-cache reads wrote nothing), and the few
    // metadata blocks that creating its file dirtied. A forked child's counters start at 0 (its
    // first write may come before this test could read them).
    EXPECT_GE(writtenAtEnd, static_cast<double>(reported));
    EXPECT_LE(writtenAtEnd, static_cast<double>(reported) + 64 * 1024);
    EXPECT_TRUE(grpcChecked);
}

// Run as another user (as root: the service drops to "nobody"), the service may not read the io
// counters of this test's processes: their disk rates are "not measured", never 0, in the CPU list
// over HTTP and gRPC, and they are not in the disk list, while its own processes are measured.
TEST_F(ProcessDisk, AnotherUsersProcessIsNotMeasuredRatherThanZero) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as another user than this test";
    unprivileged_ = true;
    WriteConfig("LOG_LEVEL=INFO\n");
    // The folder must be the service's own to write in as that user.
    ASSERT_TRUE(korvalis::platform::fake::GiveToUnprivilegedUser(pd_).empty());
    ASSERT_TRUE(StartService()) << Stdout() << Stderr() << MainLog();
    const pid_t self = ::getpid();
    const pid_t service = pid_;
    // This test's process was listed from the service's first sample on, as the service's own
    // was: once the service's own rate is measured, this one's io file has been tried as often.
    int answers = 0;
    std::set<std::string> stamps;
    const bool held = PollUntil(
        [&] {
            const Json::Value list = Get("/api/processes/cpu?limit=1000");
            const Json::Value* own = Entry(list, service);
            const Json::Value* test = Entry(list, self);
            if (own == nullptr || test == nullptr || !(*own)["diskMeasured"].asBool()) return false;
            EXPECT_FALSE((*test)["diskMeasured"].asBool()) << *test;
            EXPECT_EQ((*test)["diskIoMbps"].asDouble(), 0.0);
            EXPECT_EQ(Entry(Get("/api/processes/disk?limit=1000"), self), nullptr);
            if (stamps.insert(list["timestampMs"].asString()).second) ++answers;
            return answers >= 3;
        },
        90s);
    ASSERT_TRUE(held) << "the service never measured its own process";

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    korvalis::GetCpuProcessesRequest request;
    request.set_limit(1000);
    korvalis::GetCpuProcessesResponse response;
    ASSERT_TRUE(Stub()->GetCpuProcesses(&ctx, request, &response).ok());
    bool sawSelf = false, sawService = false;
    for (const auto& m : response.processes()) {
        if (static_cast<pid_t>(m.pid()) == self) {
            sawSelf = true;
            EXPECT_FALSE(m.disk_measured());
            EXPECT_EQ(m.disk_io_mbps(), 0.0);
        }
        if (static_cast<pid_t>(m.pid()) == service) {
            sawService = true;
            EXPECT_TRUE(m.disk_measured());
        }
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawService);
}

}  // namespace
