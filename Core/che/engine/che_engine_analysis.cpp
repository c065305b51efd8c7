// The analysis runners: the bottleneck, degradation and failure findings of one sample turned
// into potential anomalies and alerts.
#include <fmt/format.h>

#include "Core/che/engine/che_engine.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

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
    const double conf = GetStatus().confidenceScore;
    if (s > 50 && s <= 70) {
        PotentialAnomaly p;
        p.anomaly_id = GenerateAnomalyId();
        p.model_source = "BOTTLENECK_ANALYZER";
        p.component_type = p.component_id = a.component;
        p.description = fmt::format("[BOTTLENECK ANALYZER] {} showing moderate bottleneck: {:.1f}% severity",
                                    a.component, s);
        p.score = s / 100;
        p.confidence = conf * 0.9;
        p.threshold = 0.7;
        p.margin = 0.7 - p.score;
        p.timestamp = NowSeconds();
        p.severity = "low";
        if (!a.recommendation.empty()) p.signals.push_back(a.recommendation);
        StorePotentialAnomaly(p);
        KLOG(CheEngine, Debug, "[CHE Early Warning] {}", p.description);
    } else if (s > 70) {
        AnomalyReport r;
        r.anomaly_id = GenerateAnomalyId();
        r.component_type = r.component_id = a.component;
        r.score = s / 100;
        r.confidence = conf;
        r.severity = s > 90 ? "critical" : s > 80 ? "warning" : "notice";
        r.description = "[BOTTLENECK ANALYZER] System bottleneck detected in " + a.component;
        r.recommendation = a.recommendation;
        r.signals = a.contributing_factors;
        r.timestamp = NowSeconds();
        if (s < 85) {
            StoreEarlyWarning(r, "BOTTLENECK_ANALYZER", 0.85);
        } else {
            GenerateAlert(r);
        }
    }
}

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
    if (!r.degrading_components.empty()) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] Detected {} degrading components",
             r.degrading_components.size());
        for (const auto& c : r.degrading_components) KLOG(CheEngine, Debug, "  - {}", c);
    }
    auto potential = [&](const std::string& id, const std::string& desc, double score, double conf,
                         double threshold, const std::string& severity, std::vector<std::string> signals) {
        PotentialAnomaly p;
        p.anomaly_id = id;
        p.model_source = "DEGRADATION_SCORER";
        p.component_type = p.component_id = "System";
        p.description = desc;
        p.score = score;
        p.confidence = conf;
        p.threshold = threshold;
        p.margin = threshold - score;
        p.timestamp = NowSeconds();
        p.severity = severity;
        p.signals = std::move(signals);
        StorePotentialAnomaly(p);
    };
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
    if (h >= 70 && h < 85) {
        const std::string desc = fmt::format(
            "[DEGRADATION SCORER] System showing signs of degradation: {:.1f}% health remaining", h);
        potential(GenerateAnomalyId(), desc, (100 - h) / 100, 0.7, 0.3, "notice",
                  {fmt::format("System health: {}%", static_cast<long long>(h))});
        KLOG(CheEngine, Debug, "[CHE Early Warning] {}", desc);
    } else if (h >= 50 && h < 70) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] Moderate degradation detected: {}% health", h);
        const AnomalyReport a =
            report_of(0.8, "notice", "[DEGRADATION SCORER] System health degradation detected",
                      "Check component health metrics");
        GenerateAlert(a);
        if (h >= 60)
            potential(a.anomaly_id, "[EARLY WARNING] " + a.description, a.score, a.confidence, 0.6,
                      a.severity, {});
    } else if (h < 50) {
        KLOG(CheEngine, Debug, "[DEGRADATION SCORER] CRITICAL: System health at {}%!", h);
        GenerateAlert(report_of(0.9, "critical", "[CRITICAL] Severe system degradation detected",
                                "Immediate maintenance required"));
    }
}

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
        if (p > 0.6 && c > 0.65) {
            std::string label, severity;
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
            r.description = text + (f.failure_mode.empty() ? "" : " (" + f.failure_mode + ")");
            r.recommendation = f.recommendation;
            r.signals = f.risk_factors;
            for (const auto& w : f.warning_signs) r.signals.push_back("WARNING: " + w);
            for (const auto& a : f.actions) r.signals.push_back("Action: " + a);
            r.timestamp = NowSeconds();
            if (Contains(label, "EARLY WARNING")) {
                PotentialAnomaly pa;
                pa.anomaly_id = r.anomaly_id;
                pa.model_source = "FAILURE_PREDICTOR";
                pa.component_type = r.component_type;
                pa.component_id = r.component_id;
                pa.description = r.description;
                pa.score = p;
                pa.confidence = c;
                pa.severity = r.severity;
                pa.signals = r.signals;
                pa.timestamp = r.timestamp;
                pa.threshold = 0.6;
                pa.margin = 0.6 - p;
                pa.rising = f.degradation_rate > 0;
                StorePotentialAnomaly(pa);
                KLOG(CheEngine, Debug, "\n[CHE EARLY WARNING] {}", text);
            } else {
                GenerateAlert(r);
                KLOG(CheEngine, Debug, "\n[CHE ALERT CREATED] {}", text);
            }
        } else if (p > 0.4 && c > 0.5) {
            PotentialAnomaly pa;
            pa.anomaly_id = GenerateAnomalyId();
            pa.model_source = "FAILURE_PREDICTOR";
            pa.component_type = name;
            pa.component_id = f.component;
            pa.score = p;
            pa.confidence = c;
            pa.threshold = 0.6;
            pa.margin = 0.6 - p;
            pa.severity = "medium";
            pa.timestamp = NowSeconds();
            pa.description =
                fmt::format("[FAILURE PREDICTOR] {} showing early warning signs: {:.1f}% failure risk", name,
                            p * 100) +
                (t < 168 ? fmt::format(" (estimated {} hours)", t) : "");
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
