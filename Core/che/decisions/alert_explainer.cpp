/*
 * Turns an alert's figures into English and Greek texts: an effect line with the value and any
 * threshold, a cause line, and a possible solution. The cause is a named process unless it is the
 * service's own; failing that, the condition watch's reason codes, then the detecting source, else
 * an open verdict. The solution is the monitoring advice for a stopped reading, else the first
 * activity rule whose process, signal and metric keywords all match, else a default picked from
 * component and metric. BuildDescription and BuildRecommendedAction assemble these, and since
 * every table is constant, calls share no changing state.
 */
#include "Core/che/decisions/alert_explainer.h"

#include <algorithm>
#include <set>

#include "Core/che/common/decision_text.h"
#include "platform/text_parse.h"

namespace Korvalis::CHE {

namespace {

// The service's own programs are never named as the cause of what they observe.
const char* const kOwnProcesses[] = {"korvalisservice.exe", "korvalis.exe", "korvalislhmservice.exe",
                                     "korvalisupdater.exe"};

using korvalis::platform::AsciiLower;

// Case-sensitive substring test. Every caller lowers the text first, and every piece passed in is
// written in lower case.
bool Contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// The same programs as Linux names them: the executable's name without ".exe", and the kernel's
// 15-byte command name ("KorvalisLHMServ").
const char* const kOwnProgramNames[] = {"korvalisservice", "korvalis", "korvalislhmservice",
                                        "korvalislhmserv", "korvalisupdater"};

// Two passes over the lowered text. The first accepts any occurrence of a Windows name, so
// "C:\Program Files\KORVALISLHMSERVICE.EXE" matches. The second needs the last path component to
// equal a Linux name exactly, so "/opt/korvalis/bin/KorvalisUpdater" yields "korvalisupdater" and
// matches. "KorvalisServiceHelper" passes neither test and is still named as a cause.
bool IsOwnProcess(const std::string& process) {
    const std::string lower = AsciiLower(process);
    for (const char* own : kOwnProcesses) {
        if (Contains(lower, own)) return true;
    }
    // A path or a bare name: compare its last component.
    const std::size_t slash = lower.find_last_of("/\\");
    // find_last_of takes both '/' and '\', so Windows and Linux paths split alike. With no
    // separator, the whole lowered string is the name.
    const std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
    for (const char* own : kOwnProgramNames) {
        if (name == own) return true;
    }
    return false;
}

// A pair of literal texts with static storage, so the references DefaultFor returns to the
// constants below stay valid.
struct DefaultSolution {
    const char* en;
    const char* el;
};

const DefaultSolution kUtil = {
    "Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.",
    "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε "
    "προγραμματισμένες σαρώσεις."};
const DefaultSolution kMemory = {
    "Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.",
    "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· εξετάστε "
    "αναβάθμιση RAM."};
const DefaultSolution kThermal = {
    "Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.",
    "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· "
    "βελτιώστε ροή αέρα."};
const DefaultSolution kDisk = {
    "Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.",
    "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & "
    "TRIM."};
const DefaultSolution kNetwork = {
    "Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.",
    "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός "
    "ωραρίου."};
const DefaultSolution kGeneral = {
    "Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.",
    "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και "
    "τροφοδοσία."};

const DefaultSolution kStoppedReading = {
    "Possible solution: Check that the monitoring service and its sensor helper are running; restart them "
    "if the reading stays frozen.",
    "Πιθανή λύση: Ελέγξτε ότι η υπηρεσία παρακολούθησης και ο βοηθός αισθητήρων της λειτουργούν· "
    "επανεκκινήστε τους αν η ένδειξη μένει παγωμένη."};

// The first test that matches wins, so their order picks the advice. A CPU component gets the load
// advice even for "temperature". A GPU gets the thermal advice unless its metric holds "util":
// "GPU" with "utilization" gives kUtil. Metric tests are substrings: "System" with "mem_pressure"
// reaches kMemory through "mem", and "Storage" with "disk_io_rate" reaches kDisk through "io".
// Anything unmatched, such as "Battery" with "charge", gets kGeneral.
const DefaultSolution& DefaultFor(const AlertTextInput& input) {
    const std::string component = AsciiLower(input.component_type);
    const std::string metric = AsciiLower(input.metric_name);
    // "util" names a load of whatever component carries it; the memory's and a disk's
    // ("utilization_percent" in the feed) are answered by their own advice below.
    const bool own_advice = Contains(component, "memory") || Contains(component, "disk");
    // Worked case: "Memory" with "utilization_percent" holds "util", but own_advice blocks this
    // branch, and the next test returns kMemory.
    if (Contains(component, "cpu") || Contains(metric, "cpu") || (Contains(metric, "util") && !own_advice))
        return kUtil;
    if (Contains(component, "memory") || Contains(metric, "mem")) return kMemory;
    if (Contains(component, "gpu")) return kThermal;
    if (Contains(component, "disk") || Contains(metric, "io")) return kDisk;
    if (Contains(component, "network")) return kNetwork;
    return kGeneral;
}

// The condition watch judges a figure against its own history: the cause a user reads is that
// history and what the figure did against it, not the name of the component that noticed.
const char* const kFigureHistorySource = "CHE_ConditionWatch";

// The reason shown is the first entry of kReasons found among the signals, so table order breaks
// ties, not signal order: {"temperature_threshold", "saturation"} gives the threshold text. Codes
// compare exactly and are case-sensitive. "normal_unknown" switches both the sentence frame and
// the reason column to the wording that never speaks of a normal. With no known reason, each frame
// uses its own fixed fallback.
std::string FigureHistoryCause(const std::vector<std::string>& signals, bool greek) {
    // Each reason as a user reads it, and as it reads where the figure's normal is not known yet
    // (a finding judged against a fixed mark): then no line may speak of its normal.
    struct Reason {
        const char* code;
        const char* en;
        const char* el;
        const char* en_unknown;
        const char* el_unknown;
    };
    static const Reason kReasons[] = {
        {"headroom_low", "almost none of its room is left", "δεν απομένει σχεδόν καθόλου περιθώριο",
         "almost none of its room is left", "δεν απομένει σχεδόν καθόλου περιθώριο"},
        {"trend_to_exhaustion", "it rises steadily towards its limit", "ανεβαίνει σταθερά προς το όριό της",
         "it rises steadily towards its limit", "ανεβαίνει σταθερά προς το όριό της"},
        {"temperature_threshold", "it stays at or above its temperature threshold",
         "παραμένει στο όριο θερμοκρασίας της ή πάνω από αυτό",
         "it stays at or above its temperature threshold",
         "παραμένει στο όριο θερμοκρασίας της ή πάνω από αυτό"},
        {"temperature_creep", "it has climbed steadily for an hour or more, well past its normal",
         "ανεβαίνει σταθερά για μία ώρα ή περισσότερο, πολύ πάνω από το κανονικό της",
         "it has climbed steadily for an hour or more", "ανεβαίνει σταθερά για μία ώρα ή περισσότερο"},
        {"saturation", "it stays at its limit, which it normally does not",
         "παραμένει στο όριό της, ενώ συνήθως δεν το κάνει", "it stays at its limit",
         "παραμένει στο όριό της"},
        {"floor_rise", "its lowest readings stay well above their normal floor",
         "οι χαμηλότερες ενδείξεις της μένουν πολύ πάνω από το κανονικό τους κατώτατο επίπεδο",
         "its lowest readings stay high", "οι χαμηλότερες ενδείξεις της μένουν υψηλές"},
        {"sensor_stopped", "its reading stopped changing, where it varied before",
         "η ένδειξή της σταμάτησε να αλλάζει, ενώ πριν μεταβαλλόταν", "its reading stopped changing",
         "η ένδειξή της σταμάτησε να αλλάζει"},
        {"sustained_shift", "it has stayed away from its normal level",
         "παραμένει μακριά από το κανονικό της επίπεδο", "it has stayed high", "παραμένει υψηλή"},
    };
    // Searched apart from the reasons, so it may sit anywhere in the list.
    const bool unknown = std::find(signals.begin(), signals.end(), "normal_unknown") != signals.end();
    const Reason* found = nullptr;
    for (const Reason& r : kReasons)
        if (!found && std::find(signals.begin(), signals.end(), r.code) != signals.end()) found = &r;
    if (unknown) {
        const std::string what = found ? (greek ? found->el_unknown : found->en_unknown)
                                       : (greek ? "η ένδειξη ξεπερνά ένα όριο που είναι βλαβερό από μόνο του"
                                                : "the reading is past a mark that is harmful in itself");
        return greek ? "Αιτία: το κανονικό αυτής της μέτρησης δεν είναι ακόμη γνωστό· " + what + "."
                     : "Cause: this figure's normal is not known yet; " + what + ".";
    }
    const std::string what =
        found ? (greek ? found->el : found->en)
              : (greek ? "η ένδειξη απέχει πολύ από το κανονικό της" : "the reading is far from its normal");
    return greek ? "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, " + what + "."
                 : "Cause: against this figure's own history, " + what + ".";
}

}  // namespace

// Each rule holds process, signal and metric keywords, then its English and Greek advice. The
// function-local static is built once, on first call. Rules are tried in this order and the first
// full match wins, so overlapping rules depend on it: Steam appears in rules 2 and 8, and rule 2's
// signal and metric keywords decide whether a Steam alert gets game advice or rule 8's launcher
// advice. Keywords are lower case because FindSolutionRule lowers the process, the signals and the
// metric key.
const std::vector<SolutionRule>& ActivityAdviceRules() {
    static const std::vector<SolutionRule> rules = {
        {{"vlc", "mpv", "potplayer", "chrome", "edge", "firefox", "netflix"},
         {"video", "decoder", "stream", "video_engine"},
         {"video", "video_engine"},
         "Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background "
         "downloads; update GPU drivers.",
         "Πιθανή λύση: Ενεργοποιήστε επιτάχυνση υλικού· μειώστε ανάλυση/bitrate· παύστε λήψεις στο "
         "παρασκήνιο· ενημερώστε drivers GPU."},
        {{"steam", "epic", "battle.net", "valorant", "fortnite", "csgo", "dota", "game"},
         {"gpu_high", "cpu_high", "thermal"},
         {"gpu", "util", "temperature"},
         "Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.",
         "Πιθανή λύση: Ενεργοποιήστε VSync/όριο FPS· χαμηλώστε γραφικά· αυξήστε καμπύλη ανεμιστήρα· "
         "βελτιώστε ροή αέρα κουτιού."},
        {{"backup", "veeam", "acronis", "onedrive", "dropbox", "googledrive", "msmpeng", "defender"},
         {"disk_write", "scan", "sync"},
         {"disk", "io", "write"},
         "Possible solution: Schedule backups/scans off-hours; throttle I/O; exclude large media folders if "
         "appropriate.",
         "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· εξαιρέστε μεγάλους "
         "φακέλους πολυμέσων όπου ενδείκνυται."},
        {{"excel", "winword", "powerpnt"},
         {"memory_spike", "disk_read"},
         {"memory", "read"},
         "Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.",
         "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· εξετάστε αναβάθμιση RAM "
         "αν είναι συχνό."},
        {{"msiexec", "setup", "setuphost", "windowsupdate", "wuau"},
         {"install", "update"},
         {"disk", "cpu"},
         "Possible solution: Allow installer/update to finish; avoid heavy tasks concurrently; schedule "
         "updates off-hours.",
         "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες "
         "παράλληλα· προγραμματίστε ενημερώσεις εκτός ωραρίου."},
        {{"chrome", "edge", "firefox"},
         {"memory", "tabs"},
         {"memory"},
         "Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to "
         "release memory.",
         "Πιθανή λύση: Κλείστε/παγώστε ανενεργές καρτέλες· απενεργοποιήστε βαριές επεκτάσεις· "
         "επανεκκινήστε τον browser για αποδέσμευση μνήμης."},
        {{"teams", "zoom", "webex", "meet", "skype"},
         {"camera", "microphone", "video", "video_engine", "network_upload"},
         {"network", "upload", "video"},
         "Possible solution: Lower call resolution/framerate; enable hardware acceleration; close background "
         "apps; use wired network where possible.",
         "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· κλείστε "
         "εφαρμογές στο παρασκήνιο· προτιμήστε ενσύρματο δίκτυο."},
        {{"steam", "epic", "battle.net", "origin", "uplay", "gog", "rockstar"},
         {"prefetch", "preload", "download", "cache", "disk_write"},
         {"network", "disk", "io"},
         "Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; "
         "avoid "
         "concurrent heavy tasks.",
         "Πιθανή λύση: Παύση pre-loading· περιορίστε το εύρος ζώνης του launcher· προγραμματίστε λήψεις "
         "εκτός ωραρίου· αποφύγετε παράλληλες βαριές εργασίες."},
    };
    return rules;
}

namespace AlertExplainer {

// An empty list accepts any text. Otherwise this is a case-sensitive substring test, so an empty
// text fails every non-empty keyword. Every rule lists process keywords, so an alert with no
// process never gets a rule and falls to the defaults.
bool MatchesAnyKeyword(const std::string& text, const std::vector<std::string>& keywords) {
    if (keywords.empty()) return true;
    for (const auto& keyword : keywords) {
        if (text.find(keyword) != std::string::npos) return true;
    }
    return false;
}

// Component and metric are copied as given into both languages, untranslated. Worked case from the
// tests: 92.456 with units "%" and reference 85 reads "92.46 % (threshold ~85.00 %)". A reference
// of zero or less leaves the bracket out, and empty units add no space.
std::string EffectLine(const AlertTextInput& input, int language) {
    const bool greek = language == kGreek;
    std::string line = greek ? "Αποτέλεσμα: " : "Effect: ";
    line += input.component_type + " " + input.metric_name + (greek ? " είναι " : " is ") +
            FixedTwoText(input.value);
    if (!input.units.empty()) line += " " + input.units;
    if (input.reference > 0) {
        line += (greek ? " (Όριο ~" : " (threshold ~") + FixedTwoText(input.reference);
        if (!input.units.empty()) line += " " + input.units;
        line += ")";
    }
    line += ".";
    return line;
}

// Precedence runs as follows: a process that is not the service's own, then the condition watch's
// reason text, then the detecting source's name, then an open verdict. An own process is dropped
// rather than shown, so the next case decides. A named process wins even for a watch finding.
std::string CauseLine(const AlertTextInput& input, int language, const std::vector<std::string>& signals) {
    const bool greek = language == kGreek;
    if (!input.cause_process.empty() && !IsOwnProcess(input.cause_process)) {
        std::string detail;
        if (!input.cause_detail.empty()) {
            detail = " (" + input.cause_detail + ")";
            // The Greek line names the account in Greek; pid and path read the same.
            if (greek) {
                // Only the first "user " is replaced, and 5 is that word's length with its space.
                // So "pid 4242, user alice, ..." becomes "pid 4242, χρήστης alice, ...".
                const auto at = detail.find("user ");
                if (at != std::string::npos) detail.replace(at, 5, "χρήστης ");
            }
        }
        return greek ? "Αιτία: πιθανόν από τη διεργασία '" + input.cause_process + "'" + detail + "."
                     : "Cause: likely driven by process '" + input.cause_process + "'" + detail + ".";
    }
    // Exact comparison, so the watch's source name never appears in the line.
    if (input.source == kFigureHistorySource) return FigureHistoryCause(signals, greek);
    if (!input.source.empty()) {
        return greek ? "Αιτία: ανιχνεύθηκε από " + input.source + "."
                     : "Cause: detected by " + input.source + ".";
    }
    return greek ? "Αιτία: υπό διερεύνηση." : "Cause: under investigation.";
}

// The process and the "component:metric" key are lowered, and the signals are lowered into a set,
// which also drops duplicates. A rule needs a process keyword in the process, a signal holding one
// of its signal keywords, and a metric keyword in the key. Worked case: "chrome.exe" with
// "Memory"/"used" and no signals passes rule 1's process and signal tests. But "memory:used" holds
// neither "video" nor "video_engine", so rule 6 is the one returned.
std::pair<std::string, std::string> FindSolutionRule(const AlertTextInput& input,
                                                     const std::vector<std::string>& signals) {
    const std::string process = AsciiLower(input.cause_process);
    const std::string metric_key = AsciiLower(input.component_type + ":" + input.metric_name);
    std::set<std::string> signal_set;
    for (const auto& s : signals) signal_set.insert(AsciiLower(s));

    for (const auto& rule : ActivityAdviceRules()) {
        if (!MatchesAnyKeyword(process, rule.process_keywords)) continue;
        // With no signals at all, this test passes and only process and metric decide. With
        // signals, at least one must contain a keyword; zoom with only "cpu_high" fails rule 7
        // here.
        bool signal_ok = rule.signal_keywords.empty() || signal_set.empty();
        for (auto it = signal_set.begin(); !signal_ok && it != signal_set.end(); ++it)
            signal_ok = MatchesAnyKeyword(*it, rule.signal_keywords);
        if (!signal_ok) continue;
        if (!MatchesAnyKeyword(metric_key, rule.metric_keywords)) continue;
        return {rule.solution_en, rule.solution_el};
    }
    // Two empty strings send GetSolutionText to DefaultFor.
    return {};
}

// The exact code "sensor_stopped" is checked before any rule, so a stopped reading gets the
// monitoring advice even when a busy process would match a rule.
std::string GetSolutionText(const AlertTextInput& input, const std::vector<std::string>& signals,
                            int language) {
    // A reading that stopped is about the monitoring, not about the machine's load.
    if (std::find(signals.begin(), signals.end(), "sensor_stopped") != signals.end())
        return language == kGreek ? kStoppedReading.el : kStoppedReading.en;
    auto [en, el] = FindSolutionRule(input, signals);
    // A rule's advice is used only when both its texts are non-empty.
    if (!en.empty() && !el.empty()) return language == kGreek ? el : en;
    const DefaultSolution& fallback = DefaultFor(input);
    return language == kGreek ? fallback.el : fallback.en;
}

// Five line breaks close the English effect and cause, the empty solution line, and the Greek
// effect and cause. So without extra the text ends with a break. Extra follows one more break,
// which leaves an empty line before it and six breaks in all.
std::string BuildDescription(const AlertTextInput& input, const std::string& extra,
                             const std::vector<std::string>& signals) {
    std::string out;
    out += EffectLine(input, kEnglish) + "\n";
    out += CauseLine(input, kEnglish, signals) + "\n";
    // The solution is the recommended action; its line stays, empty, so each language keeps
    // three lines.
    out += "\n";
    out += EffectLine(input, kGreek) + "\n";
    out += CauseLine(input, kGreek, signals) + "\n";
    if (!extra.empty()) out += "\n" + extra;
    return out;
}

// Each language runs GetSolutionText separately, so the rule search happens twice. The result has
// one line break, between the two texts.
std::string BuildRecommendedAction(const AlertTextInput& input, const std::vector<std::string>& signals) {
    return "EN: " + GetSolutionText(input, signals, kEnglish) + "\n" +
           "EL: " + GetSolutionText(input, signals, kGreek);
}

}  // namespace AlertExplainer

}  // namespace Korvalis::CHE
