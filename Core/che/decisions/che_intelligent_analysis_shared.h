// What the three intelligent analyses share: their text limits and number texts, learning
// progress in percent and the model factors of their confidence.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "Core/che/decisions/che_intelligent_analysis.h"
#include "Core/che/memory/behavioral_signatures.h"

namespace Korvalis::CHE::analysis_detail {

inline constexpr std::size_t kTextLimit = 255;
inline constexpr std::size_t kNoteLimit = 200;

inline std::string OneDecimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A value written as a whole number: its fraction dropped.
inline std::string Whole(double v) {
    if (!std::isfinite(v)) return "0";
    return std::to_string(static_cast<long long>(v));
}

inline void Limit(std::string& text) {
    if (text.size() > kTextLimit) text = BehavioralSignatureCollector::CutUtf8(text, kTextLimit - 3) + "...";
}

// Learning progress is a fraction of the phase target; the rules and the report speak of it
// in percent.
inline double ProgressPercent(const AnalysisStatus& status) { return status.learning_progress * 100.0; }

inline AnalysisConfidenceFactors ModelFactors(IAnalysisContext& ctx, bool with_pattern) {
    AnalysisConfidenceFactors f;
    if (ctx.HasLstm()) {
        f.lstm = ctx.LstmConfidence();
        f.neural = 0.5;
    }
    if (with_pattern && ctx.PatternCount().has_value()) f.pattern = 0.5;
    return f;
}

}  // namespace Korvalis::CHE::analysis_detail
