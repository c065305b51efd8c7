/*
 * Tests the local pipe server and client over a Unix domain socket placed in a fresh temporary
 * directory for each test. One test exchanges a request and a reply whose terminator arrives split
 * across several sends. Another checks that a timeout, oversized input and a vanished peer each
 * give their own status. A third checks how Listen treats a path that already holds a stale
 * socket, a live one, a regular file or a name too long.
 */
#include "platform/local_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using namespace korvalis::platform;
namespace fs = std::filesystem;

namespace {

class LocalPipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep the directories of parallel runs and of different
        // tests apart, and remove_all first clears anything an earlier crashed run left behind.
        dir_ = fs::temp_directory_path() / ("kpipe_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "sock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An absolute steady-clock time point, the form that ReadUntil and Send take, two seconds from
    // now unless a span is given.
    static auto Deadline(std::chrono::milliseconds ms = 2000ms) {
        return std::chrono::steady_clock::now() + ms;
    }

    fs::path dir_;
    fs::path path_;
};

}  // namespace

TEST_F(LocalPipeTest, ExchangeWithTerminatorSplitAcrossWrites) {
    std::string error;
    auto server = LocalPipeServer::Listen(path_, 0600, &error);
    ASSERT_NE(server, nullptr) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The server side runs on its own thread because the client's connect and ReadUntil block this
    // one; a failed ASSERT in the lambda only returns from the lambda.
    std::thread peer([&] {
        auto conn = server->Accept(2000ms);
        ASSERT_NE(conn, nullptr);
        std::string request;
        ASSERT_EQ(conn->ReadUntil("\n", 64, Deadline(), request), PipeStatus::Ok);
        EXPECT_EQ(request, "PING");
        // The reply goes out in three sends, with a yield between them, so the terminator "\x04\n"
        // straddles two writes and more text follows it in the last.
        conn->Send("PO", Deadline());
        std::this_thread::yield();
        conn->Send("NG\x04", Deadline());
        conn->Send("\nEXTRA", Deadline());
    });
    auto client = ConnectLocalPipe(path_, &error);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(client->PeerPid(), ::getpid());
    ASSERT_EQ(client->Send("PING\n", Deadline()), PipeStatus::Ok);
    std::string reply, trailing;
    // The reply excludes the terminator, and trailing receives any bytes that were read past it.
    EXPECT_EQ(client->ReadUntil("\x04\n", 1024, Deadline(), reply, &trailing), PipeStatus::Ok);
    EXPECT_EQ(reply, "PONG");
    peer.join();
    // Whatever followed the terminator is handed back, not silently merged into the reply.
    std::string rest;
    // Whatever part of EXTRA had not yet arrived when ReadUntil returned is collected here.
    client->ReadAvailable(rest, 64);
    EXPECT_EQ(trailing + rest, "EXTRA");
}

TEST_F(LocalPipeTest, ReadFailuresAreDistinguished) {
    auto server = LocalPipeServer::Listen(path_);
    ASSERT_NE(server, nullptr);
    auto client = ConnectLocalPipe(path_);
    ASSERT_NE(client, nullptr);
    auto conn = server->Accept(2000ms);
    ASSERT_NE(conn, nullptr);

    std::string out, error;
    auto start = std::chrono::steady_clock::now();
    // Nothing has been sent, so the 100 ms deadline must end the read with Timeout; the 2 s bound
    // checks that the call returns instead of blocking.
    EXPECT_EQ(client->ReadUntil("\n", 64, Deadline(100ms), out, nullptr, &error), PipeStatus::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    conn->Send(std::string(100, 'x'), Deadline());
    // 100 bytes without a newline exceed the 64-byte limit.
    EXPECT_EQ(client->ReadUntil("\n", 64, Deadline(), out), PipeStatus::TooLarge);

    conn->Send("partial", Deadline());
    conn.reset();  // peer goes away mid-reply
    // Resetting conn closes the server end, so the unterminated "partial" ends in Closed rather
    // than Ok, and a later Send reports Closed as well.
    EXPECT_EQ(client->ReadUntil("\n", 1 << 20, Deadline(), out), PipeStatus::Closed);
    EXPECT_EQ(client->Send("x", Deadline()), PipeStatus::Closed);
}

TEST_F(LocalPipeTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot) {
    {
        // A socket file left behind by a server that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        // Binding without listening leaves a socket file on which nobody accepts, and closing fd
        // does not remove it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    std::string error;
    auto server = LocalPipeServer::Listen(path_, 0600, &error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(LocalPipeServer::Listen(path_, 0600, &error), nullptr);
    EXPECT_NE(error.find("already served"), std::string::npos) << error;
    server.reset();
    EXPECT_FALSE(fs::exists(path_));  // removed on close

    std::ofstream(dir_ / "plain") << "data";
    EXPECT_EQ(LocalPipeServer::Listen(dir_ / "plain", 0600, &error), nullptr);
    EXPECT_TRUE(fs::exists(dir_ / "plain"));

    // The directory plus 200 characters exceeds the capacity of sun_path.
    EXPECT_EQ(LocalPipeServer::Listen(dir_ / std::string(200, 'a'), 0600, &error), nullptr);
    EXPECT_NE(error.find("too long"), std::string::npos);
    EXPECT_EQ(ConnectLocalPipe(dir_ / "nobody"), nullptr);
}
