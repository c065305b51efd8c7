// Test pieces of the save manager: a scripted save source and a database with the CHE tables and
// its own write queue.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/common/che_test_support.h"
#include "Core/che/common/writer_gate_test_support.h"
#include "Core/che/persistence/ai_save_manager.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::CHE::testing {

// Records every call by name; answers and failures are set by the test.
class FakeSaveSource : public ISaveSource {
  public:
    explicit FakeSaveSource(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::filesystem::path ModelDirectory() override { return dir_; }
    std::optional<bool> SaveLstmModel(const std::string&) override { return Answer("lstm", lstm); }
    std::optional<bool> SaveNeuralNetwork(const std::string&) override { return Answer("network", network); }
    std::optional<PatternSnapshot> GetPatterns() override {
        Note("patterns");
        std::lock_guard<std::mutex> lock(m_);
        return patterns;
    }
    std::optional<bool> SaveBehavioralSignatures() override { return Answer("signatures", signatures); }
    std::optional<bool> SaveThresholds() override { return Answer("thresholds", thresholds); }
    BaselineSummary GetBaselineSummary() override {
        Note("baselines");
        std::lock_guard<std::mutex> lock(m_);
        return baselines;
    }
    LearningCounters GetLearningCounters() override {
        Note("counters");
        std::lock_guard<std::mutex> lock(m_);
        return counters;
    }
    bool SaveStateHistory() override { return Answer("state", std::optional<bool>(state)).value_or(false); }
    std::vector<AnomalyMemoryRecord> GetRecentAnomalies(std::size_t limit) override {
        Note("anomalies");
        std::lock_guard<std::mutex> lock(m_);
        std::size_t from = anomalies.size() > limit ? anomalies.size() - limit : 0;
        return {anomalies.begin() + static_cast<std::ptrdiff_t>(from), anomalies.end()};
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    std::size_t Count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c == name ? 1 : 0;
        return n;
    }
    // The next `n` answers of `name` are failures (false).
    void FailNext(const std::string& name, int n) {
        std::lock_guard<std::mutex> lock(m_);
        fail_next_[name] = n;
    }

    // Answers (guarded by the calls' lock; set them before the manager runs).
    std::optional<bool> lstm = true;
    std::optional<bool> network = true;
    std::optional<bool> signatures = true;
    std::optional<bool> thresholds = true;
    bool state = true;
    std::optional<PatternSnapshot> patterns = PatternSnapshot{};
    BaselineSummary baselines;
    LearningCounters counters;
    std::vector<AnomalyMemoryRecord> anomalies;

    // Runs at the start of every call, outside the fake's lock (to hold a save in progress).
    std::function<void(const std::string&)> on_call;

  private:
    void Note(const std::string& name) {
        if (on_call) on_call(name);
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back(name);
    }
    std::optional<bool> Answer(const std::string& name, std::optional<bool> answer) {
        if (on_call) on_call(name);
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back(name);
        auto it = fail_next_.find(name);
        if (answer && it != fail_next_.end() && it->second != 0) {
            if (it->second > 0) --it->second;
            return false;
        }
        return answer;
    }

    std::filesystem::path dir_;
    std::mutex m_;
    std::vector<std::string> calls_;
    std::map<std::string, int> fail_next_;
};

// A database with every table, its writer running, and a fast save manager over a fake source.
class SaveManagerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        PinEnvironment();
        ASSERT_TRUE(storage.Open());
        ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables(*storage.manager));
    }
    static SaveManagerTimings FastSaveTimings() {
        SaveManagerTimings t;
        t.write_wait = std::chrono::seconds(10);
        t.drain_timeout = std::chrono::seconds(10);
        return t;
    }
    // A manager initialised over the fake, auto-save off and a long wait, not started.
    std::unique_ptr<AISaveManager> MakeManager(SaveManagerTimings t = FastSaveTimings()) {
        auto m = std::make_unique<AISaveManager>(t);
        m->Initialize(&source, storage.handler.get());
        m->EnableAutoSave(false);
        m->SetAutoSaveInterval(std::chrono::hours(1));
        return m;
    }
    bool Drained() { return storage.queue->WaitForDrain(10000); }

    Database::testing::Storage storage{"save"};
    TempDir models;
    FakeSaveSource source{models.Path()};
};

}  // namespace Korvalis::CHE::testing
