// A real CPU excursion seen by the learning engine inside the running service: the service
// resumes a late learning state from its database (as it does after a restart), busy child
// processes load every CPU this test may use, and the engine's alarm reaches the decision-record,
// summary and alerts routes with its English and Greek explanation, takes the user's verdict and
// stays stored. Its idle twin feeds the engine directly (ResumedEngineTest in the engine's tests),
// so that other programs' load on a shared machine cannot decide its outcome.
#include <json/json.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/cpu_times.h"
#include "startup_test_support.h"

namespace startup_test {
namespace {

// The stored learning state the service resumes from: the last phase, with the sample count two
// short of a multiple of 20, so the engine's periodic analyses run on the 18th sample after the
// start (about 105 s at the collector's 5.85 s feed, just after the engine's 90 s start-up grace
// in which it raises nothing) and on the 38th. A saturation is sustained only once saturated
// readings span the decision's window, so the second analysis is the first that can raise.
constexpr std::int64_t kResumedSamples = 17502;
constexpr std::int64_t kSecondAnalysis = 17540;
// The excursion starts after the engine has taken this many ordinary samples.
constexpr std::int64_t kOrdinarySamples = 6;
// When the record must have arrived, from the second start; the load ends by itself after it.
constexpr auto kAlarmDeadline = 300s;
constexpr auto kLoadLifetime = 330s;

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
    return v;
}

Json::Value GetJson(int port, const std::string& target) {
    return ParseJson(korvalis::testing::HttpGet(port, target).body);
}

// The entry of `list` whose `key` member equals `value`; null when there is none.
Json::Value Find(const Json::Value& list, const char* key, const std::string& value) {
    if (!list.isArray()) return Json::Value();
    for (const Json::Value& e : list)
        if (e[key].asString() == value) return e;
    return Json::Value();
}

// The engine's CPU bottleneck record in a decision-records answer: an alarm, else an early
// warning. (A counted excursion of the CPU figure may be raised beside it under its own key.)
Json::Value FindCpuRecord(const Json::Value& records) {
    for (const char* list : {"alarms", "earlyWarnings"}) {
        if (!records[list].isArray()) continue;
        for (const Json::Value& e : records[list])
            if (e["componentType"].asString() == "CPU" && e["source"].asString() == "CHE_BottleneckAnalyzer")
                return e;
    }
    return Json::Value();
}

// Busy children, one per CPU the test may run on, each ending by itself after `lifetime` or
// when the test process dies; the owner kills and reaps them.
class CpuLoad {
  public:
    CpuLoad() = default;
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    ~CpuLoad() { Stop(); }

    static int AllowedCpus() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
        return std::max(CPU_COUNT(&set), 1);
    }

    void Start(std::chrono::seconds lifetime) {
        const int n = AllowedCpus();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::prctl(PR_SET_NAME, "korvalis-load");
                const auto end = std::chrono::steady_clock::now() + lifetime;
                volatile std::uint64_t spin = 0;
                while (std::chrono::steady_clock::now() < end)
                    for (int k = 0; k < 100000; ++k) spin = spin + 1;
                ::_exit(0);
            }
            if (pid > 0) children_.push_back(pid);
        }
    }

    void Stop() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        children_.clear();
    }

    std::size_t Count() const { return children_.size(); }

  private:
    std::vector<pid_t> children_;
};

// The machine's busy share in each second, as the engine's CPU figure sees it.
class BusySeconds {
  public:
    // Takes a reading when a second has passed since the last one.
    void Poll() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        const auto times = korvalis::platform::ReadCpuTimes();
        if (last_ && times) busy_.push_back(korvalis::platform::UsagePercent(last_->total, times->total));
        last_ = times;
        next_ = now + 1s;
    }
    std::size_t AtLeast(double percent) const {
        return static_cast<std::size_t>(
            std::count_if(busy_.begin(), busy_.end(), [&](double b) { return b >= percent; }));
    }
    std::size_t Count() const { return busy_.size(); }
    std::string Text() const {
        std::ostringstream out;
        for (double b : busy_) out << static_cast<int>(b) << ' ';
        return out.str();
    }

  private:
    std::optional<korvalis::platform::CpuTimesSample> last_ = korvalis::platform::ReadCpuTimes();
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + 1s;
    std::vector<double> busy_;
};

