/*
 * Pins the explainer's exact output. This covers the bytes of the description and recommended
 * action, effect lines, the precedence of causes, and the condition watch's reason texts. It also
 * covers the dropping of the service's own processes, the choice among eight rules and six
 * defaults, and the stopped-reading advice. kRuleTexts and kDefaultTexts repeat every solution
 * literal, so a changed text or a reordered table fails here. Input builds alerts with value 50
 * and no units or reference. Two more tests check number formatting under a comma-decimal global
 * locale and that the sources on disk are UTF-8.
 */
#include "Core/che/decisions/alert_explainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/common/decision_text.h"
#include "Core/che/decisions/proposed_event.h"
#include "Core/shared-utils/text_utils.h"

namespace Korvalis::CHE {
namespace {

using AlertExplainer::kEnglish;
using AlertExplainer::kGreek;

// Solution texts of the eight rules, English then Greek.
const std::pair<const char*, const char*> kRuleTexts[] = {
    {"Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background "
     "downloads; update GPU drivers.",
     "Πιθανή λύση: Ενεργοποιήστε επιτάχυνση υλικού· μειώστε ανάλυση/bitrate· παύστε λήψεις στο παρασκήνιο· "
     "ενημερώστε drivers GPU."},
    {"Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.",
     "Πιθανή λύση: Ενεργοποιήστε VSync/όριο FPS· χαμηλώστε γραφικά· αυξήστε καμπύλη ανεμιστήρα· βελτιώστε "
     "ροή αέρα κουτιού."},
    {"Possible solution: Schedule backups/scans off-hours; throttle I/O; exclude large media folders if "
     "appropriate.",
     "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· εξαιρέστε μεγάλους φακέλους "
     "πολυμέσων όπου ενδείκνυται."},
    {"Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.",
     "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· εξετάστε αναβάθμιση RAM αν "
     "είναι συχνό."},
    {"Possible solution: Allow installer/update to finish; avoid heavy tasks concurrently; schedule updates "
     "off-hours.",
     "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες παράλληλα· "
     "προγραμματίστε ενημερώσεις εκτός ωραρίου."},
    {"Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to release "
     "memory.",
     "Πιθανή λύση: Κλείστε/παγώστε ανενεργές καρτέλες· απενεργοποιήστε βαριές επεκτάσεις· επανεκκινήστε τον "
     "browser για αποδέσμευση μνήμης."},
    {"Possible solution: Lower call resolution/framerate; enable hardware acceleration; close background "
     "apps; use wired network where possible.",
     "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· κλείστε εφαρμογές στο "
     "παρασκήνιο· προτιμήστε ενσύρματο δίκτυο."},
    {"Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; avoid "
     "concurrent heavy tasks.",
     "Πιθανή λύση: Παύση pre-loading· περιορίστε το εύρος ζώνης του launcher· προγραμματίστε λήψεις εκτός "
     "ωραρίου· αποφύγετε παράλληλες βαριές εργασίες."},
};
// Default texts: util, memory, thermal, disk, network, general.
const std::pair<const char*, const char*> kDefaultTexts[] = {
    {"Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.",
     "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε "
     "προγραμματισμένες σαρώσεις."},
    {"Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.",
     "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· εξετάστε "
     "αναβάθμιση RAM."},
    {"Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.",
     "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· "
     "βελτιώστε ροή αέρα."},
    {"Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.",
     "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & "
     "TRIM."},
    {"Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.",
     "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός "
     "ωραρίου."},
    {"Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.",
     "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και "
     "τροφοδοσία."},
};

// Indexes into kDefaultTexts, so the enumerators must follow that array's order: util, memory,
// thermal, disk, network, general.
enum DefaultIndex { kUtil = 0, kMemory, kThermal, kDisk, kNetwork, kGeneral };

// Units stay empty and reference is 0, so effect lines from these inputs carry neither units nor a
// threshold.
AlertTextInput Input(std::string component, std::string metric, std::string process = "",
                     std::string source = "") {
    AlertTextInput in;
    in.component_type = std::move(component);
    in.metric_name = std::move(metric);
    in.value = 50;
    in.cause_process = std::move(process);
    in.source = std::move(source);
    return in;
}

// Traced: there is no process, so the cause falls to the source "CHE", which is not the condition
// watch. With no process no rule can match, and the component "CPU" makes DefaultFor pick the load
// advice.
TEST(AlertExplainerTest, DescriptionIsByteForByteInBothLanguages) {
    AlertTextInput in;
    in.component_type = "CPU";
    in.metric_name = "usage";
    in.units = "%";
    in.value = 92.456;
    in.reference = 85;
    in.source = "CHE";
    const std::string expected =
        "Effect: CPU usage is 92.46 % (threshold ~85.00 %).\n"
        "Cause: detected by CHE.\n"
        "\n"
        "Αποτέλεσμα: CPU usage είναι 92.46 % (Όριο ~85.00 %).\n"
        "Αιτία: ανιχνεύθηκε από CHE.\n";
    EXPECT_EQ(AlertExplainer::BuildDescription(in, "", {}), expected);
    // Extra comes after the Greek cause's break plus one more, so an empty line separates it.
    EXPECT_EQ(AlertExplainer::BuildDescription(in, "extra evidence", {}), expected + "\nextra evidence");
    EXPECT_EQ(AlertExplainer::BuildRecommendedAction(in, {}),
              std::string("EN: ") + kDefaultTexts[kUtil].first + "\nEL: " + kDefaultTexts[kUtil].second);
    // The Greek literals must come through as valid UTF-8.
    EXPECT_TRUE(korvalis::util::IsValidUtf8(AlertExplainer::BuildDescription(in, "", {})));
}

TEST(AlertExplainerTest, EffectLineWithoutReferenceOrUnitsEndsAfterTheValue) {
    AlertTextInput in = Input("GPU", "temperature");
    in.value = 85.0;
    EXPECT_EQ(AlertExplainer::EffectLine(in, kEnglish), "Effect: GPU temperature is 85.00.");
    EXPECT_EQ(AlertExplainer::EffectLine(in, kGreek), "Αποτέλεσμα: GPU temperature είναι 85.00.");
    in.units = "C";
    // A negative reference counts as none, just like zero.
    in.reference = -1;
    EXPECT_EQ(AlertExplainer::EffectLine(in, kEnglish), "Effect: GPU temperature is 85.00 C.");
}

// Several processes may share a name: the cause line says which one it was.
TEST(AlertExplainerTest, CauseLineNamesTheProcessByPidUserAndPath) {
    AlertTextInput in = Input("Process", "cpu_percent");
    in.cause_process = "python3";
    // Only the first "user " is translated in the Greek line; pid and path pass through unchanged.
    in.cause_detail = "pid 4242, user alice, /usr/bin/python3.11";
    EXPECT_EQ(AlertExplainer::CauseLine(in, kEnglish),
              "Cause: likely driven by process 'python3' (pid 4242, user alice, /usr/bin/python3.11).");
    EXPECT_EQ(AlertExplainer::CauseLine(in, kGreek),
              "Αιτία: πιθανόν από τη διεργασία 'python3' (pid 4242, χρήστης alice, /usr/bin/python3.11).");
    // ProcessDetailText builds such a detail from an event. A default event gives an empty text,
    // and the user part appears only once process_user is set.
    ProposedEvent e;
    EXPECT_EQ(ProcessDetailText(e), "");
    e.process_pid = 7;
    e.process_path = "/bin/sh";
    EXPECT_EQ(ProcessDetailText(e), "pid 7, /bin/sh");
    e.process_user = "bob";
    EXPECT_EQ(ProcessDetailText(e), "pid 7, user bob, /bin/sh");
}

// The condition watch's findings: the cause is the figure's own history and what the figure did
// against it, never the watch's class name; the solution is given once, as the recommended
// action, and not again in the description.
TEST(AlertExplainerTest, AWatchFindingNamesItsReasonAndGivesTheSolutionOnce) {
    // Each case lists reason codes with the exact English and Greek cause lines. Codes absent from
    // the explainer's reason table, such as "far_from_normal" or "cpu_high", add nothing. Where
    // several reasons appear, the table's order picks, so "temperature_threshold" beats
    // "saturation".
    const struct {
        std::vector<std::string> signals;
        const char* en;
        const char* el;
    } cases[] = {
        {{"far_from_normal", "cpu_high"},
         "Cause: against this figure's own history, the reading is far from its normal.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, η ένδειξη απέχει πολύ από το κανονικό της."},
        {{"trend_to_exhaustion", "disk_io_high"},
         "Cause: against this figure's own history, it rises steadily towards its limit.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, ανεβαίνει σταθερά προς το όριό της."},
        {{"headroom_low"},
         "Cause: against this figure's own history, almost none of its room is left.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, δεν απομένει σχεδόν καθόλου περιθώριο."},
        {{"saturation", "cpu_high"},
         "Cause: against this figure's own history, it stays at its limit, which it normally does not.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, παραμένει στο όριό της, ενώ συνήθως δεν το "
         "κάνει."},
        {{"sensor_stopped"},
         "Cause: against this figure's own history, its reading stopped changing, where it varied before.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, η ένδειξή της σταμάτησε να αλλάζει, ενώ πριν "
         "μεταβαλλόταν."},
        {{"floor_rise", "cpu_high"},
         "Cause: against this figure's own history, its lowest readings stay well above their normal floor.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, οι χαμηλότερες ενδείξεις της μένουν πολύ "
         "πάνω "
         "από το κανονικό τους κατώτατο επίπεδο."},
        {{"temperature_threshold", "saturation", "thermal_rise"},
         "Cause: against this figure's own history, it stays at or above its temperature threshold.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, παραμένει στο όριο θερμοκρασίας της ή πάνω "
         "από "
         "αυτό."},
        // Judged against a fixed mark before its normal is known: no line speaks of its normal.
        {{"process_load", "cpu_high", "normal_unknown"},
         "Cause: this figure's normal is not known yet; the reading is past a mark that is harmful in "
         "itself.",
         "Αιτία: το κανονικό αυτής της μέτρησης δεν είναι ακόμη γνωστό· η ένδειξη ξεπερνά ένα όριο που είναι "
         "βλαβερό από μόνο του."},
        {{"saturation", "cpu_high", "normal_unknown"},
         "Cause: this figure's normal is not known yet; it stays at its limit.",
         "Αιτία: το κανονικό αυτής της μέτρησης δεν είναι ακόμη γνωστό· παραμένει στο όριό της."},
        {{},
         "Cause: against this figure's own history, the reading is far from its normal.",
         "Αιτία: σε σύγκριση με το ιστορικό αυτής της μέτρησης, η ένδειξη απέχει πολύ από το κανονικό της."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.en);
        // No process, so the cause comes from the watch's reasons. For the same reason no rule
        // matches, and the action is the memory default, or the monitoring advice when the signals
        // carry "sensor_stopped".
        AlertTextInput in = Input("Memory", "utilization_percent", "", "CHE_ConditionWatch");
        EXPECT_EQ(AlertExplainer::CauseLine(in, kEnglish, c.signals), c.en);
        EXPECT_EQ(AlertExplainer::CauseLine(in, kGreek, c.signals), c.el);
        // Passing "evidence" as extra makes the last line checkable below.
        const std::string description = AlertExplainer::BuildDescription(in, "evidence", c.signals);
        // The watch's source name must not reach either language.
        EXPECT_EQ(description.find("CHE_ConditionWatch"), std::string::npos) << description;
        EXPECT_NE(description.find(c.en), std::string::npos) << description;
        EXPECT_TRUE(korvalis::util::IsValidUtf8(description));
        // Every line of the recommended action is said there only.
        const std::string action = AlertExplainer::BuildRecommendedAction(in, c.signals);
        // Splits the action at each line break and strips a leading "EN: " or "EL: ". Each
        // remaining solution must be non-empty and absent from the description.
        std::size_t start = 0;
        while (start < action.size()) {
            std::size_t end = action.find('\n', start);
            if (end == std::string::npos) end = action.size();
            std::string line = action.substr(start, end - start);
            // rfind(prefix, 0) == 0 is a starts-with test, and 4 is each prefix's length.
            for (const char* prefix : {"EN: ", "EL: "})
                if (line.rfind(prefix, 0) == 0) line.erase(0, 4);
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(description.find(line), std::string::npos) << line;
            start = end + 1;
        }
        // Three lines per language, then the evidence, as the pages split them.
        EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 6) << description;
        EXPECT_EQ(description.substr(description.rfind('\n') + 1), "evidence");
    }
    // A process the finding names is still the cause.
    AlertTextInput named = Input("Memory", "utilization_percent", "python3", "CHE_ConditionWatch");
    EXPECT_EQ(AlertExplainer::CauseLine(named, kEnglish, {"headroom_low"}),
              "Cause: likely driven by process 'python3'.");
}

TEST(AlertExplainerTest, CauseLineNeverNamesTheServicesOwnProcesses) {
    // Worked cases: "KorvalisService.exe" holds a Windows name as a substring after lowering, and
    // "KorvalisLHMServ" equals the kernel's command name exactly. "KorvalisServiceHelper" matches
    // neither, so it stays named. Once an own process is dropped, the source decides, or the open
    // verdict when the source is empty.
    struct Case {
        const char* process;
        const char* source;
        const char* en;
        const char* el;
    } cases[] = {
        {"chrome.exe", "CHE", "Cause: likely driven by process 'chrome.exe'.",
         "Αιτία: πιθανόν από τη διεργασία 'chrome.exe'."},
        {"KorvalisService.exe", "CHE", "Cause: detected by CHE.", "Αιτία: ανιχνεύθηκε από CHE."},
        {"C:\\Program Files\\KORVALISLHMSERVICE.EXE", "", "Cause: under investigation.",
         "Αιτία: υπό διερεύνηση."},
        {"korvalisupdater.exe", "SMART", "Cause: detected by SMART.", "Αιτία: ανιχνεύθηκε από SMART."},
        {"Korvalis.exe", "", "Cause: under investigation.", "Αιτία: υπό διερεύνηση."},
        {"", "", "Cause: under investigation.", "Αιτία: υπό διερεύνηση."},
        // The Linux names: the programs as started, and the kernel's 15-byte command name.
        {"KorvalisService", "CHE", "Cause: detected by CHE.", "Αιτία: ανιχνεύθηκε από CHE."},
        {"KorvalisLHMServ", "CHE", "Cause: detected by CHE.", "Αιτία: ανιχνεύθηκε από CHE."},
        {"KorvalisLHMService", "", "Cause: under investigation.", "Αιτία: υπό διερεύνηση."},
        {"/opt/korvalis/bin/KorvalisUpdater", "CHE", "Cause: detected by CHE.",
         "Αιτία: ανιχνεύθηκε από CHE."},
        // Other programs whose names merely begin alike are named.
        {"KorvalisServiceHelper", "CHE", "Cause: likely driven by process 'KorvalisServiceHelper'.",
         "Αιτία: πιθανόν από τη διεργασία 'KorvalisServiceHelper'."},
    };
    for (const auto& c : cases) {
        AlertTextInput in = Input("CPU", "usage", c.process, c.source);
        EXPECT_EQ(AlertExplainer::CauseLine(in, kEnglish), c.en) << c.process;
        EXPECT_EQ(AlertExplainer::CauseLine(in, kGreek), c.el) << c.process;
    }
}

// Each case's expected text is looked up by rule number or default index. FindSolutionRule must
// return empty exactly when a default is expected.
TEST(AlertExplainerTest, RulesAndDefaultsAreChosenInOrder) {
    // rule: 1..8 for an activity rule, 0 for the default named by `fallback`.
    struct Case {
        const char* component;
        const char* metric;
        const char* process;
        std::vector<std::string> signals;
        int rule;
        int fallback;
    } cases[] = {
        {"GPU", "video_engine_util", "chrome.exe", {"video_engine"}, 1, 0},
        {"Memory", "used", "chrome.exe", {}, 6, 0},
        {"Network", "download_mbps", "steam.exe", {"download"}, 8, 0},
        {"GPU", "utilization", "Steam.exe", {"GPU_HIGH"}, 2, 0},
        {"Disk", "write_speed", "OneDrive.exe", {"sync"}, 3, 0},
        {"Memory", "usage", "EXCEL.EXE", {"memory_spike", "memory_spike"}, 4, 0},
        {"Disk", "io", "setup.exe", {"install"}, 5, 0},
        {"Network", "upload_mbps", "zoom.exe", {"camera"}, 7, 0},
        {"Network", "upload_mbps", "zoom.exe", {"cpu_high"}, 0, kNetwork},
        {"GPU", "temperature", "", {}, 0, kThermal},
        {"GPU", "utilization", "", {}, 0, kUtil},
        {"CPU", "temperature", "", {}, 0, kUtil},
        // The feed's utilisation of memory or a disk gets their own advice.
        {"Memory", "utilization_percent", "", {}, 0, kMemory},
        {"Disk", "utilization_percent", "", {}, 0, kDisk},
        {"CPU", "utilization_percent", "", {}, 0, kUtil},
        {"Memory", "used", "", {}, 0, kMemory},
        {"System", "mem_pressure", "", {}, 0, kMemory},
        {"Disk", "read_speed", "", {}, 0, kDisk},
        {"Storage", "disk_io_rate", "", {}, 0, kDisk},
        {"Network", "latency", "", {}, 0, kNetwork},
        {"Battery", "charge", "", {}, 0, kGeneral},
        {"Battery", "charge", "notepad.exe", {}, 0, kGeneral},
    };
    // Traced: "setup.exe" with "install" skips rules 1 to 4 and matches rule 5 through "setup" and
    // the key "disk:io". "zoom.exe" with only "cpu_high" fails rule 7's signals and, matching no
    // other rule, gets the network default. "steam.exe" with "download" fails rule 2's signals and
    // reaches rule 8. "GPU_HIGH" and "Steam.exe" match only because both are lowered, and the
    // duplicate "memory_spike" collapses in the set.
    for (const auto& c : cases) {
        AlertTextInput in = Input(c.component, c.metric, c.process);
        // Rules count from 1, so the index is one less.
        const auto& expected = c.rule > 0 ? kRuleTexts[c.rule - 1] : kDefaultTexts[c.fallback];
        SCOPED_TRACE(std::string(c.component) + ":" + c.metric + " " + c.process);
        EXPECT_EQ(AlertExplainer::GetSolutionText(in, c.signals, kEnglish), expected.first);
        EXPECT_EQ(AlertExplainer::GetSolutionText(in, c.signals, kGreek), expected.second);
        auto [en, el] = AlertExplainer::FindSolutionRule(in, c.signals);
        EXPECT_EQ(en.empty(), c.rule == 0);
    }
}

// A reading that stopped changing is about the monitoring: its advice is the same whatever the
// figure or the busiest process, never the load advice of the figure.
TEST(AlertExplainerTest, AStoppedReadingGetsTheMonitoringsAdvice) {
    // Without the stopped-reading check, both processes would get the CPU load default, because
    // "sensor_stopped" holds no rule's signal keyword.
    for (const char* process : {"", "steam.exe"}) {
        AlertTextInput in = Input("CPU", "utilization_percent_stopped", process);
        const std::string en = AlertExplainer::GetSolutionText(in, {"sensor_stopped"}, kEnglish);
        const std::string el = AlertExplainer::GetSolutionText(in, {"sensor_stopped"}, kGreek);
        // rfind(..., 0) == 0 checks that the text starts with the monitoring advice.
        EXPECT_EQ(en.rfind("Possible solution: Check that the monitoring service", 0), 0u) << en;
        EXPECT_EQ(el.rfind("Πιθανή λύση: Ελέγξτε ότι η υπηρεσία παρακολούθησης", 0), 0u) << el;
    }
}

// Texts must match by position, so reordering the rule table breaks this test and the chooser test
// above.
TEST(AlertExplainerTest, EveryRuleCarriesItsOwnTexts) {
    const auto& rules = ActivityAdviceRules();
    ASSERT_EQ(rules.size(), 8u);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_STREQ(rules[i].solution_en, kRuleTexts[i].first) << "rule " << i + 1;
        EXPECT_STREQ(rules[i].solution_el, kRuleTexts[i].second) << "rule " << i + 1;
    }
}

