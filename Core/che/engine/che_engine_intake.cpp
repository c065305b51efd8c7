// Process, drive and feedback intake: one process's figures, one drive's SMART figures and the
// user's verdict on an anomaly.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Core/che/decisions/proposed_event.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/watch/watch_limits.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// The share of the whole machine's CPU (percent) from which one process's anomaly is an alert:
// the share that makes a process's load harmful to the watch.
constexpr double kHighProcessShare = watch_limits::kProcessMaterialShare;
// A statistical check scoring this little found nothing worth keeping.
constexpr double kBehavioralFloor = 0.1;
// A check's finding is of medium severity from this score (a little short of its alert), a
// report's of high severity from this one.
constexpr double kMediumCheckScore = 0.4;
constexpr double kHighReportScore = 0.85;
// A report strong enough to alarm the user is heavy when the process also holds its share.
constexpr double kHeavyReportScore = decision_gates::kAlarmConfidence;
// A heavy load held this long (three samples) is an alert rather than an early signal.
constexpr std::int32_t kSustainedProcessSeconds = 10;

}  // namespace

void CHEEngine::ProcessProcessData(const std::string& name, const std::string& path, double cpu,
                                   double memory, double disk, double network, double gpu) {
    ProcessOneProcess({name, path, 0}, path, cpu, memory, disk, network, gpu);
}

// The signatures (stored, and exported with the cloud on) keep the name only, as the feed has
// always given them; the pid and path name the process in its findings.
void CHEEngine::ProcessProcessSample(const ProcessIdentity& id, double cpu, double memory, double disk,
                                     double network, double gpu, double disk_write) {
    ProcessOneProcess(id, std::string(), cpu, memory, disk, network, gpu, disk_write);
}

void CHEEngine::ProcessOneProcess(const ProcessIdentity& id, const std::string& path, double cpu,
                                  double memory, double disk, double network, double gpu, double disk_write) {
    const std::string& name = id.name;
    if (!running_.load() || IsIdlePseudoProcess(name)) return;
    {
        std::lock_guard lock(process_mutex_);
        recent_processes_.push_back({name, cpu, memory, disk, network, gpu, options_.clock->NowTicks(),
                                     id.pid, id.path.empty() ? path : id.path,
                                     std::isfinite(disk_write) ? std::max(disk_write, 0.0) : 0.0});
        if (recent_processes_.size() > 100) recent_processes_.erase(recent_processes_.begin());
    }
    if (signature_collector_)
        signature_collector_->RecordProcessBehavior(name, path, cpu, memory, disk, network);
    watch_->ObserveProcess(id, cpu, WatchSeconds());
    const std::string key = name + "_cpu";
    const auto check = statistical_detector_.StatisticalCheck(key, cpu);
    statistical_detector_.Observe(key, cpu);
    ++process_checks_;
    if (process_checks_ <= 100 || process_checks_ % 1000 == 0)
        KLOG(CheEngine, Debug, "[ANOMALY DETECT] Process check #{} - {} CPU: {}%, Score: {}, Type: {}",
             process_checks_, name, cpu, check.score, check.type);
    if (check.score > kBehavioralFloor && check.score <= kPotentialThreshold) {
        PotentialAnomaly p = MakePotential(GenerateAnomalyId(), NowSeconds(), "Behavioral", "Process", name,
                                           check.score, kPotentialThreshold);
        p.description = "Elevated resource usage for " + name + " (" + check.type + ")";
        p.confidence = check.score;
        p.severity = check.score > kMediumCheckScore ? "medium" : "low";
        p.signals = check.details;
        p.metric = "cpu_percent";
        p.reading = cpu;
        p.normal = check.mean;
        p.reading_units = "%";
        p.process_pid = id.pid;
        p.process_path = id.path;
        StorePotentialAnomaly(p);
    } else if (check.score > kPotentialThreshold) {
        KLOG(CheEngine, Debug, "\n[ANOMALY ALERT] WARNING: Process anomaly detected!");
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Process: {}", name);
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Score: {}", check.score);
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Type: {}", check.type);
        KLOG(CheEngine, Debug, "[ANOMALY ALERT] Description: {}", check.description);
        AnomalyReport r;
        r.anomaly_id = GenerateAnomalyId();
        r.timestamp = NowSeconds();
        r.component_type = "Process";
        r.component_id = name;
        r.description = "High resource usage anomaly for process " + name;
        r.severity = check.score > kHighReportScore ? "high" : "medium";
        // The sudden-change ratio is not capped; a report's score and confidence are 0..1.
        r.score = r.confidence = std::min(check.score, 1.0);
        // The figures it was judged on (the reading, then the check's z-score and threshold or
        // change rate), so the alert gates weigh the evidence; the reading names the decision track.
        r.signals = {fmt::format("cpu_percent: {:.1f}%", cpu)};
        r.reading = cpu;
        r.normal = check.mean;
        r.reading_units = "%";
        r.process_pid = id.pid;
        r.process_path = id.path;
        r.signals.insert(r.signals.end(), check.details.begin(), check.details.end());
        // "High resource usage": a process using less than a quarter of the machine may change
        // sharply against its own history without being a load the user would be alarmed by, and
        // a burst of a few seconds (a page loading) is no lasting load; such a finding stays an
        // early signal. A heavy load sustained for 10 s (three samples) is an alert.
        const bool heavy = check.score >= kHeavyReportScore && cpu >= kHighProcessShare;
        const bool sustained = heavy && TrackAnomalyPersistence("ProcessReport_cpu_percent", name,
                                                                check.score) >= kSustainedProcessSeconds;
        if (!sustained) {
            // A strong finding of a process below the share is held at its own score, so it is
            // never promoted past the threshold.
            PotentialAnomaly p = MakePotential(r, "LSTM_AUTOENCODER", std::max(kHeavyReportScore, r.score));
            p.metric = "cpu_percent";
            StorePotentialAnomaly(p);
        } else {
            GenerateAlert(r);
        }
    }
}

