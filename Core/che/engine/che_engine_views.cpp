/*
 * Turns engine snapshots into JSON strings for display, one function per view, each reading from a
 * const engine through JsonWriter. Each view takes a fresh snapshot (statistics, pipeline stats,
 * learning progress, ensemble status or hook totals) and writes a single JSON object. OptField
 * omits any value the engine has not measured yet, so clients see a missing key rather than a
 * zero. The feedback and threshold views call optional hooks inside try/catch, so an empty or
 * throwing hook falls back to zero counts instead of failing the request.
 */
#include "Core/che/engine/che_engine_views.h"

#include <algorithm>
#include <cmath>

#include "Core/che/common/che_engine_json.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// What a stage did with the candidates it saw. A stage that rejects most of them is doing its
// job (filtering ordinary samples), not failing, so no word here says it is unwell.
std::string StageStatus(const CHEEngine::PipelineStageStats& s) {
    // Zero processed wins over any passRate. The bounds are strict, so a rate of exactly 70 gives
    // "passes some" and exactly 30 gives "rejects most".
    if (s.processed == 0) return "inactive";
    if (s.passRate > 70) return "passes most";
    if (s.passRate > 30) return "passes some";
    return "rejects most";
}

}  // namespace

std::string GetCHEStatistics(const CHEEngine& engine) {
    const auto s = engine.GetStatistics();
    JsonWriter w;
    // Figures nothing has measured yet are left out; the feedback status says why the two
    // feedback rates are missing.
    w.BeginObject()
        .Field("totalSamplesProcessed", s.totalSamplesProcessed)
        .Field("totalAnomaliesDetected", s.totalAnomaliesDetected)
        .Field("totalPatternsLearned", s.totalPatternsLearned)
        .Field("totalBehavioralSignatures", s.totalBehavioralSignatures)
        .Field("averageConfidence", s.averageConfidence)
        .OptField("neuralNetworkError", s.neuralNetworkError)
        .Field("feedbackCount", s.feedbackCount)
        .Field("feedbackStatus", s.feedbackCount > 0 ? "from user feedback" : "no feedback yet")
        .OptField("falsePositiveRate", s.falsePositiveRate)
        .OptField("detectionAccuracy", s.detectionAccuracy)
        .Field("memoryUsageMB", s.memoryUsageMB)
        .OptField("processingTimeMs", s.processingTimeMs)
        .OptField("lstmReconstructionError", s.lstmReconstructionError)
        .Field("lstmProcessedSamples", s.lstmProcessedSamples)
        .Field("lstmBatchesProcessed", s.lstmBatchesProcessed)
        .Field("lstmLearningRate", s.lstmLearningRate)
        .Field("samplesUntilNextTraining", s.samplesUntilNextTraining)
        .Field("nnTrainingCycles", s.nnTrainingCycles)
        .Field("isTraining", s.isTraining)
        .OptField("lastTrainingSample", s.lastTrainingSample)
        .Field("trainingBatchSize", s.trainingBatchSize);
    // The pipeline figures are nested under "v2Pipeline" after the flat statistics; each stage
    // also gets its StageStatus label.
    const auto p = engine.GetPipelineStats(1);
    w.Key("v2Pipeline").BeginObject().Key("stages").BeginArray();
    for (const auto& st : p.stages) {
        w.BeginObject()
            .Field("name", st.name)
            .Field("processed", st.processed)
            .Field("passed", st.passed)
            .Field("rejected", st.rejected)
            .Field("passRate", st.passRate)
            .Field("status", StageStatus(st))
            .EndObject();
    }
    // EndArray closes "stages", then the first EndObject closes "v2Pipeline" and the second closes
    // the root.
    w.EndArray()
        .Field("totalProcessed", p.totalProcessed)
        .Field("alertsGenerated", p.alertsGenerated)
        .Field("rejectionRate", p.rejectionRate)
        .EndObject()
        .EndObject();
    return w.Text();
}

std::string GetCHELearningProgress(const CHEEngine& engine) {
    const auto lp = engine.GetLearningProgress();
    JsonWriter w;
    w.BeginObject().Key("stages").BeginArray();
    for (const auto& s : lp.stages) {
        w.BeginObject()
            .Field("number", s.number)
            .Field("name", s.name)
            .Field("status", s.status)
            .Field("progress", s.progress)
            .Field("samplesCollected", s.samplesCollected)
            .Field("samplesRequired", s.samplesRequired)
            .EndObject();
    }
    w.EndArray()
        .Field("currentPhase", lp.currentPhase)
        .Field("overallProgress", lp.overallProgress)
        .OptField("estimatedCompletionTime", lp.estimatedCompletionTime)
        .EndObject();
    return w.Text();
}

