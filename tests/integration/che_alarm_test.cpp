// A real CPU excursion seen by the learning engine inside the running service: the service
// resumes a late learning state from its database (as it does after a restart), busy child
// processes load every CPU of the machine, and the engine's alarm reaches the decision-record,
// summary and alerts routes with its English and Greek explanation, takes the user's verdict and
// stays stored. Its idle twin feeds the engine directly (ResumedEngineTest in the engine's tests),
// so that other programs' load on a shared machine cannot decide its outcome. The service judges
// the machine's processor as a whole, so the load is sized to the machine's CPUs, not to the few
// a test runner may have pinned the test to (taskset): the children may run on all of them.
#include <json/json.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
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
// in which it raises nothing), on the 38th and every 20th after.
constexpr std::int64_t kResumedSamples = 17502;
// The excursion starts after the engine has taken this many ordinary samples.
constexpr std::int64_t kOrdinarySamples = 6;
// By this sample the alarm must have come: three analyses after the first one that saturated
// readings spanning the decision's window can raise (the second). Counted in the engine's samples,
// so a machine that slows the collector down gives it as many chances.
constexpr std::int64_t kLastChance = 17580;
// Safety nets only, for a service that stops taking samples: no figure is judged by them.
constexpr auto kSafetyNet = 20min;
constexpr auto kLoadLifetime = 25min;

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

// A CPU record of the engine in a decision-records answer, from `lists` in that order.
Json::Value FindCpuRecord(const Json::Value& records,
                          std::initializer_list<const char*> lists = {"alarms", "earlyWarnings"}) {
    for (const char* list : lists) {
        if (!records[list].isArray()) continue;
        for (const Json::Value& e : records[list])
            if (e["componentType"].asString() == "CPU" && e["metricName"].asString() == "cpu_usage") return e;
    }
    return Json::Value();
}

// The machine's online CPUs, as the service's processor figure counts them.
cpu_set_t OnlineCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    return set;
}

// Busy children, one per online CPU of the machine, each free to run on any of them (a runner's
// taskset pin is the test's, not the machine's), each ending by itself after `lifetime` or when
// the test process dies; the owner kills and reaps them.
class CpuLoad {
  public:
    CpuLoad() = default;
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    ~CpuLoad() { Stop(); }

    // The CPUs a child of this test may be moved to: all online ones, unless a cpuset (a
    // container's, a cgroup's) keeps the test's processes off some, which no affinity call lifts.
    static int ReachableCpus() {
        const cpu_set_t online = OnlineCpus();
        const pid_t pid = ::fork();
        if (pid == 0) {
            cpu_set_t got;
            CPU_ZERO(&got);
            if (::sched_setaffinity(0, sizeof(online), &online) != 0 ||
                ::sched_getaffinity(0, sizeof(got), &got) != 0)
                ::_exit(0);
            ::_exit(std::min(CPU_COUNT(&got), 255));
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 0;
        return WEXITSTATUS(status);
    }

    void Start(std::chrono::seconds lifetime) {
        const cpu_set_t online = OnlineCpus();
        const int n = CPU_COUNT(&online);
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::prctl(PR_SET_NAME, "korvalis-load");
                ::sched_setaffinity(0, sizeof(online), &online);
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
    // Only a load on every CPU can saturate the machine's figure.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (const int reachable = CpuLoad::ReachableCpus(); reachable < online)
        GTEST_SKIP() << "this test's processes may run on " << reachable << " of the machine's " << online
                     << " CPUs (a cpuset), so no load of its own can saturate the machine";
    const int port = StartInALatePhase();
    ASSERT_GT(port, 0);

    // Ordinary samples first. On an idle machine there is no CPU record before the excursion; a
    // machine that other programs keep busy may rightly have one already (the idle twin that feeds
    // the engine directly says that an idle machine raises nothing at all).
    BusySeconds before;
    ASSERT_TRUE(PollUntil(
        [&] {
            before.Poll();
            return Samples(port) >= kResumedSamples + kOrdinarySamples;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kSafetyNet)));
    const Json::Value quiet = GetJson(port, "/api/che/decision-records");
    ASSERT_TRUE(quiet["alarms"].isArray()) << quiet.toStyledString();
    if (before.AtLeast(50) == 0) {
        EXPECT_TRUE(FindCpuRecord(quiet).isNull()) << "busy % per second: " << before.Text() << "\n"
                                                   << quiet.toStyledString();
    }

    load_.Start(std::chrono::duration_cast<std::chrono::seconds>(kLoadLifetime));
    ASSERT_EQ(static_cast<long>(load_.Count()), online);

    // Until the engine raises its alarm, or has taken its last chance to.
    BusySeconds busy;
    auto next_query = std::chrono::steady_clock::now();
    Json::Value record;
    std::int64_t samples = 0;
    PollUntil(
        [&] {
            busy.Poll();
            const auto now = std::chrono::steady_clock::now();
            if (now < next_query) return false;
            next_query = now + 500ms;
            record = FindCpuRecord(GetJson(port, "/api/che/decision-records"), {"alarms"});
            samples = Samples(port);
            return !record.isNull() || samples > kLastChance;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kSafetyNet));
    if (record.isNull()) {
        // Only a machine kept busy throughout says something about the engine: a CPU quota may
        // hold the children below the engine's saturation mark (98 % of 85 %).
        const std::size_t saturated = busy.AtLeast(85);
        if (busy.Count() == 0 || saturated < 0.9 * static_cast<double>(busy.Count()))
            GTEST_SKIP() << "the load kept the machine's CPU at 85 % or more in only " << saturated << " of "
                         << busy.Count() << " seconds (" << load_.Count()
                         << " busy children); busy % per second: " << busy.Text();
        FAIL() << "no CPU alarm by sample " << samples
               << " with the CPU saturated; busy % per second: " << busy.Text() << "\n"
               << GetJson(port, "/api/che/decision-records").toStyledString() << MainLog();
    }
    const std::string id = record["id"].asString();
    ASSERT_FALSE(id.empty());
    // The id goes into the queries below as text: a record id is hexadecimal digits and dashes.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

    // The decision record: what was seen, how sure the engine is, and why, in both languages.
    // (When in the episode it comes, and from which of the engine's judgements, is the engine's
    // business: what a user must see is an explained alarm for the saturated processor.)
    const std::string tier = record["tier"].asString();
    ASSERT_EQ(tier, "alarm");
    // The figure is a reading of the episode.
    EXPECT_GT(record["metricValue"].asDouble(), 50);
    EXPECT_GE(record["confidence"].asDouble(), 0.75);
    bool cpu_high = false;
    for (const auto& code : record["reasonCodes"]) cpu_high = cpu_high || code.asString() == "cpu_high";
    EXPECT_TRUE(cpu_high) << record["reasonCodes"];
    const std::string description = record["description"].asString();
    EXPECT_EQ(description.rfind("Effect: CPU cpu_usage is ", 0), 0u) << description;
    EXPECT_NE(description.find("threshold"), std::string::npos) << description;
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
}

}  // namespace
}  // namespace startup_test