void CHEEngine::ProcessSMARTData(const std::string& drive, std::int32_t reallocated, std::int32_t pending,
                                 std::int32_t uncorrectable, std::int32_t crc, std::int32_t hours,
                                 std::int32_t cycles, std::int32_t temperature) {
    if (!running_.load()) return;
    std::function<FailureFinding(const DiskFigures&, const std::string&)> predict;
    std::function<void()> flush;
    {
        std::lock_guard lock(hooks_mutex_);
        predict = hooks_.predict_disk_failure;
        flush = hooks_.cloud_flush_request;
    }
    if (predict) {
        const DiskFigures figures{reallocated, pending, uncorrectable, crc, hours, cycles, temperature};
        const FailureFinding p = predict(figures, drive);
        // The drive's health is shown from its first reading; alerts wait for the first phase.
        NoteDriveFinding(drive, figures, p);
        if (current_phase_.load() == 0) return;
        const double prob = p.failure_probability;
        if (prob > 0.3) {
            KLOG(CheEngine, Debug, "\n[CHE DISK WARNING] WARNING: Disk health concern detected!");
            KLOG(CheEngine, Debug, "[CHE DISK WARNING] Drive: {}", drive);
            KLOG(CheEngine, Debug, "[CHE DISK WARNING] Failure probability: {}%", prob * 100);
        }
        if (prob > 0.5) {
            AnomalyReport r;
            r.anomaly_id = GenerateAnomalyId();
            r.timestamp = NowSeconds();
            r.component_type = "Disk " + drive;
            r.component_id = p.component;
            r.description = "Disk failure risk detected for " + p.component + ": " + p.failure_mode;
            r.severity = prob > 0.8 ? "critical" : prob > 0.6 ? "high" : "medium";
            r.score = prob;
            r.confidence = p.confidence;
            r.recommendation = p.recommendation;
            r.signals = {fmt::format("Power-on hours: {}", hours),
                         fmt::format("Reallocated sectors: {}", reallocated),
                         fmt::format("Pending sectors: {}", pending)};
            if (prob < 0.7 || p.confidence < 0.7) {
                StoreEarlyWarning(r, "DISK_PREDICTOR", 0.7);
            } else {
                GenerateAlert(r);
            }
            KLOG(CheEngine, Debug, "[CHE ALERT] Created disk health alert for {} with {}% failure risk",
                 drive, prob * 100);
            try {
                if (flush) flush();
            } catch (...) {
            }
        }
        if (hours > 30000)
            KLOG(CheEngine, Debug, "[CHE DISK INFO] Drive {} has {} power-on hours ({} years)", drive, hours,
                 hours / 8760);
    }
    if (current_phase_.load() == 0) return;
    if (reallocated > 0) {
        const auto c = statistical_detector_.StatisticalCheck(drive + "_reallocated", reallocated);
        statistical_detector_.Observe(drive + "_reallocated", reallocated);
        if (c.score > 0.6)
            KLOG(CheEngine, Debug, "[CHE] Disk {} has abnormal reallocated sectors: {}", drive, reallocated);
    }
    if (pending > 0) {
        const auto c = statistical_detector_.StatisticalCheck(drive + "_pending", pending);
        statistical_detector_.Observe(drive + "_pending", pending);
        if (c.score > 0.6) KLOG(CheEngine, Debug, "[CHE] Disk {} has pending sectors: {}", drive, pending);
    }
}

void CHEEngine::SubmitUserFeedback(const std::string& anomaly_id, bool incorrect) {
    // The engine's reliability figures count the user's verdicts themselves, one per anomaly.
    {
        constexpr std::size_t kMaxRemembered = 10000;
        std::lock_guard lock(feedback_mutex_);
        auto [it, added] = feedback_verdicts_.try_emplace(anomaly_id, incorrect);
        if (added) {
            (incorrect ? false_positive_feedback_count_ : confirmed_feedback_count_).fetch_add(1);
            feedback_order_.push_back(anomaly_id);
            if (feedback_order_.size() > kMaxRemembered) {
                feedback_verdicts_.erase(feedback_order_.front());
                feedback_order_.pop_front();
            }
        } else if (it->second != incorrect) {
            (it->second ? false_positive_feedback_count_ : confirmed_feedback_count_).fetch_sub(1);
            (incorrect ? false_positive_feedback_count_ : confirmed_feedback_count_).fetch_add(1);
            it->second = incorrect;
        }
    }
    std::function<void(const std::string&, bool)> record;
    {
        std::lock_guard lock(hooks_mutex_);
        record = hooks_.record_feedback;
    }
    if (record) record(anomaly_id, incorrect);
}

}  // namespace Korvalis::CHE
