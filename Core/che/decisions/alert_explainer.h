// Bilingual (English and Greek) explanation texts of early warnings and alarms: effect, likely
// cause and a possible solution from a fixed table of activity rules. Pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Korvalis::CHE {

struct AlertTextInput {
    std::string component_type;
    std::string metric_name;
    std::string units;
    double value = 0;
    double reference = 0;  // 0 or less: none
    std::string cause_process;
    std::string source;
    // Which process cause_process is ("pid 4242, user alice, /usr/bin/tool"); empty when unknown.
    std::string cause_detail;
};

struct SolutionRule {
    std::vector<std::string> process_keywords;
    std::vector<std::string> signal_keywords;
    std::vector<std::string> metric_keywords;
    const char* solution_en = "";
    const char* solution_el = "";
};

// The eight activity rules, in the order they are tried.
const std::vector<SolutionRule>& ActivityAdviceRules();

namespace AlertExplainer {

enum Language : int { kEnglish = 0, kGreek = 1 };

// Six lines (English effect, cause and an empty line where the solution was, then the Greek
// three), then "\n" + extra when extra is not empty. No final line break. The solution is given
// once, by BuildRecommendedAction.
std::string BuildDescription(const AlertTextInput& input, const std::string& extra,
                             const std::vector<std::string>& signals);
// "EN: " + English solution + "\n" + "EL: " + Greek solution.
std::string BuildRecommendedAction(const AlertTextInput& input, const std::vector<std::string>& signals);

std::string EffectLine(const AlertTextInput& input, int language);
// A finding of the condition watch (its reason codes in `signals`) names what the figure did
// against its own history.
std::string CauseLine(const AlertTextInput& input, int language,
                      const std::vector<std::string>& signals = {});
std::string GetSolutionText(const AlertTextInput& input, const std::vector<std::string>& signals,
                            int language);
// The two texts of the first matching rule, or two empty texts.
std::pair<std::string, std::string> FindSolutionRule(const AlertTextInput& input,
                                                     const std::vector<std::string>& signals);
// True when `keywords` is empty or one keyword is a substring of `text`.
bool MatchesAnyKeyword(const std::string& text, const std::vector<std::string>& keywords);

}  // namespace AlertExplainer

}  // namespace Korvalis::CHE