// A locale whose decimal point is a comma, as a German desktop's would be.
struct CommaDecimal : std::numpunct<char> {
    // A decimal comma, with '.' between groups of three digits. Installed globally, it changes any
    // formatting that follows the global locale.
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return '.'; }
};

TEST(AlertExplainerTest, NumbersIgnoreTheGlobalLocale) {
    // locale::global returns the previous locale. It is put back right after the two calls, before
    // any expectation, so later tests run with it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    AlertTextInput in = Input("CPU", "usage");
    in.value = 12345.678;
    const std::string line = AlertExplainer::EffectLine(in, kEnglish);
    const std::string number = StreamNumberText(85.37);
    std::locale::global(previous);
    // 12345.678 shows a point and no grouping, so the effect line's formatting ignores the comma
    // locale.
    EXPECT_EQ(line, "Effect: CPU usage is 12345.68.");
    EXPECT_EQ(number, "85.37");
    EXPECT_EQ(StreamNumberText(1.0), "1");
    EXPECT_EQ(StreamNumberText(1e12), "1e+12");
}

// KORVALIS_SOURCE_DIR must name the source tree when the test is built. Both files are read as raw
// bytes, so a save in another encoding fails the UTF-8 check or loses the Greek phrase searched
// for as UTF-8 bytes.
TEST(AlertExplainerTest, SourceFilesAreUtf8) {
    for (const char* name : {"alert_explainer.cpp", "alert_explainer_test.cpp"}) {
        std::FILE* f =
            std::fopen((std::string(KORVALIS_SOURCE_DIR) + "/Core/che/decisions/" + name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        std::string bytes;
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
        EXPECT_TRUE(korvalis::util::IsValidUtf8(bytes)) << name;
        EXPECT_NE(bytes.find("Πιθανή λύση"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace Korvalis::CHE
