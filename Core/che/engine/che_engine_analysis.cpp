// The analysis runners: the bottleneck, degradation and failure findings of one sample turned
// into potential anomalies and alerts.
#include <fmt/format.h>

#include "Core/che/engine/che_engine.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// True when `part` occurs anywhere in `s`. The failure runner uses it to tell the early-warning
// label apart from the imminent and high-risk ones.
bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A bottleneck's severity (percent): a resource past half busy is worth watching (a potential
// anomaly), past 70 the user feels it (a report), and from 85 it is an alert; a report below that
// is kept as an early warning.
constexpr double kModerateBottleneck = 50;
// Divided by 100, this value is also the threshold a moderate bottleneck's potential anomaly is
// scored against. For example, severity 60 gives score 0.6 against threshold 0.7.
constexpr double kBottleneckReport = 70;
constexpr double kBottleneckAlert = 85;
// The potential anomaly of a moderate bottleneck is believed a little less than the engine itself.
constexpr double kModerateBottleneckTrust = 0.9;
// A failure risk of this probability, predicted with kFailureConfidence, is reported: more likely
// than not, with a margin.
constexpr double kFailureReport = 0.6;
constexpr double kFailureConfidence = 0.65;
// A weaker risk, from kFailureWatch with kFailureWatchConfidence, is kept as a potential anomaly.
constexpr double kFailureWatch = 0.4;
constexpr double kFailureWatchConfidence = 0.5;
// Overall health (percent) by bands: below kHealthy degrading (a potential anomaly scored against
// kDegradingThreshold), below kHealthDegraded an alert (kept as an early warning too from
// kHealthEarlyWarning on, scored against kDegradedThreshold), below kHealthCritical a critical one.
constexpr double kHealthy = 85;
constexpr double kHealthDegraded = 70;
constexpr double kHealthEarlyWarning = 60;
constexpr double kHealthCritical = 50;
constexpr double kDegradingThreshold = 0.3;
constexpr double kDegradedThreshold = 0.6;

}  // namespace

// The hook is copied under hooks_mutex_ and called outside it, so a slow analysis never holds the
// lock and a hook swapped meanwhile does not affect this run. Without a hook nothing is analysed.
// A severity of 50 or below is only noted and raises nothing.
void CHEEngine::RunBottleneckAnalysis(const StateMetrics& m) {
    std::function<BottleneckFinding(const StateMetrics&)> analyze;
    {
        std::lock_guard lock(hooks_mutex_);
        analyze = hooks_.analyze_bottlenecks;
    }
    if (!analyze) return;
    const BottleneckFinding a = analyze(m);
    NoteBottleneckFinding(a);
    const double s = a.severity;
    // The engine's own confidence, read once and shared by both bands.
    const double conf = GetStatus().confidenceScore;
    // The moderate band is 50 < s <= 70. For example, s = 60 stores a "low" potential anomaly
    // scored 0.6 against 0.7, with 0.9 times the engine's confidence. The recommendation becomes
    // its only signal when non-empty.
    if (s > kModerateBottleneck && s <= kBottleneckReport) {
        PotentialAnomaly p = MakePotential(GenerateAnomalyId(), NowSeconds(), "BOTTLENECK_ANALYZER",
                                           a.component, a.component, s / 100, kBottleneckReport / 100);
        p.description = fmt::format("[BOTTLENECK ANALYZER] {} showing moderate bottleneck: {:.1f}% severity",
                                    a.component, s);
        p.confidence = conf * kModerateBottleneckTrust;
        p.severity = "low";
        if (!a.recommendation.empty()) p.signals.push_back(a.recommendation);
        StorePotentialAnomaly(p);
        KLOG(CheEngine, Debug, "[CHE Early Warning] {}", p.description);
    } else if (s > kBottleneckReport) {
        AnomalyReport r;
        r.anomaly_id = GenerateAnomalyId();
        r.component_type = r.component_id = a.component;
        r.score = s / 100;
        r.confidence = conf;
        // Labels use their own cut-offs: s = 92 is critical, 82 is a warning and 75 is a notice. A
        // "warning" between 80 and 85 still goes to the early-warning branch below, not to an
        // alert.
        r.severity = s > 90 ? "critical" : s > 80 ? "warning" : "notice";
        r.description = "[BOTTLENECK ANALYZER] System bottleneck detected in " + a.component;
        r.recommendation = a.recommendation;
        r.signals = a.contributing_factors;
        r.timestamp = NowSeconds();
        // A report with 70 < s < 85 is kept as an early warning against threshold 0.85. Only s of
        // 85 or more becomes an alert.
        if (s < kBottleneckAlert) {
            StoreEarlyWarning(r, "BOTTLENECK_ANALYZER", kBottleneckAlert / 100);
        } else {
            GenerateAlert(r);
        }
    }
}

