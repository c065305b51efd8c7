#include "platform/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/fake/as_unprivileged_user.h"

namespace korvalis::platform {
namespace {

const std::filesystem::path kBasic = std::filesystem::path(KORVALIS_FIXTURES_DIR) / "proc" / "basic";

TEST(PidStatParse, FieldsAroundAwkwardCommandNames) {
    struct Case {
        std::string text;
        bool ok = false;
        std::string comm = {};
        char state = '?';
        std::uint32_t ppid = 0;
        std::uint64_t utime = 0, stime = 0, start = 0, startStack = 0;
    } cases[] = {
        // A whole line: the stack start (field 28) is read too.
        {"812 (python3.11) S 1 812 812 0 -1 4194304 900 0 0 0 41 9 0 0 20 0 2 0 5021 18874368 2560 "
         "18446744073709551615 94219433906176 94219436718593 140731903419536 0 0 0 0 16781312 2 0 0 0 17 3 0 "
         "0 "
         "0 0 0 94219437311376 94219437563720 94219461410816 140731903427010 140731903427034 "
         "140731903427034 140731903430630 0\n",
         true, "python3.11", 'S', 1, 41, 9, 5021, 140731903419536ull},
        {"42 (bash) S 1 42 42 0 -1 4194560 1 0 0 0 7 3 0 0 20 0 1 0 999 1 2 3\n", true, "bash", 'S', 1, 7, 3,
         999},
        // Blanks and parentheses inside the name: the last ')' ends it.
        {"7 (a) b (c)) R 2 0 0 0 -1 0 0 0 0 0 11 12 0 0 20 0 3 0 5 0 0\n", true, "a) b (c)", 'R', 2, 11, 12,
         5},
        {"9 () Z 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77\n", true, "", 'Z', 1, 0, 0, 77},
        // Large counters keep all 64 bits.
        {"3 (x) S 1 0 0 0 -1 0 0 0 0 0 18446744073709551615 1 0 0 20 0 1 0 4294967296 0\n", true, "x", 'S', 1,
         18446744073709551615ull, 1, 4294967296ull},
        {"3 (x) S 1 0 0 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0\n", false},     // cut before the start time
        {"3 x S 1 0 0 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 7\n", false},     // no parentheses
        {"3 (x) S 1 0 0 0 -1 0 0 0 0 0 -5 5 0 0 20 0 1 0 7\n", false},  // negative tick count
        {"", false},
        {"abc (x) S 1 0 0 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 7\n", false},
    };
    for (const auto& c : cases) {
        PidStat st;
        ASSERT_EQ(ParsePidStat(c.text, st), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(st.comm, c.comm);
        EXPECT_EQ(st.state, c.state);
        EXPECT_EQ(st.ppid, c.ppid);
        EXPECT_EQ(st.utime, c.utime);
        EXPECT_EQ(st.stime, c.stime);
        EXPECT_EQ(st.startTime, c.start);
        EXPECT_EQ(st.startStack, c.startStack);  // 0 for lines that end before it
    }
}

TEST(ServiceUnitParse, SystemServicesOnly) {
    struct Case {
        const char* text;
        const char* unit;
    } cases[] = {
        {"0::/system.slice/cron.service\n", "cron.service"},
        {"0::/system.slice/system-getty.slice/getty@tty1.service\n", "getty@tty1.service"},
        {"0::/system.slice/docker.service/payload\n", "docker.service"},
        {"12:pids:/system.slice/ssh.service\n1:name=systemd:/system.slice/ssh.service\n", "ssh.service"},
        {"0::/init.scope\n", ""},
        {"0::/\n", ""},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/foo.service\n", ""},
        {"0::/system.slice/docker-0123.scope\n", ""},
        {"0::/system.slice/.service\n", ""},
        {"", ""},
        {"garbage without colons", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSystemServiceUnit(c.text), c.unit) << c.text;
}

TEST(CmdlineParse, NulsBecomeBlanks) {
    std::string raw(
        "./bad\xff"
        "name\0arg one\0\0",
        19);
    EXPECT_EQ(JoinCmdline(raw),
              "./bad\xff"
              "name arg one");
    EXPECT_EQ(FirstCmdlineArgument(raw),
              "./bad\xff"
              "name");
    EXPECT_EQ(JoinCmdline(std::string_view("\0\0", 2)), "");
    EXPECT_EQ(FirstCmdlineArgument("single"), "single");
}

// statm gives the resident figures of status from the same counters: VmRSS is resident and
// RssAnon is resident less shared; no user memory at all gives neither, as status does.
TEST(PidStatmParse, ResidentAndAnonymousPages) {
    const struct {
        const char* text;
        bool ok;
        std::optional<std::uint64_t> rssKb;
        std::optional<std::uint64_t> anonKb;
    } cases[] = {
        {"102400 51200 12800 10 0 51200 0\n", true, 204800, 153600},
        {"5 3 3 1 0 2 0", true, 12, 0},                         // every resident page shared
        {"0 0 0 0 0 0 0\n", true, std::nullopt, std::nullopt},  // kernel thread or zombie
        {"", false, std::nullopt, std::nullopt},
        {"12 7", false, std::nullopt, std::nullopt},
        {"12 x 3 0 0 0 0", false, std::nullopt, std::nullopt},
        {"-1 2 3 0 0 0 0", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PidStatus out;
        out.vmSwapKb = 7;  // stale figures from an earlier parse never survive
        EXPECT_EQ(ParsePidStatm(c.text, 4, out), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(out.vmRssKb, c.rssKb);
        EXPECT_EQ(out.rssAnonKb, c.anonKb);
        EXPECT_FALSE(out.vmSwapKb.has_value());
    }
}

// Only read_bytes and write_bytes count: the bytes that reached the storage layer. A file missing
// either, or holding one that is not a whole number of 64 bits, gives no figures at all.
TEST(PidIoParse, StorageCountersOnly) {
    const std::string kernel =
        "rchar: 52934127\nwchar: 20972140\nsyscr: 1423\nsyscw: 427\nread_bytes: 4526080\n"
        "write_bytes: 20971520\ncancelled_write_bytes: 4096\n";
    const struct {
        const char* what;
        std::string text;
        bool ok;
        std::uint64_t read = 0, written = 0;
    } cases[] = {
        {"the kernel's file", kernel, true, 4526080, 20971520},
        {"other order, no final newline", "write_bytes: 7\nread_bytes: 9", true, 9, 7},
        {"blanks and tabs around the figure", "read_bytes:\t 1 \nwrite_bytes:  2\t\n", true, 1, 2},
        {"largest counters", "read_bytes: 18446744073709551615\nwrite_bytes: 0\n", true,
         18446744073709551615ull, 0},
        {"past 64 bits", "read_bytes: 18446744073709551616\nwrite_bytes: 0\n", false},
        {"no write_bytes", "rchar: 5\nread_bytes: 4096\n", false},
        {"no read_bytes", "write_bytes: 4096\ncancelled_write_bytes: 0\n", false},
        {"a figure with garbage", "read_bytes: 12ab\nwrite_bytes: 0\n", false},
        {"a negative figure", "read_bytes: -1\nwrite_bytes: 0\n", false},
        {"an empty figure", "read_bytes:\nwrite_bytes: 0\n", false},
        {"not an io file", "garbage without colons\n", false},
        {"an empty read", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PidIo out{11, 12};
        ASSERT_EQ(ParsePidIo(c.text, out), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.readBytes, 11u);  // a failed parse leaves nothing half-written
            EXPECT_EQ(out.writeBytes, 12u);
            continue;
        }
        EXPECT_EQ(out.readBytes, c.read);
        EXPECT_EQ(out.writeBytes, c.written);
    }
}

TEST(ProcfsProcessTable, ReadsFixtureTree) {
    auto table = CreateProcfsProcessTable(kBasic);
    std::vector<std::uint32_t> pids;
    ASSERT_TRUE(table->ListPids(pids));
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 2, 100, 200, 300, 400, 500, 600, 700}));

    PidStat st;
    ASSERT_EQ(table->ReadStat(100, st), ProcReadStatus::Ok);
    EXPECT_EQ(st.comm, "my (odd) proc)");
    EXPECT_EQ(st.utime, 5000u);
    EXPECT_EQ(st.stime, 700u);
    EXPECT_EQ(st.startTime, 12345u);
    EXPECT_EQ(st.numThreads, 4u);
    EXPECT_FALSE(st.IsKernelThread());

    ASSERT_EQ(table->ReadStat(2, st), ProcReadStatus::Ok);
    EXPECT_TRUE(st.IsKernelThread());
    ASSERT_EQ(table->ReadStat(200, st), ProcReadStatus::Ok);
    EXPECT_TRUE(st.IsZombie());
    EXPECT_EQ(table->ReadStat(999, st), ProcReadStatus::Gone);

    PidStatus status;
    ASSERT_EQ(table->ReadStatus(100, status), ProcReadStatus::Ok);
    EXPECT_EQ(status.vmRssKb, 204800u);
    EXPECT_EQ(status.rssAnonKb, 153600u);
    EXPECT_EQ(status.vmSwapKb, 1024u);
    EXPECT_EQ(status.realUid, 1000u);
    ASSERT_EQ(table->ReadStatus(2, status), ProcReadStatus::Ok);  // kernel thread: no memory lines
    EXPECT_FALSE(status.vmRssKb.has_value());
    EXPECT_FALSE(status.rssAnonKb.has_value());
    const auto pageKb = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    ASSERT_EQ(table->ReadStatm(100, status), ProcReadStatus::Ok);
    EXPECT_EQ(status.vmRssKb, 51200u * pageKb);
    EXPECT_EQ(status.rssAnonKb, (51200u - 12800u) * pageKb);
    ASSERT_EQ(table->ReadStatm(2, status), ProcReadStatus::Ok);
    EXPECT_FALSE(status.vmRssKb.has_value());
    EXPECT_EQ(table->ReadStatm(999, status), ProcReadStatus::Gone);

    std::string text;
    ASSERT_EQ(table->ReadExePath(300, text), ProcReadStatus::Ok);
    EXPECT_EQ(text,
              "/home/u/Downloads/bad\xff"
              "name");
    ASSERT_EQ(table->ReadExePath(700, text), ProcReadStatus::Ok);
    EXPECT_EQ(text, "/tmp/.x/xmr (deleted)");
    EXPECT_NE(table->ReadExePath(2, text), ProcReadStatus::Ok);

    ASSERT_EQ(table->ReadCmdline(300, text), ProcReadStatus::Ok);
    EXPECT_EQ(text.size(), 20u);
    ASSERT_EQ(table->ReadCmdline(600, text, 8), ProcReadStatus::Ok);
    EXPECT_EQ(text.size(), 8u);

    ASSERT_EQ(table->ReadServiceUnit(400, text), ProcReadStatus::Ok);
    EXPECT_EQ(text, "unattended-upgrades.service");
    ASSERT_EQ(table->ReadServiceUnit(600, text), ProcReadStatus::Ok);
    EXPECT_EQ(text, "getty@tty1.service");
    ASSERT_EQ(table->ReadServiceUnit(500, text), ProcReadStatus::Ok);
    EXPECT_EQ(text, "");

    EXPECT_EQ(table->CountOpenFds(100), 3u);
    EXPECT_EQ(table->CountOpenFds(2), 0u);
    EXPECT_FALSE(table->CountOpenFds(999).has_value());

    PidIo io;
    ASSERT_EQ(table->ReadIo(100, io), ProcReadStatus::Ok);
    EXPECT_EQ(io.readBytes, 4526080u);
    EXPECT_EQ(io.writeBytes, 20971520u);
    // A process without an io file (a kernel without task I/O accounting) is there all the same.
    EXPECT_EQ(table->ReadIo(300, io), ProcReadStatus::Error);
    EXPECT_EQ(table->ReadIo(999, io), ProcReadStatus::Gone);
}

TEST(ProcfsProcessTable, MissingRootFailsCleanly) {
    auto table = CreateProcfsProcessTable("/nonexistent/korvalis");
    std::vector<std::uint32_t> pids{1, 2};
    std::string error;
    EXPECT_FALSE(table->ListPids(pids, &error));
    EXPECT_TRUE(pids.empty());
    EXPECT_FALSE(error.empty());
    PidStat st;
    EXPECT_NE(table->ReadStat(1, st), ProcReadStatus::Ok);
}

TEST(ProcfsProcessTable, ReadsThisProcess) {
    auto table = CreateProcfsProcessTable();
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> pids;
    ASSERT_TRUE(table->ListPids(pids));
    EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
    PidStat st;
    ASSERT_EQ(table->ReadStat(self, st), ProcReadStatus::Ok);
    EXPECT_EQ(st.pid, self);
    EXPECT_GT(st.startTime, 0u);
    PidStatus status;
    ASSERT_EQ(table->ReadStatus(self, status), ProcReadStatus::Ok);
    EXPECT_GT(status.vmRssKb.value_or(0), 0u);
    std::string exe;
    ASSERT_EQ(table->ReadExePath(self, exe), ProcReadStatus::Ok);
    EXPECT_NE(exe.find("korvalis_platform_tests"), std::string::npos);
    EXPECT_GE(table->ProcessorCount(), 1u);
    EXPECT_GT(table->TicksPerSecond(), 0u);
    EXPECT_GE(table->CountOpenFds(self).value_or(0), 3u);
}

// stat, status and statm are read again and again through the same table: every read shows the
// process as it is now, and a process reaped meanwhile reads Gone, never its last figures.
TEST(ProcfsProcessTable, RepeatedReadsAreCurrent) {
    auto table = CreateProcfsProcessTable();
    const auto self = static_cast<std::uint32_t>(::getpid());
    PidStat before;
    ASSERT_EQ(table->ReadStat(self, before), ProcReadStatus::Ok);
    PidStatus statusBefore;
    ASSERT_EQ(table->ReadStatus(self, statusBefore), ProcReadStatus::Ok);
    PidStatus statmBefore;
    ASSERT_EQ(table->ReadStatm(self, statmBefore), ProcReadStatus::Ok);
    {
        std::promise<void> release;
        std::thread extra([f = release.get_future()]() mutable { f.wait(); });
        constexpr std::size_t kBytes = 64u << 20;
        std::unique_ptr<char[]> touched(new char[kBytes]);
        std::memset(touched.get(), 1, kBytes);
        PidStat after;
        ASSERT_EQ(table->ReadStat(self, after), ProcReadStatus::Ok);
        EXPECT_EQ(after.numThreads, before.numThreads + 1);
        PidStatus statusAfter;
        ASSERT_EQ(table->ReadStatus(self, statusAfter), ProcReadStatus::Ok);
        EXPECT_GE(statusAfter.vmRssKb.value_or(0), statusBefore.vmRssKb.value_or(0) + (32u << 10));
        // statm, kept open the same way, sees the same growth from the same counters.
        PidStatus statmAfter;
        ASSERT_EQ(table->ReadStatm(self, statmAfter), ProcReadStatus::Ok);
        EXPECT_GE(statmAfter.rssAnonKb.value_or(0), statusBefore.rssAnonKb.value_or(0) + (32u << 10));
        EXPECT_NEAR(static_cast<double>(statmAfter.rssAnonKb.value_or(0)),
                    static_cast<double>(statusAfter.rssAnonKb.value_or(0)), 1024.0);
        release.set_value();
        extra.join();
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    const auto childPid = static_cast<std::uint32_t>(child);
    PidStat st;
    PidStatus status;
    EXPECT_EQ(table->ReadStat(childPid, st), ProcReadStatus::Ok);
    EXPECT_EQ(table->ReadStatus(childPid, status), ProcReadStatus::Ok);
    EXPECT_EQ(table->ReadStatm(childPid, status), ProcReadStatus::Ok);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(table->ReadStat(childPid, st), ProcReadStatus::Gone);
    EXPECT_EQ(table->ReadStatus(childPid, status), ProcReadStatus::Gone);
    EXPECT_EQ(table->ReadStatm(childPid, status), ProcReadStatus::Gone);
    std::vector<std::uint32_t> pids;
    ASSERT_TRUE(table->ListPids(pids));
    EXPECT_EQ(std::find(pids.begin(), pids.end(), childPid), pids.end());
}

// The first thread's run time vouches for the same process only when read through the descriptor
// kept from an earlier read: it stays while the process sleeps, grows once it runs, and a reaped
// process reads Gone. Fixture trees keep no descriptors and offer none.
TEST(ProcfsProcessTable, RunTimeThroughAKeptDescriptor) {
    std::uint64_t ns = 0;
    bool same = true;
    EXPECT_EQ(CreateProcfsProcessTable("/nonexistent/korvalis")->ReadMainThreadRunTime(1, ns, same),
              ProcReadStatus::Error);
    EXPECT_FALSE(same);

    auto table = CreateProcfsProcessTable();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        while (::read(go[0], &c, 1) < 0) {
        }
        timespec t0{};
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        do {  // 30 ms of CPU time
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        } while ((t.tv_sec - t0.tv_sec) * 1'000'000'000L + (t.tv_nsec - t0.tv_nsec) < 30'000'000);
        for (;;) ::pause();
    }
    ::close(go[0]);
    const auto pid = static_cast<std::uint32_t>(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    PidStat st;
    while (std::chrono::steady_clock::now() < deadline &&
           !(table->ReadStat(pid, st) == ProcReadStatus::Ok && st.state == 'S')) {
        std::this_thread::yield();
    }
    ASSERT_EQ(st.state, 'S');  // waiting on the pipe
    std::uint64_t first = 0;
    ASSERT_EQ(table->ReadMainThreadRunTime(pid, first, same), ProcReadStatus::Ok);
    EXPECT_FALSE(same);  // opened now
    ASSERT_EQ(table->ReadMainThreadRunTime(pid, ns, same), ProcReadStatus::Ok);
    EXPECT_TRUE(same);
    EXPECT_EQ(ns, first);

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    while (std::chrono::steady_clock::now() < deadline && ns < first + 25'000'000) {
        ASSERT_EQ(table->ReadMainThreadRunTime(pid, ns, same), ProcReadStatus::Ok);
        EXPECT_TRUE(same);
        std::this_thread::yield();
    }
    EXPECT_GE(ns, first + 25'000'000);

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ::close(go[1]);
    EXPECT_EQ(table->ReadMainThreadRunTime(pid, ns, same), ProcReadStatus::Gone);
    EXPECT_FALSE(same);
}

// A listing holds while the kernel's fork count (/proc/stat "processes") and task count
// (/proc/loadavg) are both as they were just before it; either moving, or either unreadable,
// has the caller list again.
TEST(ProcfsProcessTable, ListingHoldsOnlyWhileNoTaskCameOrWent) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("kptlist_" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* pid : {"1", "7", "300"}) fs::create_directories(root / "proc" / pid);
    auto write = [&root](const char* file, const std::string& text) {
        std::FILE* f = std::fopen((root / "proc" / file).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    auto stat = [](int forks) {
        return "cpu  1 2 3 4 5 6 7 0 0 0\nctxt 99\nbtime 1700000000\nprocesses " + std::to_string(forks) +
               "\nprocs_running 1\n";
    };
    auto loadavg = [](int tasks) { return "0.20 0.18 0.12 1/" + std::to_string(tasks) + " 11206\n"; };
    write("stat", stat(500));
    write("loadavg", loadavg(80));
    auto table = CreateProcfsProcessTable(root);
    EXPECT_FALSE(table->PidsUnchanged());  // nothing listed yet
    std::vector<std::uint32_t> pids;
    ASSERT_TRUE(table->ListPids(pids));
    EXPECT_EQ(pids.size(), 3u);
    EXPECT_TRUE(table->PidsUnchanged());

    struct Case {
        const char* what;
        std::string stat, loadavg;
        bool unchanged;
    } cases[] = {
        {"a task created", stat(501), loadavg(80), false},
        {"one created and one reaped", stat(501), loadavg(80), false},
        {"a task reaped", stat(500), loadavg(79), false},
        {"no fork count", "cpu  1 2 3 4 5 6 7 0 0 0\n", loadavg(80), false},
        {"no task count", stat(500), "0.20 0.18 0.12\n", false},
        {"as listed", stat(500), loadavg(80), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("stat", c.stat);
        write("loadavg", c.loadavg);
        EXPECT_EQ(table->PidsUnchanged(), c.unchanged);
    }

    // Listed again after a change, the new counts are the mark.
    fs::create_directories(root / "proc" / "301");
    write("stat", stat(501));
    write("loadavg", loadavg(81));
    ASSERT_TRUE(table->ListPids(pids));
    EXPECT_EQ(pids.size(), 4u);
    EXPECT_TRUE(table->PidsUnchanged());
    // A listing made without readable counts never holds.
    fs::remove(root / "proc" / "loadavg");
    ASSERT_TRUE(table->ListPids(pids));
    write("loadavg", loadavg(81));
    EXPECT_FALSE(table->PidsUnchanged());
    fs::remove_all(root);

    // Live: a fork and a reap each show.
    auto live = CreateProcfsProcessTable();
    ASSERT_TRUE(live->ListPids(pids));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    EXPECT_FALSE(live->PidsUnchanged());
    ASSERT_TRUE(live->ListPids(pids));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(live->PidsUnchanged());
}

// A process that replaces its program: the descriptors the table keeps for it go on reading it,
// and its name, stack start and exe link all show the new program.
TEST(ProcfsProcessTable, AnExecShowsInTheNameStackStartAndExeLink) {
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Straight to exec: nothing of this multi-threaded process runs in the child.
        ::dup2(go[0], STDIN_FILENO);
        ::execl("/bin/sh", "sh", "-c", "read line; exec sleep 60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    const auto pid = static_cast<std::uint32_t>(child);
    auto table = CreateProcfsProcessTable();
    PidStat st;
    // Waits (up to a deadline) until the child's stat names `comm` and shows a stack start: the
    // kernel renames the process during the exec a moment before it lays the new stack out.
    auto waitFor = [&](const std::string& comm) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (table->ReadStat(pid, st) == ProcReadStatus::Ok && st.comm == comm && st.startStack != 0)
                return true;
            std::this_thread::yield();
        }
        return false;
    };
    ASSERT_TRUE(waitFor("sh"));
    const PidStat shell = st;
    std::string shellExe;
    ASSERT_EQ(table->ReadExePath(pid, shellExe), ProcReadStatus::Ok);

    ASSERT_EQ(::write(go[1], "\n", 1), 1);
    ASSERT_TRUE(waitFor("sleep"));
    EXPECT_EQ(st.startTime, shell.startTime);  // the same process
    EXPECT_NE(st.startStack, shell.startStack);
    std::string exe;
    ASSERT_EQ(table->ReadExePath(pid, exe), ProcReadStatus::Ok);
    EXPECT_NE(exe, shellExe);
    EXPECT_EQ(std::filesystem::path(exe).filename(), "sleep");

    ::close(go[1]);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// A folder whose files live on a block device (tmpfs keeps no storage counters), or empty.
std::filesystem::path BlockBackedFolder() {
    constexpr long kTmpfsMagic = 0x01021994;
    constexpr long kRamfsMagic = 0x858458f6;
    std::error_code ec;
    for (const std::filesystem::path& dir :
         {std::filesystem::temp_directory_path(ec), std::filesystem::current_path(ec)}) {
        struct statfs fs {};
        if (dir.empty() || ::statfs(dir.c_str(), &fs) != 0) continue;
        if (static_cast<long>(fs.f_type) != kTmpfsMagic && static_cast<long>(fs.f_type) != kRamfsMagic)
            return dir;
    }
    return {};
}

// The io counters of a live process through the kept descriptor: written bytes count once, a
// read the page cache serves counts nothing, the same read from storage counts; another user's
// process is Denied and a reaped one Gone.
TEST(ProcfsProcessTable, IoCountsOnlyWhatReachesStorage) {
    auto table = CreateProcfsProcessTable();
    const auto self = static_cast<std::uint32_t>(::getpid());
    PidIo before;
    const ProcReadStatus first = table->ReadIo(self, before);
    if (first == ProcReadStatus::Error) GTEST_SKIP() << "this kernel keeps no task I/O accounting";
    ASSERT_EQ(first, ProcReadStatus::Ok);
    const std::filesystem::path dir = BlockBackedFolder();
    if (dir.empty()) GTEST_SKIP() << "no block-backed folder to write in";
    const std::filesystem::path file = dir / ("kptio_" + std::to_string(self));
    constexpr std::size_t kBytes = 4u << 20;
    const std::string chunk(64u << 10, 'k');
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (std::size_t done = 0; done < kBytes; done += chunk.size()) {
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ASSERT_EQ(::fsync(fd), 0);
    PidIo written;
    ASSERT_EQ(table->ReadIo(self, written), ProcReadStatus::Ok);
    EXPECT_GE(written.writeBytes - before.writeBytes, kBytes);

    auto readAll = [&] {
        std::string buf(chunk.size(), '\0');
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        return total;
    };
    ASSERT_EQ(readAll(), kBytes);  // from the page cache the write filled
    PidIo cached;
    ASSERT_EQ(table->ReadIo(self, cached), ProcReadStatus::Ok);
    EXPECT_LT(cached.readBytes - written.readBytes, kBytes / 4);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(readAll(), kBytes);  // from the device
    PidIo fetched;
    ASSERT_EQ(table->ReadIo(self, fetched), ProcReadStatus::Ok);
    EXPECT_GE(fetched.readBytes - cached.readBytes, kBytes);
    ::close(fd);
    std::filesystem::remove(file);

    // Another user's process: as root, a child that dropped to "nobody" reads this one's file;
    // as another user, a process of someone else.
    std::optional<std::uint32_t> foreign;
    if (::geteuid() == 0) {
        foreign = self;
    } else {
        std::vector<std::uint32_t> pids;
        ASSERT_TRUE(table->ListPids(pids));
        for (std::uint32_t pid : pids) {
            PidStatus status;
            if (table->ReadStatus(pid, status) == ProcReadStatus::Ok && status.realUid &&
                *status.realUid != ::geteuid()) {
                foreign = pid;
                break;
            }
        }
    }
    if (foreign) {
        const std::filesystem::path tree = dir / ("kptio_tree_" + std::to_string(self));
        std::filesystem::create_directories(tree);
        EXPECT_TRUE(fake::AsUnprivilegedUser(tree, [pid = *foreign]() -> ::testing::AssertionResult {
            PidIo io;
            const ProcReadStatus st = CreateProcfsProcessTable()->ReadIo(pid, io);
            if (st == ProcReadStatus::Denied) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "read status " << static_cast<int>(st);
        }));
        std::filesystem::remove_all(tree);
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    const auto childPid = static_cast<std::uint32_t>(child);
    // A read not worth keeping leaves no descriptor behind; one worth keeping does.
    const auto open = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto openBefore = open();
    PidIo io;
    EXPECT_EQ(table->ReadIo(childPid, io, /*keepOpen=*/false), ProcReadStatus::Ok);
    EXPECT_EQ(open(), openBefore);
    EXPECT_EQ(table->ReadIo(childPid, io), ProcReadStatus::Ok);
    EXPECT_EQ(open(), openBefore + 1);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(table->ReadIo(childPid, io), ProcReadStatus::Gone);
}

}  // namespace
}  // namespace korvalis::platform