class CheAlarm : public ServiceRun {
  protected:
    // Writes to the database of the stopped service.
    bool Execute(const std::string& sql) {
        sqlite3* db = nullptr;
        const fs::path file = Root() / "database" / "korvalis.db";
        bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }

    // A first run creates the database and stores the identity; the learning state it leaves is
    // replaced by a late one, as a machine that has been learning for a day would have it. The
    // second run starts from it; returns its port (0 on failure) and notes when it started.
    int StartInALatePhase() {
        WriteConfig("LOG_LEVEL=INFO\n");
        int port = StartAndWaitForEngine();
        if (port <= 0 || Stop() != 0) return 0;
        if (!Execute("DELETE FROM che_learning_progress; INSERT INTO che_learning_progress (phase_number, "
                     "phase_name, samples_collected, samples_required, last_lstm_training_sample) VALUES "
                     "(4, 'Continuous Refinement', " +
                     std::to_string(kResumedSamples) + ", 20000, 0)"))
            return 0;
        started_ = std::chrono::steady_clock::now();
        port = StartAndWaitForEngine(false);
        if (port <= 0) return 0;
        const Json::Value status = GetJson(port, "/api/che/status");
        EXPECT_EQ(status["phaseNumber"].asInt(), 4) << status.toStyledString();
        EXPECT_GE(status["confidenceScore"].asDouble(), 0.75);
        EXPECT_GE(GetJson(port, "/api/che/statistics")["totalSamplesProcessed"].asInt64(), kResumedSamples);
        return port;
    }

    std::int64_t Samples(int port) {
        return GetJson(port, "/api/che/statistics")["totalSamplesProcessed"].asInt64();
    }

    CpuLoad load_;
    std::chrono::steady_clock::time_point started_;
};