// Same hook pattern as the bottleneck runner: the hook is copied under the lock and called outside
// it, and a missing hook means no analysis.
void CHEEngine::RunDegradationAnalysis(const StateMetrics& m) {
    std::function<HealthFinding(const StateMetrics&)> report;
    {
        std::lock_guard lock(hooks_mutex_);
        report = hooks_.health_report;
    }
    if (!report) return;
    const HealthFinding r = report(m);
    NoteHealthFinding(r);
    const double h = r.overall_health;
    // The degrading components are only logged here. None of the branches below uses them.
    if (!r.degrading_components.empty()) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] Detected {} degrading components",
             r.degrading_components.size());
        for (const auto& c : r.degrading_components) KLOG(CheEngine, Debug, "  - {}", c);
    }
    // Stores a system-wide potential anomaly from the degradation scorer. The id is a parameter so
    // the moderate band can reuse its alert's id for the early warning.
    auto potential = [&](const std::string& id, const std::string& desc, double score, double conf,
                         double threshold, const std::string& severity, std::vector<std::string> signals) {
        PotentialAnomaly p =
            MakePotential(id, NowSeconds(), "DEGRADATION_SCORER", "System", "System", score, threshold);
        p.description = desc;
        p.confidence = conf;
        p.severity = severity;
        p.signals = std::move(signals);
        StorePotentialAnomaly(p);
    };
    // Captures `h` by reference. The score is the missing health as a fraction, so h = 65 gives
    // 0.35.
    auto report_of = [&](double conf, const std::string& sev, const std::string& desc,
                         const std::string& rec) {
        AnomalyReport a;
        a.anomaly_id = GenerateAnomalyId();
        a.component_type = a.component_id = "System";
        a.score = 1 - h / 100;
        a.confidence = conf;
        a.severity = sev;
        a.description = desc;
        a.recommendation = rec;
        a.timestamp = NowSeconds();
        return a;
    };
    // Degrading band, 70 <= h < 85. For example, h = 78 stores a notice scored 0.22 against 0.3
    // with a fixed confidence of 0.7. The signal truncates health to a whole number, here "78%".
    if (h >= kHealthDegraded && h < kHealthy) {
        const std::string desc = fmt::format(
            "[DEGRADATION SCORER] System showing signs of degradation: {:.1f}% health remaining", h);
        potential(GenerateAnomalyId(), desc, (100 - h) / 100, 0.7, kDegradingThreshold, "notice",
                  {fmt::format("System health: {}%", static_cast<long long>(h))});
        KLOG(CheEngine, Debug, "[CHE Early Warning] {}", desc);
    } else if (h >= kHealthCritical && h < kHealthDegraded) {
        // Moderate band, 50 <= h < 70. The alert is always generated first, with confidence 0.8.
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] Moderate degradation detected: {}% health", h);
        const AnomalyReport a =
            report_of(0.8, "notice", "[DEGRADATION SCORER] System health degradation detected",
                      "Check component health metrics");
        GenerateAlert(a);
        // Only from 60 upward is the same report also kept as an early warning against 0.6. So h =
        // 65 yields both, under one id, while h = 55 yields only the alert.
        if (h >= kHealthEarlyWarning)
            potential(a.anomaly_id, "[EARLY WARNING] " + a.description, a.score, a.confidence,
                      kDegradedThreshold, a.severity, {});
    } else if (h < kHealthCritical) {
        // Below 50 the alert is critical with confidence 0.9; h = 40 scores 0.6. Health of 85 or
        // more raises nothing.
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] CRITICAL: System health at {}%!", h);
        GenerateAlert(report_of(0.9, "critical", "[CRITICAL] Severe system degradation detected",
                                "Immediate maintenance required"));
    }
}

