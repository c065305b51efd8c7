// Helpers of the engine tests: an engine on a manual clock, batches in the collector's
// vocabulary, and JSON parsing.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/common/che_test_support.h"
#include "Core/che/engine/che_engine.h"

namespace Korvalis::CHE::testing {

// 2026-03-02 12:00:00 UTC in 100-ns ticks.
inline constexpr std::int64_t kStartTicks = 17724528000000000LL;

// Every option here is fixed (seed sequence 7, 20 ms worker wait, hour-long priors and auto-save
// delays), so two runs on the same manual clock get the same engine settings; models stay off
// unless the caller asks.
inline EngineOptions TestOptions(std::shared_ptr<ManualClock> clock, bool with_models = false) {
    // PinEnvironment runs on each call, before the options are built.
    PinEnvironment();
    EngineOptions o;
    o.clock = clock;
    o.seeds = FixedSeedSequence(7);
    o.with_models = with_models;
    o.synchronous_training = true;
    o.worker_wait = std::chrono::milliseconds(20);
    o.priors_first_delay = std::chrono::hours(1);
    o.auto_save_delay = std::chrono::hours(1);
    return o;
}

// An engine with its models in `folder`, initialised with `db` when one is given.
inline std::unique_ptr<CHEEngine> MakeTestEngine(std::shared_ptr<ManualClock> clock,
                                                 const std::filesystem::path& folder,
                                                 Database::DbOperationsHandler* db, bool with_components) {
    // Models are always on here, whatever TestOptions defaults to; models, data and program files
    // get separate subfolders of `folder`.
    auto o = TestOptions(std::move(clock), true);
    o.with_components = with_components;
    o.model_folder = folder / "che_ai";
    o.data_root = folder / "pd";
    o.program_folder = folder / "exe";
    auto e = std::make_unique<CHEEngine>(o);
    // With a null `db` the engine is returned without Initialize; a failed Initialize only records
    // a non-fatal test failure, and the engine is still returned.
    if (db) {
        EXPECT_TRUE(e->Initialize(nullptr, db));
    }
    return e;
}

inline TelemetryBatch MakeBatch(const std::vector<TelemetryMetric>& metrics) {
    TelemetryBatch b;
    b.metrics = metrics;
    // The timestamp comes from the real steady clock, not the test's manual clock.
    b.timestamp = std::chrono::steady_clock::now();
    return b;
}

// One collector batch with the given CPU load, CPU temperature and memory use; the rest steady.
inline TelemetryBatch CollectorBatch(double cpu, double cpu_temp, double memory) {
    // Eleven metrics; only CPU load, CPU temperature and RAM use vary between calls, and every
    // other value is a constant.
    return MakeBatch({{"CPU", "Overall", "utilization_percent", cpu},
                      {"CPU", "Overall", "temperature", cpu_temp},
                      {"CPU", "Overall", "frequency", 3400},
                      {"GPU", "GPU0", "load_percent", 5},
                      {"GPU", "GPU0", "temperature", 40},
                      {"Memory", "RAM", "utilization_percent", memory},
                      {"Memory", "RAM", "available_mb", 8000},
                      {"Disk", "nvme0n1", "read_speed", 2},
                      {"Disk", "nvme0n1", "write_speed", 1},
                      {"Network", "eth0", "download_mbps", 1.5},
                      {"Network", "eth0", "upload_mbps", 0.3}});
}

inline Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    // The reader rejects non-object roots, duplicate keys, NaN and Infinity. On any parse error
    // the test fails without stopping and the message includes the text, while the caller still
    // gets whatever `v` holds.
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    b["allowSpecialFloats"] = false;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err << "\n" << text;
    return v;
}

}  // namespace Korvalis::CHE::testing
