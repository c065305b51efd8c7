/*
 * Tests the sidecar client in three groups: reply parsing through ParseBatchReply and the two JSON
 * readers, the request/reply exchange against a ScriptedServer on a temporary socket in this
 * process, and process lifetime with the built sidecar or with shell scripts placed in the search
 * folders. Each test works in its own folder from TempDir, with a TestConfig whose short connect
 * delays make failed starts end quickly. Setting expected_peer_pid to this process lets the client
 * accept the in-process server. Many assertions match exact phrases the client logs, gathered by a
 * LogCapture created before the code under test runs.
 */
#include "LHMService/integration/lhm_service_loader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "Core/shared-utils/log_capture_for_tests.h"
#include "Core/shared-utils/logger.h"
#include "LHMService/sidecar/sidecar_server.h"
#include "platform/local_pipe.h"

using namespace std::chrono_literals;
using namespace korvalis::hardware;
namespace fs = std::filesystem;
using korvalis::platform::LocalPipeConnection;
using korvalis::platform::LocalPipeServer;

namespace {

// Passes the "klog_" prefix to the shared test helper; the object collects log text only while it
// lives, so each test creates it first.
struct LogCapture : Korvalis::test_support::LogCapture {
    LogCapture() : Korvalis::test_support::LogCapture("klog_") {}
};

// The folder name joins this process id, the tag and the running test's name, so parallel test
// processes and tests within one process do not share a socket path.
fs::path TempDir(const std::string& tag) {
    fs::path d =
        fs::temp_directory_path() / ("klhm_" + std::to_string(::getpid()) + "_" + tag + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first means a socket or script left by an earlier run with the same name cannot
    // change the outcome.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A complete reply with all six sections in protocol order: one CPU sensor, one memory sensor, one
// motherboard fan and empty lists elsewhere. Exchange tests append the "\x04\n" terminator
// themselves; a prefix of this text without it is an unfinished reply (see KilledMidReply).
const std::string kGoodReply =
    "CPU:{\"Sensors\":[{\"Type\":\"Temperature\",\"Name\":\"CPU "
    "Package\",\"Value\":45.5,\"Hardware\":\"CPU\","
    "\"Identifier\":\"/a\"}]}\n"
    "GPU:{\"Sensors\":[]}\nMEMORY:{\"Sensors\":[{\"Type\":\"Load\",\"Name\":\"Memory\",\"Value\":25}]}\n"
    "STORAGE:{\"Sensors\":[]}\nMOTHERBOARD:{\"Sensors\":[{\"Type\":\"Fan\",\"Name\":\"Fan "
    "#1\",\"Value\":812}]}\n"
    "BATTERY:{\"Sensors\":[]}\n";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reply parsing

struct ParseCase {
    // Used as the test name suffix by the generator below, so it must hold only letters, digits
    // and underscores, as gtest requires.
    const char* name;
    std::string reply;
    std::array<std::size_t, 6> sizes;  // CPU, GPU, memory, storage, motherboard, battery
    const char* log;                   // text the sensors log must hold, or nullptr for none of the errors
};

// Parameterised by ParseCase; each instance runs ListsAndLog on one reply.
class ParseBatchReplyTest : public ::testing::TestWithParam<ParseCase> {};

// The six sizes are compared as one array so a mismatch prints all of them at once.
TEST_P(ParseBatchReplyTest, ListsAndLog) {
    LogCapture log;
    const ParseCase& c = GetParam();
    AllSensorData d = ParseBatchReply(c.reply);
    std::array<std::size_t, 6> sizes = {d.cpu.size(),     d.gpu.size(),         d.memory.size(),
                                        d.storage.size(), d.motherboard.size(), d.battery.size()};
    EXPECT_EQ(sizes, c.sizes);
    if (c.log != nullptr) {
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    } else {
        // Both parse error texts asserted elsewhere, "Failed to parse sensor JSON: " and "Error
        // parsing sensor JSON: ", contain this phrase, so one check rules out both.
        EXPECT_FALSE(log.Contains("sensor JSON")) << log.Text();
    }
}

// One valid payload with one sensor; each section built from it adds exactly one entry, so the
// expected sizes count sections that survived.
const std::string kOne = "{\"Sensors\":[{\"Type\":\"T\",\"Name\":\"N\",\"Value\":1}]}";

// What the cases pin down: with no GPU tag the CPU list is empty too; with no BATTERY tag the
// MOTHERBOARD payload runs to the end and its trailing "\r\n" still parses; a zero byte ends the
// reply, leaving only CPU; "garbage" is not logged while "garbage-garbage" is; payloads followed
// by "\r" before the next tag log a parse failure and stay empty; a string Value ends its payload
// after the sensors before it; very deep nesting is logged instead of escaping as an exception.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseBatchReplyTest,
    ::testing::Values(ParseCase{"InitializingOnly", "INITIALIZING", {0, 0, 0, 0, 0, 0}, nullptr},
                      ParseCase{"Empty", "", {0, 0, 0, 0, 0, 0}, nullptr},
                      ParseCase{"AllSections",
                                "CPU:" + kOne + "\nGPU:" + kOne + "\nMEMORY:" + kOne + "\nSTORAGE:" + kOne +
                                    "\nMOTHERBOARD:" + kOne + "\nBATTERY:" + kOne + "\n",
                                {1, 1, 1, 1, 1, 1},
                                nullptr},
                      ParseCase{"CpuInitializing",
                                "CPU:INITIALIZING\nGPU:" + kOne + "\nMEMORY:" + kOne + "\nSTORAGE:" + kOne +
                                    "\nMOTHERBOARD:" + kOne + "\nBATTERY:" + kOne,
                                {0, 1, 1, 1, 1, 1},
                                nullptr},
                      ParseCase{"GpuTagMissing",
                                "CPU:" + kOne + "\nMEMORY:" + kOne + "\nSTORAGE:" + kOne +
                                    "\nMOTHERBOARD:" + kOne + "\nBATTERY:" + kOne,
                                {0, 0, 1, 1, 1, 1},
                                nullptr},
                      ParseCase{"BatteryMissingMotherboardRunsToEnd",
                                "CPU:" + kOne + "\nGPU:" + kOne + "\nMEMORY:" + kOne + "\nSTORAGE:" + kOne +
                                    "\nMOTHERBOARD:" + kOne + "\r\n",
                                {1, 1, 1, 1, 1, 0},
                                nullptr},
                      ParseCase{"ZeroByteEndsReply",
                                "CPU:" + kOne + "\nGPU:" + kOne + std::string(1, '\0') + "\nMEMORY:" + kOne,
                                {1, 0, 0, 0, 0, 0},
                                nullptr},
                      ParseCase{"EmptyObjectsAndNonArraySensors",
                                "CPU:{}\nGPU:{\"Sensors\":{}}\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\nBATTERY:",
                                {0, 0, 0, 0, 0, 0},
                                nullptr},
                      ParseCase{"ShortGarbageIsSilent", "CPU:garbage\nGPU:", {0, 0, 0, 0, 0, 0}, nullptr},
                      ParseCase{"LongGarbageIsLogged",
                                "CPU:garbage-garbage\nGPU:",
                                {0, 0, 0, 0, 0, 0},
                                "Failed to parse sensor JSON: "},
                      ParseCase{"TruncatedJson",
                                "CPU:{\"Sensors\":[{\"Type\":\"T\",\"Na\nGPU:" + kOne,
                                {0, 0, 0, 0, 0, 0},
                                "Failed to parse sensor JSON: "},
                      ParseCase{"InitializingWithCarriageReturnBeforeNextTag",
                                "CPU:INITIALIZING\r\nGPU:" + kOne + "\nMEMORY:" + kOne + "\nSTORAGE:" + kOne +
                                    "\nMOTHERBOARD:" + kOne + "\nBATTERY:INITIALIZING\r\n",
                                {0, 1, 1, 1, 1, 0},
                                "Failed to parse sensor JSON: "},
                      ParseCase{"WrongValueTypeKeepsEarlierSensorsOnly",
                                "CPU:{\"Sensors\":[{\"Name\":\"a\",\"Value\":1},{\"Name\":\"b\",\"Value\":"
                                "\"x\"},{\"Name\":\"c\"}]}"
                                "\nGPU:" +
                                    kOne + "\nMEMORY:",
                                {1, 1, 0, 0, 0, 0},
                                "Error parsing sensor JSON: "},
                      // Found by fuzzing: nesting past the JSON reader's depth limit throws.
                      ParseCase{"NestingPastTheReadersLimitIsLoggedNotThrown",
                                "MOTHERBOARD:" + kOne + "\nBATTERY:" + std::string(2000, '['),
                                {0, 0, 0, 0, 1, 0},
                                "Failed to parse sensor JSON: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Conversions of the general reader: a number Name becomes its text, true counts as 1, a missing
// or null Value and an unset Min stay 0, boolean false as Name becomes "false", and a null array
// element still yields a sensor, so four elements give four sensors.
TEST(ParseSensorDataJsonTest, MemberConversions) {
    std::vector<LHMSensorData> out;
    ParseSensorDataJson(
        "{\"Sensors\":[{\"Type\":\"Load\",\"Name\":5,\"Hardware\":\"H\",\"Identifier\":\"/i\"},"
        "{\"Value\":true},null,{\"Value\":null,\"Name\":false}]}",
        out);
    // ASSERT rather than EXPECT, so the index reads below never run past the end.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].Name, "5");
    EXPECT_EQ(out[0].Type, "Load");
    EXPECT_EQ(out[0].Value, 0.0);  // missing
    EXPECT_EQ(out[0].Min, 0.0);
    EXPECT_EQ(out[1].Value, 1.0);  // true
    EXPECT_EQ(out[2].Name, "");    // null element
    EXPECT_EQ(out[3].Value, 0.0);
    EXPECT_EQ(out[3].Name, "false");
}

// The direct reader must give exactly what the general JSON reader gives, whichever of the two
// ends up reading the payload.
TEST(ParseSensorDataJsonTest, DirectReaderAgreesWithTheGeneralReader) {
    // A realistic sensor object carrying all five members the client copies.
    const std::string one =
        R"({"Type":"Temperature","Name":"CPU Package","Value":41.5,"Hardware":"Intel Core","Identifier":"/hwmon/hwmon1/temp1_input"})";
    struct Case {
        // The expected result of ReadSensorListDirect for this payload.
        std::string payload;
        bool direct;  // read by the direct reader, not handed on
    };
    // The true cases cover compact and spaced layouts, every simple escape, escapes in the basic
    // plane, raw UTF-8, integers beyond 64 bits, duplicate members, unknown members and an empty
    // object. The false cases are handed to the general reader: surrogate pairs and an escaped
    // zero, extreme exponents, wrong types and nulls, nested objects, trailing commas or text,
    // comments, extra top-level members, a non-array Sensors, non-standard numbers, raw control
    // characters, bad escapes and cut input.
    const Case cases[] = {
        {R"({"Sensors":[]})", true},
        {"{\"Sensors\":[" + one + "]}", true},
        {"{\"Sensors\":[" + one + "," + one + "]}", true},
        {" \t\r\n{ \"Sensors\" : [ {\"Name\" : \"a\" , \"Value\" : 1 } ] } \n", true},
        {R"({"Sensors":[{"Name":"q\"b\\s\/n\nt\tb\bf\fr\r","Value":-0}]})", true},
        {R"({"Sensors":[{"Name":"\u00b0C \u20ac \u0041","Value":-0.0}]})", true},
        {"{\"Sensors\":[{\"Name\":\"\xc2\xb0"
         "C raw\",\"Value\":1e3}]}",
         true},
        {R"({"Sensors":[{"Name":"\ud83d\ude00","Value":1}]})", false},
        {R"({"Sensors":[{"Name":"nul\u0000in","Value":1}]})", false},
        {R"({"Sensors":[{"Value":0.1},{"Value":-12.5e-3},{"Value":1E+2},{"Value":18446744073709551616}]})",
         true},
        {R"({"Sensors":[{"Value":9007199254740993},{"Value":123456789012345678901234567890}]})", true},
        {R"({"Sensors":[{"Value":1e-320},{"Value":1e-400},{"Value":1e400}]})", false},
        {R"({"Sensors":[{"Name":"first","Name":"second","Value":1,"Value":2}]})", true},
        {R"({"Sensors":[{"Extra":"x","Other":7,"Type":"Load"}]})", true},
        {R"({"Sensors":[{}]})", true},
        {R"({"Sensors":[{"Name":5,"Value":"7"}]})", false},
        {R"({"Sensors":[{"Value":true},null,{"Value":null}]})", false},
        {R"({"Sensors":[{"Name":{"nested":1}}]})", false},
        {R"({"Sensors":[{"Name":"a",}]})", false},
        {R"({"Sensors":[{"Name":"a"}],})", false},
        {R"({"Sensors":[{"Name":"a"}]} trailing)", false},
        {R"(// comment
{"Sensors":[{"Name":"a"}]})",
         false},
        {R"({"Sensors":[{"Name":"a"}],"Other":1})", false},
        {R"({"Other":[],"Sensors":[{"Name":"a"}]})", false},
        {R"({"Sensors":{"Name":"a"}})", false},
        {R"({"Sensors":[{"Value":01}]})", false},
        {R"({"Sensors":[{"Value":.5},{"Value":1.},{"Value":+1}]})", false},
        {R"({"Sensors":[{"Name":"raw	tab","Value":1}]})", false},
        {R"({"Sensors":[{"Name":"bad \x escape"}]})", false},
        {R"({"Sensors":[{"Name":"cut)", false},
        {R"({"Sensors":[)", false},
        {"[1,2,3]", false},
        {"not json at all", false},
    };
    for (const Case& c : cases) {
        const std::string& payload = c.payload;
        SCOPED_TRACE(payload);
        // The probe starts with one element, so a refused payload can be shown to leave it
        // untouched.
        std::vector<LHMSensorData> probe(1);
        EXPECT_EQ(ReadSensorListDirect(payload, probe), c.direct);
        if (!c.direct) {
            EXPECT_EQ(probe.size(), 1u);  // a refused payload leaves nothing behind
        }
        std::vector<LHMSensorData> direct(1), general(1);  // appended to, never replaced
        // The marked first element shows that both calls append after it instead of overwriting
        // it.
        direct[0].Name = general[0].Name = "kept";
        // ParseSensorDataJson may end in either reader; ParseSensorDataJsonGeneric serves as the
        // reference it must match.
        ParseSensorDataJson(payload, direct);
        ParseSensorDataJsonGeneric(payload, general);
        // ASSERT so the loop below stays within both vectors.
        ASSERT_EQ(direct.size(), general.size());
        for (std::size_t i = 0; i < direct.size(); ++i) {
            EXPECT_EQ(direct[i].Name, general[i].Name);
            EXPECT_EQ(direct[i].Type, general[i].Type);
            EXPECT_EQ(direct[i].Hardware, general[i].Hardware);
            EXPECT_EQ(direct[i].Identifier, general[i].Identifier);
            // Bytes are compared instead of using ==, because -0.0 == 0.0 holds and would hide a
            // lost sign in the -0 and -0.0 cases.
            EXPECT_EQ(std::memcmp(&direct[i].Value, &general[i].Value, sizeof(double)), 0)
                << direct[i].Value << " against " << general[i].Value;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The exchange, against a scripted server on a temporary socket

namespace {

// Accepts connections and runs `script` on each, on its own thread.
class ScriptedServer {
  public:
    using Script = std::function<void(LocalPipeConnection&, int index)>;

    // Listening happens before the thread starts, so a client may connect as soon as the
    // constructor returns. The 20 ms Accept limit lets the loop see stop_ within about that time.
    // All scripts run on this one thread, so a connection is served only after the previous script
    // returns, and index counts connections from 0 in accept order.
    ScriptedServer(const fs::path& path, Script script) : script_(std::move(script)) {
        server_ = LocalPipeServer::Listen(path);
        thread_ = std::thread([this] {
            int index = 0;
            while (!stop_) {
                auto conn = server_->Accept(20ms);
                // No connection in time just loops back to check stop_.
                if (!conn) continue;
                script_(*conn, index++);
            }
        });
    }
    // The join waits for a script still blocked in a read, up to that read's own deadline of 2 or
    // 3 s in these tests.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }

    // Callers compare the result with "BATCH:ALL", so the line holds the request without its "\n";
    // a failed read is not reported here and simply fails that comparison.
    static std::string ReadRequest(LocalPipeConnection& c) {
        std::string line;
        c.ReadUntil("\n", 256, std::chrono::steady_clock::now() + 2s, line);
        return line;
    }
    // The 5 s deadline leaves time for the large reply of the TenMegabytes case; the outcome of
    // the send is not checked.
    static void Reply(LocalPipeConnection& c, const std::string& bytes) {
        c.Send(bytes, std::chrono::steady_clock::now() + 5s);
    }

  private:
    Script script_;
    std::unique_ptr<LocalPipeServer> server_;
    // Atomic because the destructor writes it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Socket and search folders point into dir, with the LHM subfolder searched before dir itself.
// Connect retries shrink to 10 attempts 20 ms apart after a 20 ms first delay, so a sidecar that
// never listens is given up on after roughly 220 ms, and exit_check_every = 1 looks at the child
// after every attempt.
LHMServiceConfig TestConfig(const fs::path& dir) {
    LHMServiceConfig c = LHMServiceConfig::Defaults();
    c.socket_path = dir / "sock";
    c.search_dirs = {dir / "LHM", dir};
    c.expected_peer_pid = ::getpid();
    // NoAnswer therefore waits the whole production deadline before the client gives up.
    c.exchange_timeout = korvalis::hardware::lhm_protocol::kExchangeTimeout;  // the real deadline
    c.first_connect_delay = 20ms;
    c.connect_attempts = 10;
    c.connect_interval = 20ms;
    c.exit_check_every = 1;
    c.terminate_wait = 1000ms;
    c.leftover_wait = 20ms;
    c.leftover_probe_interval = 20ms;
    return c;
}

// Waits until the server has served once, then one more exchange of the client shows the state.
struct ExchangeCase {
    const char* name;
    std::string reply;     // bytes the server sends back for "BATCH:ALL\n"
    bool close_after;      // the server closes the connection after sending
    bool connected_after;  // the client's state after the exchange
    // Expected size both of the list returned by the exchange and of the cached copy from
    // GetCpuSensors.
    std::size_t cpu_count;
    // Text the log must hold after the exchange, or nullptr for no log check.
    const char* log;
};

// Parameterised by ExchangeCase; each instance runs ReplyHandling against its own server.
class SidecarExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

}  // namespace

// The server answers only a "BATCH:ALL" line. Unless close_after is set, it then waits for another
// line, so the client meets the reply's own effect rather than a closed connection.
TEST_P(SidecarExchangeTest, ReplyHandling) {
    LogCapture log;
    const ExchangeCase& c = GetParam();
    fs::path dir = TempDir("x");
    ScriptedServer server(dir / "sock", [&](LocalPipeConnection& conn, int) {
        if (ScriptedServer::ReadRequest(conn) != "BATCH:ALL") return;
        if (!c.reply.empty()) ScriptedServer::Reply(conn, c.reply);
        if (!c.close_after) {
            std::string more;  // keep the connection open until the client is done
            conn.ReadUntil("\n", 256, std::chrono::steady_clock::now() + 3s, more);
        }
    });
    LHMServiceWrapper wrapper(TestConfig(dir));
    EXPECT_TRUE(wrapper.GetAllSensors().cpu.empty());  // not connected yet: no I/O
    // Passes the peer check because expected_peer_pid is this process, which runs the server.
    ASSERT_TRUE(wrapper.ConnectPipe());
    AllSensorData d = wrapper.GetAllSensors();
    EXPECT_EQ(d.cpu.size(), c.cpu_count);
    EXPECT_EQ(wrapper.IsConnected(), c.connected_after);
    if (c.log) {
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // In the failing cases the cache is still the empty one from construction, since no exchange
    // read a reply.
    EXPECT_EQ(wrapper.GetCpuSensors().size(), c.cpu_count);
    fs::remove_all(dir);
}

// A complete reply keeps the connection even with broken JSON, a missing section or a wrong value
// type, logging only the parse error. Garbage closed without a terminator, a 10 MiB reply (10u <<
// 20 = 10485760 bytes) without a terminator, no answer, a reply cut by a close, and bytes after
// the terminator each drop the connection with the quoted log text.
INSTANTIATE_TEST_SUITE_P(
    Replies, SidecarExchangeTest,
    ::testing::Values(
        ExchangeCase{"Good", kGoodReply + "\x04\n", false, true, 1, nullptr},
        ExchangeCase{"GarbageWithoutTerminatorThenClose", "%%% not a reply %%%", true, false, 0,
                     "No usable sensor reply"},
        ExchangeCase{"TruncatedJsonButComplete", "CPU:{\"Sensors\":[{\"Na\nGPU:\x04\n", false, true, 0,
                     "Failed to parse sensor JSON: "},
        ExchangeCase{"MissingSection", "GPU:{\"Sensors\":[]}\nMEMORY:{}\x04\n", false, true, 0, nullptr},
        ExchangeCase{"WrongTypes",
                     "CPU:{\"Sensors\":[{\"Name\":\"a\",\"Value\":2},{\"Value\":\"x\"}]}\nGPU:{}\x04\n",
                     false, true, 1, "Error parsing sensor JSON: "},
        ExchangeCase{"TenMegabytes", std::string(10u << 20, 'x'), false, false, 0, "reply too large"},
        ExchangeCase{"NoAnswer", "", false, false, 0, "timed out"},
        ExchangeCase{"KilledMidReply", kGoodReply.substr(0, 40), true, false, 0, "connection closed"},
        ExchangeCase{"BytesAfterTerminator", kGoodReply + "\x04\nCPU:", false, false, 0, "unexpected bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server breaks the first connection right after accepting it, before any request. The
// exchange afterwards must reopen once, get the full reply over the second connection and stay
// connected.
TEST(SidecarClientTest, BrokenConnectionIsReopenedOnceWhenTheSidecarStillServes) {
    fs::path dir = TempDir("reopen");
    std::promise<void> first_closed;
    ScriptedServer server(dir / "sock", [&](LocalPipeConnection& conn, int index) {
        if (index == 0) {
            ::shutdown(conn.Fd(), SHUT_RDWR);
            // Set after the shutdown, so the exchange below starts only once the socket is already
            // broken.
            first_closed.set_value();
            return;
        }
        if (ScriptedServer::ReadRequest(conn) == "BATCH:ALL")
            ScriptedServer::Reply(conn, kGoodReply + "\x04\n");
        std::string more;
        conn.ReadUntil("\n", 256, std::chrono::steady_clock::now() + 2s, more);
    });
    LHMServiceWrapper wrapper(TestConfig(dir));
    ASSERT_TRUE(wrapper.ConnectPipe());
    first_closed.get_future().wait();
    AllSensorData d = wrapper.GetAllSensors();
    EXPECT_EQ(d.cpu.size(), 1u);
    EXPECT_TRUE(wrapper.IsConnected());
    fs::remove_all(dir);
}

// Unlike the test above, the request reaches the server before the drop. The client then reports
// the loss and stays disconnected, making no further requests, until Reconnect opens a second
// connection.
TEST(SidecarClientTest, LostConnectionStaysDownUntilReconnect) {
    LogCapture log;
    fs::path dir = TempDir("down");
    std::atomic<int> served{0};
    ScriptedServer server(dir / "sock", [&](LocalPipeConnection& conn, int index) {
        if (ScriptedServer::ReadRequest(conn) != "BATCH:ALL") return;
        ++served;
        // The first connection returns here without a reply, which closes the exchange.
        if (index == 0) return;  // first connection: dropped mid-exchange
        ScriptedServer::Reply(conn, kGoodReply + "\x04\n");
        std::string more;
        conn.ReadUntil("\n", 256, std::chrono::steady_clock::now() + 2s, more);
    });
    LHMServiceWrapper wrapper(TestConfig(dir));
    ASSERT_TRUE(wrapper.ConnectPipe());
    EXPECT_TRUE(wrapper.GetAllSensors().cpu.empty());
    EXPECT_FALSE(wrapper.IsConnected());
    EXPECT_TRUE(wrapper.GetAllSensors().cpu.empty());  // no I/O while disconnected
    // One received request proves neither the failed exchange nor the later call sent another.
    EXPECT_EQ(served.load(), 1);
    // No sidecar was launched, so Reconnect can only connect again to the socket that still
    // serves, accepted through expected_peer_pid.
    ASSERT_TRUE(wrapper.Reconnect());
    EXPECT_EQ(wrapper.GetAllSensors().cpu.size(), 1u);
    fs::remove_all(dir);
}

// The peer is this process, so an expected pid of getpid() + 100000 cannot match and the
// connection is refused with the quoted log text.
TEST(SidecarClientTest, SocketServedBySomeoneElseIsRefused) {
    LogCapture log;
    fs::path dir = TempDir("peer");
    // The script does nothing; the refusal comes from the client's peer check alone.
    ScriptedServer server(dir / "sock", [](LocalPipeConnection&, int) {});
    LHMServiceConfig config = TestConfig(dir);
    config.expected_peer_pid = ::getpid() + 100000;
    LHMServiceWrapper wrapper(config);
    EXPECT_FALSE(wrapper.ConnectPipe());
    EXPECT_FALSE(wrapper.IsConnected());
    EXPECT_TRUE(log.Contains("instead of the launched sidecar"));
    config.expected_peer_pid.reset();  // and nobody is accepted without a launched sidecar
    LHMServiceWrapper strict(config);
    EXPECT_FALSE(strict.ConnectPipe());
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Process lifetime with the real sidecar and with stand-in scripts

namespace {

// The ofstream temporary is flushed and closed at the end of its statement, so the file is
// complete before chmod sets its mode. The default 0755 leaves it writable by the owner only.
void WriteScript(const fs::path& path, const std::string& body, unsigned mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
}

// Runs the built sidecar from KORVALIS_BIN_DIR, told through extra_args which socket to serve and
// which fixture tree under sysfs to read; machine names that tree. Clearing expected_peer_pid
// leaves the launched child as the peer the client checks for.
LHMServiceConfig RealSidecarConfig(const fs::path& dir, const char* machine = "desktop") {
    LHMServiceConfig c = TestConfig(dir);
    c.expected_peer_pid.reset();
    c.search_dirs = {fs::path(KORVALIS_BIN_DIR)};
    c.extra_args = {"--socket", (dir / "sock").string(), "--root",
                    (fs::path(KORVALIS_FIXTURES_DIR) / "sysfs" / machine).string()};
    c.connect_attempts = 250;  // a generous budget for a loaded machine; success ends it early
    return c;
}

}  // namespace

// A full lifetime: Initialize launches and connects, the pid appears in the process-wide registry,
// and Shutdown must remove it from both the wrapper and the registry.
TEST(SidecarLifetimeTest, StartsServesAndStopsTheRealSidecar) {
    LogCapture log;
    fs::path dir = TempDir("real");
    LHMServiceWrapper wrapper(RealSidecarConfig(dir));
    ASSERT_TRUE(wrapper.Initialize()) << log.Text();
    auto pid = wrapper.SidecarPid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(LaunchedLHMPids().count(static_cast<std::uint32_t>(*pid)), 1u);
    AllSensorData d = wrapper.GetAllSensors();
    EXPECT_FALSE(d.cpu.empty());
    EXPECT_FALSE(d.motherboard.empty());
    // The last storage entry must carry the Hardware text from the desktop fixture, showing that
    // fixture data reached the client.
    EXPECT_EQ(d.storage.back().Hardware, "Samsung SSD 980 PRO 1TB");

    wrapper.Shutdown();
    EXPECT_FALSE(wrapper.IsConnected());
    EXPECT_FALSE(wrapper.SidecarPid().has_value());
    EXPECT_EQ(LaunchedLHMPids().count(static_cast<std::uint32_t>(*pid)), 0u);
    EXPECT_FALSE(fs::exists(dir / "sock"));  // the sidecar left on "SHUTDOWN\n" and removed it
    wrapper.Shutdown();                      // twice is harmless
    fs::remove_all(dir);
}

// A sidecar killed with SIGKILL must be noticed through failed exchanges and replaced by a new
// process at Reconnect. Up to three exchanges run, stopping as soon as one drops the connection.
TEST(SidecarLifetimeTest, KilledSidecarIsNoticedAndStartedAgain) {
    LogCapture log;
    fs::path dir = TempDir("kill");
    LHMServiceWrapper wrapper(RealSidecarConfig(dir));
    ASSERT_TRUE(wrapper.Initialize());
    pid_t first = *wrapper.SidecarPid();
    ::kill(first, SIGKILL);
    // The exchange fails (broken or refused connection) and says so.
    for (int i = 0; i < 3 && wrapper.IsConnected(); ++i) wrapper.GetAllSensors();
    EXPECT_FALSE(wrapper.IsConnected());
    ASSERT_TRUE(wrapper.Reconnect()) << log.Text();
    // A different pid proves a new sidecar was started instead of a reconnect to the old one.
    EXPECT_NE(*wrapper.SidecarPid(), first);
    EXPECT_FALSE(wrapper.GetAllSensors().cpu.empty());
    // Depending on how far the kill has got, the client sees a dead or a mute sidecar.
    EXPECT_TRUE(log.Contains("has ended") || log.Contains("does not accept connections")) << log.Text();
    fs::remove_all(dir);
}

// SIGSTOP keeps the process alive and accepting connections but makes it give no replies, so each
// exchange times out after 300 ms. The timeout count runs across reconnects: the first two
// Reconnects return to the same pid, and after the third timeout Reconnect kills and replaces it.
TEST(SidecarLifetimeTest, FrozenSidecarIsKilledAndStartedAgainLoggedOnce) {
    LogCapture log;
    fs::path dir = TempDir("frozen");
    LHMServiceConfig config = RealSidecarConfig(dir);
    config.exchange_timeout = 300ms;
    config.frozen_after_timeouts = 3;
    LHMServiceWrapper wrapper(config);
    ASSERT_TRUE(wrapper.Initialize()) << log.Text();
    ASSERT_FALSE(wrapper.GetAllSensors().cpu.empty());
    const pid_t frozen = *wrapper.SidecarPid();
    // ASSERT, because the rest of the test means nothing if the stop signal was not delivered.
    ASSERT_EQ(::kill(frozen, SIGSTOP), 0);

    // Cycles as the hardware monitor runs them: an exchange that times out, then a reconnect.
    // The first two reconnects find the process alive and connect again (it still accepts).
    for (int cycle = 1; cycle <= 2; ++cycle) {
        EXPECT_TRUE(wrapper.GetAllSensors().cpu.empty()) << cycle;
        EXPECT_FALSE(wrapper.IsConnected());
        ASSERT_TRUE(wrapper.Reconnect()) << cycle;
        EXPECT_EQ(*wrapper.SidecarPid(), frozen) << cycle;
    }
    // The third time-out in a row: the frozen process is killed and a new one serves.
    EXPECT_TRUE(wrapper.GetAllSensors().cpu.empty());
    ASSERT_TRUE(wrapper.Reconnect()) << log.Text();
    const pid_t fresh = *wrapper.SidecarPid();
    EXPECT_NE(fresh, frozen);
    EXPECT_FALSE(wrapper.GetAllSensors().cpu.empty());
    EXPECT_NE(::kill(frozen, 0), 0);  // gone and reaped, through its handle
    // One warning for the episode's time-outs and one for the restart, not one per cycle.
    EXPECT_EQ(log.Count("Sensor request timed out after 300 ms; closing the connection"), 1u) << log.Text();
    EXPECT_EQ(log.Count("gave no reply 3 times in a row; killing it and starting it again"), 1u)
        << log.Text();
    wrapper.Shutdown();
    fs::remove_all(dir);
}

// The LHM subfolder is searched first, so the script exiting with 7 is the one started and its
// code is logged; the sleeping script in dir is never tried.
TEST(SidecarLifetimeTest, SidecarThatExitsAtOnce) {
    LogCapture log;
    fs::path dir = TempDir("exit");
    // Both locations hold a program: the one in the LHM subfolder is started.
    WriteScript(dir / "LHM" / "KorvalisLHMService", "exit 7");
    WriteScript(dir / "KorvalisLHMService", "exec sleep 30");
    LHMServiceWrapper wrapper(TestConfig(dir));
    EXPECT_FALSE(wrapper.Initialize());
    EXPECT_TRUE(log.Contains("LHM service exited unexpectedly with code: 7")) << log.Text();
    EXPECT_TRUE(log.Contains("continuing without LHM (PDH-only mode)"));
    EXPECT_FALSE(wrapper.SidecarPid().has_value());
    fs::remove_all(dir);
}

// A program that runs but never creates the socket must be killed once the connect attempts run
// out. exec makes sleep take over the shell's pid, so killing the child ends the sleep as well.
TEST(SidecarLifetimeTest, SidecarThatNeverListensIsKilled) {
    LogCapture log;
    fs::path dir = TempDir("mute");
    WriteScript(dir / "KorvalisLHMService", "exec sleep 30");
    LHMServiceConfig config = TestConfig(dir);
    config.exit_check_every = 10;
    LHMServiceWrapper wrapper(config);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrapper.Initialize());
    // 10 s is far below the script's 30 s sleep, so waiting for the child to end by itself would
    // fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(log.Contains("Failed to establish pipe connection to KorvalisLHMService after fast retries"));
    EXPECT_FALSE(wrapper.SidecarPid().has_value());
    EXPECT_TRUE(LaunchedLHMPids().empty());
    fs::remove_all(dir);
}

// A missing file, a world-writable one and one without execute permission must each lead to the
// same not-found report, listing every searched path, plus the reason the two existing files were
// refused.
TEST(SidecarLifetimeTest, MissingOrUnsafeProgramIsNotStarted) {
    struct Case {
        const char* name;
        unsigned mode;  // 0: no file at all
        const char* reason;
    } cases[] = {{"missing", 0, nullptr},
                 {"world-writable", 0777, "writable by group or others"},
                 {"not-executable", 0644, "not executable"}};
    for (const auto& c : cases) {
        // Created inside the loop, so each case's log is checked on its own.
        LogCapture log;
        fs::path dir = TempDir(c.name);
        if (c.mode != 0) WriteScript(dir / "KorvalisLHMService", "exit 0", c.mode);
        LHMServiceWrapper wrapper(TestConfig(dir));
        EXPECT_FALSE(wrapper.Initialize()) << c.name;
        std::string text = log.Text();
        EXPECT_NE(text.find("LHM service executable not found"), std::string::npos) << c.name;
        // The LHM subfolder path is listed even though the scripts sit in dir, showing that every
        // searched location is reported.
        EXPECT_NE(text.find("  - " + (dir / "LHM" / "KorvalisLHMService").string()), std::string::npos);
        EXPECT_NE(text.find("[LHM Service Error] LibreHardwareMonitor service not found!"),
                  std::string::npos);
        EXPECT_NE(text.find("(recommended)"), std::string::npos);
        if (c.reason) {
            EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << "\n" << text;
        }
        fs::remove_all(dir);
    }
}

// An in-process SidecarServer already serves the socket before Initialize. The client must ask it
// to stop, so its Run returns, and then start and use its own sidecar.
TEST(SidecarLifetimeTest, LeftoverSidecarIsAskedToStopFirst) {
    LogCapture log;
    fs::path dir = TempDir("leftover");
    korvalis::sidecar::SidecarServer leftover(
        {dir / "sock", fs::path(KORVALIS_FIXTURES_DIR) / "sysfs/empty", 0});
    std::promise<int> ended;
    std::thread t([&] { ended.set_value(leftover.Run()); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls for up to 5 s until the leftover accepts, so the client meets a socket that already
    // serves.
    while (!korvalis::platform::ConnectLocalPipe(dir / "sock") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    LHMServiceWrapper wrapper(RealSidecarConfig(dir));
    ASSERT_TRUE(wrapper.Initialize()) << log.Text();
    auto f = ended.get_future();
    // Run returning within 5 s shows the leftover ended.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);  // the leftover got "SHUTDOWN\n"
    t.join();
    EXPECT_TRUE(log.Contains("still serves"));
    EXPECT_FALSE(wrapper.GetAllSensors().cpu.empty());  // the new sidecar answers
    fs::remove_all(dir);
}

// Initialize runs on another thread against a program that never listens, with 1000 attempts 200
// ms apart, about 200 s. Cancel must make it return false within 3 s.
TEST(SidecarLifetimeTest, CancelEndsAPendingStartQuickly) {
    fs::path dir = TempDir("cancel");
    WriteScript(dir / "KorvalisLHMService", "exec sleep 30");
    LHMServiceConfig config = TestConfig(dir);
    config.connect_attempts = 1000;
    config.connect_interval = 200ms;
    config.exit_check_every = 10;
    LHMServiceWrapper wrapper(config);
    std::promise<bool> result;
    std::thread t([&] { result.set_value(wrapper.Initialize()); });
    auto started = std::chrono::steady_clock::now();
    // The launch shows in the process-wide registry (the wrapper itself belongs to its thread).
    while (LaunchedLHMPids().empty() && std::chrono::steady_clock::now() - started < 5s) {
        // Busy wait until the child shows in the registry, so Cancel reaches the connect wait and
        // not the time before the launch.
        std::this_thread::yield();
    }
    wrapper.Cancel();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    t.join();
    fs::remove_all(dir);
}

// Calls the exit handler directly: it must end and reap the launched sidecar and empty the
// registry.
TEST(SidecarLifetimeTest, KillAtExitEndsLaunchedSidecars) {
    fs::path dir = TempDir("atexit");
    LHMServiceWrapper wrapper(RealSidecarConfig(dir, "empty"));
    ASSERT_TRUE(wrapper.Initialize());
    pid_t pid = *wrapper.SidecarPid();
    KillLaunchedLHMProcesses();
    EXPECT_TRUE(LaunchedLHMPids().empty());
    EXPECT_NE(::kill(pid, 0), 0);  // reaped through its handle: the pid is gone
    // The wrapper was not told; its next exchange fails on the ended sidecar and marks it
    // disconnected.
    wrapper.GetAllSensors();
    EXPECT_FALSE(wrapper.IsConnected());
    fs::remove_all(dir);
}