// The hook is fetched like the other runners', then asked once per fixed component name, in the
// order CPU, Memory, GPU, Disk. Each answer is noted before it is judged.
void CHEEngine::RunFailurePrediction(const StateMetrics& m) {
    std::function<FailureFinding(const StateMetrics&, const std::string&)> predict;
    {
        std::lock_guard lock(hooks_mutex_);
        predict = hooks_.predict_failure;
    }
    if (!predict) return;
    for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
        const FailureFinding f = predict(m, name);
        NoteFailureFinding(name, m, f);
        const double p = f.failure_probability, c = f.confidence;
        const std::int32_t t = f.hours_to_failure;
        // Both comparisons are strict, so p = 0.6 or c = 0.65 exactly falls through to the watch
        // band.
        if (p > kFailureReport && c > kFailureConfidence) {
            std::string label, severity;
            // Any hours below 24 count as imminent, zero and negative included. Otherwise p > 0.8
            // is high risk and the rest are early warnings. For example, p = 0.7 with t = 200
            // gives "EARLY WARNING", severity warning.
            if (f.failure_imminent || t < 24) {
                label = "IMMINENT (< 24 hours)";
                severity = "critical";
            } else if (p > 0.8) {
                label = "HIGH RISK";
                severity = "critical";
            } else {
                label = "EARLY WARNING (< 1 week)";
                severity = "warning";
            }
            std::string phrase;
            // Hour buckets end at 167, 335, 719, 2159 and 4319, so t = 200 reads "failure risk:
            // 1-2 weeks". A non-positive t, always labelled imminent above, is described by
            // probability instead: above 0.7 "significant".
            if (t > 0)
                phrase = t <= 167    ? "failure risk: < 1 week"
                         : t <= 335  ? "failure risk: 1-2 weeks"
                         : t <= 719  ? "failure risk: 2-4 weeks"
                         : t <= 2159 ? "degradation: 1-3 months"
                         : t <= 4319 ? "degradation: 3-6 months"
                                     : "long-term degradation trend";
            else
                phrase = p > 0.7 ? "significant degradation detected" : "performance degradation observed";
            const std::string text = "[" + label + "] " + name + " " + phrase;
            AnomalyReport r;
            r.anomaly_id = GenerateAnomalyId();
            r.component_type = name;
            r.component_id = f.component;
            r.score = p;
            r.confidence = c;
            r.severity = severity;
            // The failure mode is appended in parentheses only when the predictor gave one.
            r.description = text + (f.failure_mode.empty() ? "" : " (" + f.failure_mode + ")");
            r.recommendation = f.recommendation;
            r.signals = f.risk_factors;
            // Signals keep this order: risk factors, then prefixed warning signs, then prefixed
            // actions.
            for (const auto& w : f.warning_signs) r.signals.push_back("WARNING: " + w);
            for (const auto& a : f.actions) r.signals.push_back("Action: " + a);
            r.timestamp = NowSeconds();
            // Only the early-warning label becomes a potential anomaly, built from the full report
            // with threshold 0.6. It is marked rising when the degradation rate is positive.
            // Imminent and high-risk findings become alerts.
            if (Contains(label, "EARLY WARNING")) {
                PotentialAnomaly pa = MakePotential(r, "FAILURE_PREDICTOR", kFailureReport);
                pa.rising = f.degradation_rate > 0;
                StorePotentialAnomaly(pa);
                KLOG(CheEngine, Debug, "\n[CHE EARLY WARNING] {}", text);
            } else {
                GenerateAlert(r);
                KLOG(CheEngine, Debug, "\n[CHE ALERT CREATED] {}", text);
            }
        } else if (p > kFailureWatch && c > kFailureWatchConfidence) {
            PotentialAnomaly pa = MakePotential(GenerateAnomalyId(), NowSeconds(), "FAILURE_PREDICTOR", name,
                                                f.component, p, kFailureReport);
            pa.confidence = c;
            pa.severity = "medium";
            pa.description =
                fmt::format("[FAILURE PREDICTOR] {} showing early warning signs: {:.1f}% failure risk", name,
                            p * 100) +
                (t < 168 ? fmt::format(" (estimated {} hours)", t) : "");
            // At most the first three risk factors are kept as signals.
            for (std::size_t i = 0; i < f.risk_factors.size() && i < 3; ++i)
                pa.signals.push_back(f.risk_factors[i]);
            StorePotentialAnomaly(pa);
            KLOG(CheEngine, Debug, "[CHE Early Warning] {}", pa.description);
        } else if (p > 0.2) {
            KLOG(CheEngine, Debug,
                 "[CHE Learning] {} showing minor deviation (prob={:.1f}%, conf={:.1f}%) - monitoring only",
                 name, p * 100, c * 100);
        }
    }
}

}  // namespace Korvalis::CHE