std::string GetCHEv2Ensemble(const CHEEngine& engine) {
    const auto e = engine.GetEnsembleStatus();
    // The entries hold references into `e`, so the table is valid only while `e` lives in this
    // function.
    const struct {
        const char* name;
        const std::optional<double>& score;
        const std::string& vote;
        const char* color;
    } models[] = {{"LSTM", e.lstmScore, e.lstmStatus, "blue"},
                  {"Neural", e.neuralScore, e.neuralStatus, "purple"},
                  {"Pattern", e.patternScore, e.patternStatus, "green"},
                  {"Statistical", e.statisticalScore, e.statisticalStatus, "cyan"},
                  {"Context", e.contextScore, e.contextStatus, "amber"}};
    // The consensus of the models that have something to judge from.
    double sum = 0;
    int voters = 0;
    // Only models with a score count toward the mean, so scores of 80 and 60 with three models
    // silent give 70, not 28.
    for (const auto& m : models)
        if (m.score) {
            sum += *m.score;
            ++voters;
        }
    std::optional<double> mean;
    if (voters > 0) mean = sum / voters;
    KLOG(GrpcServer, Debug, "[CHE v2] Ensemble request: samples={}, models voting={}", engine.TotalSamples(),
         voters);
    // A mean of 70 or more gives ALERT and 40 or more gives MONITOR. Below 40 the result is
    // UNKNOWN, the same word used when no model scored, so 39.9 and "no scores" read alike.
    const char* consensus = !mean ? "UNKNOWN" : *mean >= 70 ? "ALERT" : *mean >= 40 ? "MONITOR" : "UNKNOWN";
    JsonWriter w;
    w.BeginObject().Key("models").BeginArray();
    for (const auto& m : models)
        w.BeginObject()
            .Field("name", m.name)
            .OptField("confidence", m.score)
            .Field("vote", m.vote)
            .Field("color", m.color)
            .EndObject();
    w.EndArray().Field("consensus", consensus);
    // The consensus uses the unclamped mean, and only the reported confidence is clamped to 0–100.
    // The key is left out when no model scored.
    if (mean) w.Field("confidence", std::clamp(*mean, 0.0, 100.0));
    w.EndObject();
    return w.Text();
}

std::string GetCHEv2Feedback(const CHEEngine& engine) {
    std::int64_t total = 0, updates = 0;
    const auto hooks = engine.Hooks();
    try {
        // An empty hook leaves both counts at zero, and a throwing hook resets both to zero, even
        // if it threw after returning partially.
        if (hooks.feedback_totals) {
            const auto t = hooks.feedback_totals();
            total = t.first;
            updates = t.second;
        }
    } catch (...) {
        total = updates = 0;
    }
    // The status text follows the engine's own feedbackCount, not the hook totals above, so the
    // two sources can disagree.
    const auto s = engine.GetStatistics();
    // Rates are treated as fractions: 0.25 becomes 25, and anything past 1.0 is capped at 100.
    auto percent = [](const std::optional<double>& v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return std::clamp(*v * 100, 0.0, 100.0);
    };
    JsonWriter w;
    w.BeginObject()
        .Field("totalFeedback", total)
        .Field("modelUpdates", updates)
        .Field("status", s.feedbackCount > 0 ? "from user feedback" : "no feedback yet")
        .OptField("accuracy", percent(s.detectionAccuracy))
        .OptField("falsePositiveRate", percent(s.falsePositiveRate))
        .EndObject();
    return w.Text();
}

std::string GetCHEv2Thresholds(const CHEEngine& engine) {
    // The label stays "Working" if the engine returns an empty label or throws.
    std::string label = "Working";
    try {
        const auto l = engine.GetCurrentStateLabel();
        if (!l.empty()) label = l;
    } catch (...) {
    }
    std::int64_t t = 0, l = 0, s = 0;
    try {
        const auto hooks = engine.Hooks();
        if (hooks.threshold_totals) {
            const auto v = hooks.threshold_totals();
            // With fewer than three values all three counts stay zero; values past the third are
            // ignored.
            if (v.size() >= 3) {
                t = v[0];
                l = v[1];
                s = v[2];
            }
        }
    } catch (...) {
        t = l = s = 0;
    }
    JsonWriter w;
    w.BeginObject().Field("currentState", label).Key("states").BeginArray();
    // Matching is exact, so a label outside these three names, or one with different case, leaves
    // every state inactive.
    for (const char* name : {"Idle", "Working", "Gaming"})
        w.BeginObject().Field("name", name).Field("active", label == name).EndObject();
    // adjustmentCount is learning plus stable and leaves out the total, so totals of 10, 4 and 3
    // give 7.
    w.EndArray()
        .Field("adjustmentCount", l + s)
        .Key("totals")
        .BeginObject()
        .Field("total", t)
        .Field("learning", l)
        .Field("stable", s)
        .EndObject()
        .EndObject();
    return w.Text();
}

}  // namespace Korvalis::CHE