TEST_F(CheAlarm, SustainedCpuLoadAfterLearningRaisesAnExplainedAlarm) {
    // Busy children on only some of the machine's CPUs cannot bring its overall figure to saturation.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (CpuLoad::AllowedCpus() < online)
        GTEST_SKIP() << "this test may run on " << CpuLoad::AllowedCpus() << " of " << online
                     << " CPUs, so its load cannot saturate the machine";
    const int port = StartInALatePhase();
    ASSERT_GT(port, 0);
    const auto started = started_;

    // Ordinary samples first; no CPU record before the excursion. (Other programs on a shared
    // machine may load it meanwhile; the idle twin that feeds the engine directly says that an
    // idle machine raises nothing at all.)
    ASSERT_TRUE(PollUntil([&] { return Samples(port) >= kResumedSamples + kOrdinarySamples; }, 60s));
    const Json::Value quiet = GetJson(port, "/api/che/decision-records");
    ASSERT_TRUE(quiet["alarms"].isArray()) << quiet.toStyledString();
    EXPECT_TRUE(FindCpuRecord(quiet).isNull()) << quiet.toStyledString();

    load_.Start(std::chrono::duration_cast<std::chrono::seconds>(kLoadLifetime));
    ASSERT_GT(load_.Count(), 0u);

    BusySeconds busy;
    auto next_query = std::chrono::steady_clock::now();
    Json::Value record;
    PollUntil(
        [&] {
            busy.Poll();
            const auto now = std::chrono::steady_clock::now();
            if (now < next_query) return false;
            next_query = now + 500ms;
            record = FindCpuRecord(GetJson(port, "/api/che/decision-records"));
            return !record.isNull();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kAlarmDeadline -
                                                              (std::chrono::steady_clock::now() - started)));
    if (record.isNull()) {
        // Pinned to a few of the machine's CPUs, the children may leave it below the engine's
        // saturation mark (98 % of 85 %); only a machine kept busy throughout says something
        // about the engine.
        const std::size_t saturated = busy.AtLeast(85);
        if (busy.Count() == 0 || saturated < 0.9 * static_cast<double>(busy.Count()))
            GTEST_SKIP() << "the load kept the machine's CPU at 85 % or more in only " << saturated << " of "
                         << busy.Count() << " seconds (" << load_.Count()
                         << " CPUs usable by the test); busy % per second: " << busy.Text();
        FAIL() << "no CPU alarm with the CPU saturated; busy % per second: " << busy.Text() << "\n"
               << GetJson(port, "/api/che/decision-records").toStyledString() << MainLog();
    }
    const std::string id = record["id"].asString();
    ASSERT_FALSE(id.empty());
    // The id goes into the queries below as text: a record id is hexadecimal digits and dashes.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

    // The decision record: what was seen, how sure the engine is, and why, in both languages.
    // Saturated readings spanning the minute before the second analysis: an alarm at once.
    const std::string tier = record["tier"].asString();
    ASSERT_EQ(tier, "alarm");
    EXPECT_GE(Samples(port), kSecondAnalysis);
    EXPECT_EQ(record["metricName"].asString(), "cpu_usage");
    EXPECT_EQ(record["source"].asString(), "CHE_BottleneckAnalyzer");
    // A CPU bottleneck is proposed above 50 %; the figure is the newest reading of the episode.
    EXPECT_GT(record["metricValue"].asDouble(), 50);
    EXPECT_GE(record["confidence"].asDouble(), 0.75);
    EXPECT_EQ(record["reasonCodes"], ParseJson(R"(["cpu_high"])"));
    const std::string description = record["description"].asString();
    EXPECT_EQ(description.rfind("Effect: CPU cpu_usage is ", 0), 0u) << description;
    EXPECT_NE(description.find("(threshold ~85.00 %)"), std::string::npos) << description;
    // The solution is given once, as the recommended action.
    EXPECT_EQ(description.find("Possible solution: "), std::string::npos) << description;
    EXPECT_NE(description.find("\nΑποτέλεσμα: CPU cpu_usage είναι "), std::string::npos) << description;
    const std::string action = record["recommendedAction"].asString();
    EXPECT_EQ(action.rfind("EN: Possible solution: ", 0), 0u) << action;
    EXPECT_NE(action.find("\nEL: Πιθανή λύση: "), std::string::npos) << action;
    // Filtered by tier it is listed under its own tier only; the summary lists it without the
    // explanation.
    const Json::Value by_tier = GetJson(port, "/api/che/decision-records?tier=early");
    EXPECT_TRUE(Find(by_tier["earlyWarnings"], "id", id).isNull());
    EXPECT_TRUE(Find(by_tier["alarms"], "id", id).isNull());
    const Json::Value summary =
        Find(GetJson(port, "/api/che/summary")["decisionRecords"]["alarms"], "id", id);
    ASSERT_FALSE(summary.isNull());
    EXPECT_FALSE(summary.isMember("description"));
    // The potential-anomaly route still answers its list while the record stands.
    EXPECT_TRUE(GetJson(port, "/api/che/potential-anomalies")["potential"].isArray());

    // The alerts route lists the stored row with the same explanation.
    Json::Value row;
    ASSERT_TRUE(PollUntil(
        [&] {
            row = Find(GetJson(port, "/api/alerts")["alerts"], "id", id);
            return !row.isNull();
        },
        10s));
    EXPECT_EQ(row["component"].asString(), "CPU");
    EXPECT_EQ(row["severity"].asString(), "critical");
    EXPECT_EQ(row["status"].asString(), "active");
    EXPECT_EQ(row["title"].asString().rfind("CPU bottleneck", 0), 0u) << row["title"].asString();
    EXPECT_EQ(row["message"].asString().rfind("Effect: CPU cpu_usage is ", 0), 0u);
    EXPECT_NE(row["message"].asString().find("Αποτέλεσμα: "), std::string::npos);
    EXPECT_GE(row["confidenceScore"].asDouble(), 0.75);

    // "This was a false alarm": the verdict is taken and counted; it trains the engine and
    // leaves the alert to the user.
    const auto reply = korvalis::testing::HttpRequest(
        port, "POST", "/api/che/anomaly-feedback", R"({"anomalyId":")" + id + R"(","feedback":"incorrect"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"accepted"})");
    EXPECT_EQ(GetJson(port, "/api/che/v2/feedback")["totalFeedback"].asInt(), 1);
    EXPECT_FALSE(Find(GetJson(port, "/api/alerts")["alerts"], "id", id).isNull());

    load_.Stop();
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Query("SELECT tier || ' ' || component_type || ' ' || status FROM alerts WHERE alert_id = '" +
                    id + "'"),
              std::vector<std::string>{tier + " CPU active"});
    EXPECT_EQ(Query("SELECT feedback_type FROM feedback_learning WHERE alert_id = '" + id + "'"),
              std::vector<std::string>{"0"});
    EXPECT_LE(std::chrono::steady_clock::now() - started, kLoadLifetime);
}

}  // namespace
}  // namespace startup_test
