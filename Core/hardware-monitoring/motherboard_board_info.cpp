/*
 * Answers the motherboard's board and BIOS identity from two sources and merges them into a
 * MotherboardInfo record. QueryWMIProperty and ReadBiosRegistryValue map board-class property
 * names and BIOS value names onto fields of platform::BoardInfo, and answer "Unknown" for anything
 * missing. BoardIdentityCache reads that BoardInfo once through std::call_once into its WMI cache.
 * Under a mutex it also parses the first sidecar motherboard hardware name into either a Super I/O
 * chip or a board name and brand. Apply fills the record from the WMI cache, lets the sidecar
 * board name and brand replace an open model and manufacturer, and finally falls back to the BIOS
 * values for fields still open.
 */
#include "Core/hardware-monitoring/motherboard_board_info.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "platform/text_parse.h"

namespace korvalis::hardware {

namespace {

using korvalis::platform::AsciiLower;
using korvalis::platform::AsciiUpper;

bool Contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// An empty text and the "Unknown" placeholder both count as "no value yet", which is the test
// every later source uses before it fills a field.
bool IsOpen(const std::string& s) { return s.empty() || s == "Unknown"; }

// Text rows point at a BoardInfo member. Number and Missing rows carry a null member, and
// QueryWMIProperty answers "Unknown" for both.
enum class Kind { Text, Number, Missing };

struct PropertySource {
    const char* cls;
    const char* property;
    Kind kind;
    // Pointer to the optional text field of BoardInfo that answers this row; null for Number and
    // Missing rows.
    std::optional<std::string> platform::BoardInfo::*member;
};

// The board class properties the firmware tables answer. The SMBIOS version numbers are numbers
// in the board classes, so they never answer as text.
const PropertySource kProperties[] = {
    {"Win32_BaseBoard", "Manufacturer", Kind::Text, &platform::BoardInfo::board_vendor},
    {"Win32_BaseBoard", "Product", Kind::Text, &platform::BoardInfo::board_name},
    {"Win32_BaseBoard", "SerialNumber", Kind::Text, &platform::BoardInfo::board_serial},
    {"Win32_BaseBoard", "Version", Kind::Text, &platform::BoardInfo::board_version},
    {"Win32_BaseBoard", "PartNumber", Kind::Missing, nullptr},
    {"Win32_BIOS", "SMBIOSBIOSVersion", Kind::Text, &platform::BoardInfo::bios_version},
    {"Win32_BIOS", "ReleaseDate", Kind::Text, &platform::BoardInfo::bios_date},
    {"Win32_BIOS", "SMBIOSMajorVersion", Kind::Number, nullptr},
    {"Win32_BIOS", "SMBIOSMinorVersion", Kind::Number, nullptr},
    {"Win32_Processor", "SocketDesignation", Kind::Text, &platform::BoardInfo::cpu_socket},
};

// Reads a leading integer the way std::stoi does (blanks, a sign, digits, anything after), but
// as a value: nullopt when there are no digits or the number does not fit.
std::optional<int> LeadingInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // std::from_chars rejects a leading '+' but takes a '-', so only the plus is skipped by hand.
    if (i < s.size() && s[i] == '+') ++i;
    int value = 0;
    // from_chars stops at the first non-digit, so " +7x" gives 7. No digits gives invalid_argument
    // and a too-large number gives result_out_of_range; the next line turns both into nullopt.
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

// Finds the class and property by a linear scan of kProperties, and the first matching row
// decides. A Number row logs and answers "Unknown" without reading the board. A Missing row or an
// unset optional also answers "Unknown". A set optional is returned as held, which may be an empty
// string; Apply later turns that into "Unknown". A pair that is not in the table is logged at
// warning level.
std::string QueryWMIProperty(const platform::BoardInfo& board, const std::string& cls,
                             const std::string& property) {
    const std::string what = cls + "." + property;
    // Missing firmware values are normal on Linux (virtual machines, no DMI tables) and come
    // back at every start: INFO, not WARN.
    for (const auto& p : kProperties) {
        if (cls != p.cls || property != p.property) continue;
        if (p.kind == Kind::Number) {
            KLOG(Sensors, Info, "QueryWMIProperty: Property {} has unexpected type: 3", what);
            return "Unknown";
        }
        const std::optional<std::string>* value = p.member ? &(board.*(p.member)) : nullptr;
        if (value == nullptr || !value->has_value()) {
            KLOG(Sensors, Info, "QueryWMIProperty: Property {} is NULL", what);
            return "Unknown";
        }
        KLOG(Sensors, Info, "QueryWMIProperty: Successfully retrieved {} = {}", what, **value);
        return **value;
    }
    KLOG(Sensors, Warn, "QueryWMIProperty: ExecQuery failed for query: SELECT {} FROM {}", property, cls);
    return "Unknown";
}

// Reads the firmware tables afresh on each call. The cache instead passes its one stored read to
// the BoardInfo form.
std::string QueryWMIProperty(const std::string& cls, const std::string& property) {
    return QueryWMIProperty(platform::ReadBoardInfo(), cls, property);
}

// Maps each known value name to its BoardInfo field, and "BIOSVersion" and "SMBIOSBIOSVersion"
// share bios_version. The release numbers become decimal text only when present, so
// bios_major_release 5 gives "5". Unknown names, unset fields and empty texts all give "Unknown".
std::string ReadBiosRegistryValue(const platform::BoardInfo& board, const std::string& name) {
    std::optional<std::string> value;
    if (name == "BaseBoardProduct")
        value = board.board_name;
    else if (name == "BaseBoardManufacturer")
        value = board.board_vendor;
    else if (name == "BaseBoardVersion")
        value = board.board_version;
    else if (name == "BIOSVersion" || name == "SMBIOSBIOSVersion")
        value = board.bios_version;
    else if (name == "BIOSReleaseDate")
        value = board.bios_date;
    else if (name == "BiosMajorRelease" && board.bios_major_release)
        value = std::to_string(*board.bios_major_release);
    else if (name == "BiosMinorRelease" && board.bios_minor_release)
        value = std::to_string(*board.bios_minor_release);
    return value && !value->empty() ? *value : "Unknown";
}

// Splits on '/' and drops empty pieces, so "//05//06/2023" yields 05, 06 and 2023. A piece count
// other than three, or a first or second piece without a leading integer, leaves the text as it
// came.
std::string NormalizeBiosDate(const std::string& date) {
    if (date.find('/') == std::string::npos) return date;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // When no slash is left, end becomes size and start becomes size+1, which ends the loop right
    // after the final piece.
    while (start <= date.size()) {
        std::size_t end = date.find('/', start);
        if (end == std::string::npos) end = date.size();
        if (end > start) parts.push_back(date.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() != 3) return date;
    auto first = LeadingInt(parts[0]);
    auto second = LeadingInt(parts[1]);
    if (!first || !second) return date;
    // The first two parts are swapped unless the first is above 12 and the second at most 12. So
    // "04/27/2023" (4 ≤ 12) gives "27/04/2023" and "05/06/2023" gives "06/05/2023", while
    // "13/05/2023" and the year-first "2023/05/06" stay. The third part is never checked.
    if (*first <= 12 || *second > 12) return parts[1] + "/" + parts[0] + "/" + parts[2];
    return parts[0] + "/" + parts[1] + "/" + parts[2];
}

// An empty source is replaced by a lambda that reads the live firmware tables, so source_ is
// always callable.
BoardIdentityCache::BoardIdentityCache(BoardSource source)
    : source_(source ? std::move(source) : BoardSource([] { return platform::ReadBoardInfo(); })) {}

// A function-local static, so concurrent first calls construct it only once.
BoardIdentityCache& BoardIdentityCache::Instance() {
    static BoardIdentityCache cache;
    return cache;
}

// call_once runs the body in exactly one caller, and any concurrent callers block until it
// returns, so board_ and wmi_ are fully written before anyone reads them. filled_now is local and
// is set only in the caller that ran the body, so the reuse message appears only for later callers
// that ask for it.
void BoardIdentityCache::EnsureWmiFilled(bool log_reuse) {
    bool filled_now = false;
    std::call_once(wmi_once_, [&] {
        KLOG(Sensors, Info, "Initializing WMI motherboard cache (one-time query)...");
        board_ = source_();
        wmi_.manufacturer = QueryWMIProperty(board_, "Win32_BaseBoard", "Manufacturer");
        wmi_.product = QueryWMIProperty(board_, "Win32_BaseBoard", "Product");
        wmi_.bios_version = QueryWMIProperty(board_, "Win32_BIOS", "SMBIOSBIOSVersion");
        wmi_.release_date = QueryWMIProperty(board_, "Win32_BIOS", "ReleaseDate");
        wmi_.socket = QueryWMIProperty(board_, "Win32_Processor", "SocketDesignation");
        wmi_.serial = QueryWMIProperty(board_, "Win32_BaseBoard", "SerialNumber");
        // PartNumber is a Missing row, so this is always "Unknown".
        wmi_.part_number = QueryWMIProperty(board_, "Win32_BaseBoard", "PartNumber");
        wmi_.version = QueryWMIProperty(board_, "Win32_BaseBoard", "Version");
        wmi_.smbios_bios_version = wmi_.bios_version;  // the same property
        // Both SMBIOS numbers are Number rows in kProperties, so they are always "Unknown" here;
        // Apply fills them from BiosMajorRelease and BiosMinorRelease instead.
        wmi_.smbios_major = QueryWMIProperty(board_, "Win32_BIOS", "SMBIOSMajorVersion");
        wmi_.smbios_minor = QueryWMIProperty(board_, "Win32_BIOS", "SMBIOSMinorVersion");
        wmi_.filled = true;
        filled_now = true;
        KLOG(Sensors, Debug, "WMI motherboard cache initialized successfully");
    });
    if (!filled_now && log_reuse)
        KLOG(Sensors, Debug, "Using cached WMI motherboard data (no queries needed)");
}

std::string BoardIdentityCache::BoardManufacturer() {
    EnsureWmiFilled(false);
    return wmi_.manufacturer;  // written once inside call_once, read-only afterwards
}

// Copies under lhm_mutex_, so the caller never sees a half-written parse from a concurrent Apply.
LhmBoardCache BoardIdentityCache::LhmSnapshot() {
    std::lock_guard lock(lhm_mutex_);
    return lhm_;
}

WmiBoardCache BoardIdentityCache::WmiSnapshot() {
    EnsureWmiFilled(false);
    return wmi_;
}

// Runs three stages in order: the sidecar parse under lhm_mutex_, the copy from the WMI cache,
// then the BIOS value fallbacks. Each later source fills only open fields, so the order sets the
// priority: board class first, then the sidecar's board name and brand, then the BIOS values.
void BoardIdentityCache::Apply(MotherboardInfo& info, const AllSensorData* sensors) {
    LhmBoardCache lhm;
    {
        std::lock_guard lock(lhm_mutex_);
        // superio_detected is never cleared. Once a chip name was seen, complete stays false and
        // this parse runs again on every call with sensors. A null sensors pointer skips the parse
        // and keeps whatever was learnt.
        if (sensors != nullptr && !lhm_.complete) {
            KLOG(Sensors, Debug, "Initializing LHM motherboard cache (one-time parsing)...");
            try {
                const LHMSensorData* first = nullptr;
                // Only the first sensor with a non-empty Hardware name is parsed. When no sensor
                // has one, lhm_ keeps its fields and only complete is recomputed.
                for (const auto& s : sensors->motherboard) {
                    if (!s.Hardware.empty()) {
                        first = &s;
                        break;
                    }
                }
                if (first != nullptr) {
                    const std::string& name = first->Hardware;
                    const std::string upper = AsciiUpper(name);
                    const char* chip_vendor = nullptr;
                    // The vendor checks are substring tests on the upper-cased name, taken in this
                    // order. So "SPRITE BOARD" counts as ITE through the "ITE" inside "SPRITE".
                    if (Contains(upper, "NUVOTON") || Contains(upper, "NCT6") || Contains(upper, "NCT5")) {
                        chip_vendor = "Nuvoton";
                    } else if (Contains(upper, "IT87") || Contains(upper, "IT86") || Contains(upper, "ITE")) {
                        chip_vendor = "ITE";
                    } else if (Contains(upper, "WINBOND") || Contains(upper, "W836") ||
                               Contains(upper, "W837")) {
                        chip_vendor = "Winbond";
                    } else if (Contains(upper, "FINTEK") || Contains(upper, "F718") ||
                               Contains(upper, "F712")) {
                        chip_vendor = "Fintek";
                    } else if (Contains(upper, "SMSC")) {
                        chip_vendor = "SMSC";
                    }
                    if (chip_vendor != nullptr) {
                        if (std::string(chip_vendor) == "Nuvoton") {
                            KLOG(Sensors, Debug, "LHM detected Nuvoton SuperIO chip: {}", name);
                        } else {
                            KLOG(Sensors, Info, "LHM detected {} SuperIO chip: {}", chip_vendor, name);
                        }
                        lhm_.superio_detected = true;
                        // A re-parse overwrites superio_chip with the name seen in this call.
                        lhm_.superio_chip = name;
                    } else {
                        KLOG(Sensors, Info, "LHM detected motherboard: {} (from {} sensors)", name,
                             sensors->motherboard.size());
                        lhm_.board_name = name;
                        static const std::pair<const char*, const char*> kBrands[] = {
                            {"MSI", "MSI"},       {"ASUS", "ASUS"},       {"GIGABYTE", "Gigabyte"},
                            {"ASROCK", "ASRock"}, {"BIOSTAR", "Biostar"}, {"EVGA", "EVGA"}};
                        bool found = false;
                        for (const auto& [key, brand] : kBrands) {
                            if (Contains(upper, key)) {
                                lhm_.brand = brand;
                                found = true;
                                break;
                            }
                        }
                        // Without a listed brand, the first word before a blank becomes the brand,
                        // with only its first letter upper-case: "DELL 0KWVT8" gives "Dell". A
                        // name with no blank, such as "Board", gives no brand. blank > 0 keeps
                        // word non-empty, so word[0] exists.
                        std::size_t blank = upper.find(' ');
                        if (!found && blank != std::string::npos && blank > 0) {
                            std::string word = AsciiLower(upper.substr(0, blank));
                            word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
                            lhm_.brand = word;
                        }
                    }
                }
                // complete is true only for a recognised board. A chip, or no name at all, leaves
                // it false, so the next call with sensors tries again.
                lhm_.complete = !lhm_.superio_detected && !lhm_.board_name.empty();
            } catch (const std::exception& e) {
                KLOG(Sensors, Error, "Error extracting LHM static info: {}", e.what());
            }
        }
        // The copy lets the rest of Apply run without holding lhm_mutex_.
        lhm = lhm_;
    }
    // With a board recognised, superio_chip is empty and overwrites the record's value with "".
    // When nothing was learnt, info keeps what it held.
    if (lhm.complete || lhm.superio_detected) info.superio_chip = lhm.superio_chip;
    if (lhm.complete) KLOG(Sensors, Info, "Using cached LHM motherboard data");

    // Passing true logs the reuse message on every Apply after the first fill.
    EnsureWmiFilled(true);
    info.manufacturer = wmi_.manufacturer;
    info.model = wmi_.product;
    info.name = info.model;
    info.bios_version = wmi_.bios_version;
    info.bios_date = wmi_.release_date;
    info.socket = wmi_.socket;
    info.motherboard_serial = wmi_.serial;
    info.motherboard_part_number = wmi_.part_number;
    info.motherboard_version = wmi_.version;
    info.smbios_version = wmi_.smbios_bios_version;
    info.smbios_major_version = wmi_.smbios_major;
    info.smbios_minor_version = wmi_.smbios_minor;
    // QueryWMIProperty returns a set but empty firmware text as it is. Turning empties into
    // "Unknown" here leaves IsOpen a single shape to test afterwards.
    for (std::string* s :
         {&info.manufacturer, &info.model, &info.name, &info.bios_version, &info.bios_date, &info.socket,
          &info.motherboard_serial, &info.motherboard_part_number, &info.motherboard_version,
          &info.smbios_version, &info.smbios_major_version, &info.smbios_minor_version}) {
        if (s->empty()) *s = "Unknown";
    }

    // The sidecar's board name and brand replace only open fields, and only when a board, not a
    // chip, was recognised.
    if (lhm.complete) {
        if (IsOpen(info.model) && !lhm.board_name.empty()) {
            info.model = lhm.board_name;
            info.name = lhm.board_name;
        }
        if (IsOpen(info.manufacturer) && !lhm.brand.empty()) info.manufacturer = lhm.brand;
    }

    // Fills member only if it is still open and the BIOS value has text. Only the date value is
    // passed through NormalizeBiosDate, so a date from this path may be reordered, while one from
    // the board class keeps its firmware form.
    auto fallback = [&](std::string& member, const char* value_name, bool normalize_date = false) {
        if (!IsOpen(member)) return;
        // board_ is the BoardInfo stored by EnsureWmiFilled above, so these fallbacks read no
        // firmware.
        std::string v = ReadBiosRegistryValue(board_, value_name);
        if (IsOpen(v)) return;
        member = normalize_date ? NormalizeBiosDate(v) : v;
    };
    // name follows model only when the fallback filled a model that was open. Otherwise name keeps
    // the value set from the board class or the sidecar.
    bool model_was_open = IsOpen(info.model);
    fallback(info.model, "BaseBoardProduct");
    if (model_was_open && !IsOpen(info.model)) info.name = info.model;
    fallback(info.manufacturer, "BaseBoardManufacturer");
    fallback(info.motherboard_version, "BaseBoardVersion");
    fallback(info.bios_version, "BIOSVersion");
    fallback(info.bios_date, "BIOSReleaseDate", true);
    fallback(info.smbios_version, "SMBIOSBIOSVersion");
    // The WMI numbers are always "Unknown", so on a board with release numbers these two give
    // texts such as "5" and "17".
    fallback(info.smbios_major_version, "BiosMajorRelease");
    fallback(info.smbios_minor_version, "BiosMinorRelease");
    // Composes "major.minor", such as "5.17", only when neither source gave a version text.
    if (IsOpen(info.smbios_version) && info.smbios_major_version != "Unknown" &&
        info.smbios_minor_version != "Unknown") {
        info.smbios_version = info.smbios_major_version + "." + info.smbios_minor_version;
    }

    KLOG(Sensors, Debug,
         "Motherboard static data: manufacturer={}, model={}, wmi_product={}, lhm_name={}, superio={}",
         info.manufacturer, info.model, wmi_.product, lhm.board_name,
         lhm.superio_detected ? "true" : "false");
    if (lhm.superio_detected) {
        KLOG(Sensors, Debug, "Using WMI for all motherboard static info (LHM detected SuperIO chip)");
    } else {
        KLOG(Sensors, Debug, "Using WMI for all motherboard static info (standard approach)");
    }
}

// A case-insensitive substring test. "Unknown" contains no "dell", so a board without a
// manufacturer answers false.
bool IsDellSystem(BoardIdentityCache& cache) {
    return AsciiLower(cache.BoardManufacturer()).find("dell") != std::string::npos;
}

}  // namespace korvalis::hardware
