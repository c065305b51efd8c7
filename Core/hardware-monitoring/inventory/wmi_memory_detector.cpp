/*
 * Reads memory-device records from a DeviceSource and turns each into a MemoryModuleInfo with
 * trimmed text, formatted capacity, speeds, voltage, type and form factor. PopulateMemoryInfo then
 * folds that list into MemoryInfo totals. DetectMemoryModules runs Initialize itself when
 * initialized_ is clear, and initialized_ is the only state kept besides the source. The
 * manufacturer comes from a chain: decoding JEDEC ID bytes pair by pair, a direct code-table
 * lookup, a part-number prefix table, and finally the raw text. Type and form-factor texts come
 * from fixed code tables, with SMBIOS form-factor codes first mapped onto the CIM indices.
 */
#include "Core/hardware-monitoring/inventory/wmi_memory_detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/text_parse.h"

namespace korvalis::hardware {
namespace {

// Text for a code outside a table or at an empty slot, e.g. 23 gives "Unknown (23)". It is not
// exactly "Unknown", so callers that fall back on that exact string stop here.
std::string UnknownCode(std::uint16_t code) { return "Unknown (" + std::to_string(code) + ")"; }

// A text property as the module record keeps it: trimmed, valid UTF-8, "Unknown" when empty.
std::string TextProperty(const std::string& raw) {
    // Trims space, tab, CR and LF at both ends, and e - b + 1 is the kept length, e.g. "
    // A1B2C3\r\n" keeps "A1B2C3". Blank input gives "Unknown" without reaching the UTF-8 pass,
    // which replaces invalid bytes (the tests expect U+FFFD).
    auto b = raw.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "Unknown";
    auto e = raw.find_last_not_of(" \t\r\n");
    std::string t = util::MakeValidUtf8(std::string_view(raw).substr(b, e - b + 1));
    return t.empty() ? "Unknown" : t;
}

// Maps code strings to maker names and is built once, on the first call. Keys come in the
// spellings LookupJedecManufacturer normalizes to: bare two-digit codes, "80"-prefixed codes,
// codes led by "7F" pairs, and a few plain-text keys such as "SNP". emplace keeps the first name
// if a key repeats.
const std::unordered_map<std::string, std::string>& JedecTable() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        auto add = [&](const char* maker, std::initializer_list<const char*> keys) {
            for (const char* k : keys) t.emplace(k, maker);
        };
        add("Samsung", {"CE", "80CE"});
        add("SK hynix", {"AD", "80AD"});
        add("Micron Technology", {"2C", "802C"});
        add("Nanya Technology", {"0B", "830B"});
        add("Winbond", {"DA"});
        add("Elpida", {"FE", "7F7FFE"});
        add("Rambus", {"40"});
        add("Infineon", {"C1"});
        add("AMD", {"01"});
        add("AMI", {"02"});
        add("Fairchild", {"83"});
        add("Fujitsu", {"04"});
        add("Harris", {"86"});
        add("Hitachi", {"07"});
        add("Intel", {"89"});
        add("Mostek", {"0D"});
        add("Motorola/Freescale", {"0E"});
        add("National Semiconductor", {"8F"});
        add("NEC", {"10"});
        add("Texas Instruments", {"97"});
        add("Toshiba", {"98"});
        add("Xilinx", {"A9"});
        add("Zilog", {"B0"});
        add("Mitsubishi", {"1C"});
        add("STMicroelectronics", {"20"});
        add("SST", {"BF"});
        add("VLSI Technology", {"B7"});
        add("Atmel", {"1F"});
        add("Lattice Semiconductor", {"C2"});
        add("NCR", {"23"});
        add("Wafer Scale Integration", {"94"});
        add("IBM", {"A4"});
        add("Tristar", {"25"});
        add("Visic", {"26"});
        add("Intl. CMOS Technology", {"A7"});
        add("SSSI", {"A8"});
        add("Microchip Technology", {"29"});
        add("Ricoh", {"2A"});
        add("VLSI", {"AB"});
        add("Kingston", {"7F98", "80F2"});
        add("Transcend", {"7F4F", "4F"});
        add("Smart Modular", {"7F94"});
        add("Qlogic", {"7F97"});
        add("Eon Silicon", {"7F1C"});
        add("ISD", {"7F9E"});
        add("LSI Logic", {"7F10"});
        add("Corsair", {"7F7F9E", "9E", "B404"});
        add("Viking", {"7F7F40"});
        add("Apacer", {"7F7F45", "45", "B604"});
        add("Marvell", {"7F7F11"});
        add("Super Talent", {"7F7FB3"});
        add("Mushkin", {"7F7FB2", "B2", "B904"});
        add("Nanya", {"7F7F7F0B"});
        add("ASint", {"7F7F7F65"});
        add("Datarath", {"7F7F7FB1"});
        add("GeIL", {"7F7F7F3F", "3F", "B504"});
        add("PNY", {"7F7F7F40", "B805"});
        add("ADATA", {"7F7F7F7F04", "98B5"});
        add("PQI", {"7F7F7F7F7F"});
        add("Team Group", {"7F7F7F7FEF", "EF"});
        add("Zeppelin", {"7F7F7F7FB0"});
        add("Patriot Memory", {"7F7F7F7F7F02", "9B85"});
        add("Crucial Technology", {"7F7F7F7F7F9B"});
        add("Crucial", {"9B"});
        add("OCZ", {"7F7F7F7F7F34", "34"});
        add("Gigaram", {"7F7F7F7F7F10"});
        add("G.Skill", {"B02A"});
        add("Ramaxel", {"7F7F7F7F7F7F43", "43"});
        add("V-Color", {"7F7F7F7F7F7F6C", "6C"});
        add("KingMax", {"7F7F7F7F7F7F64", "64"});
        add("Lexar", {"C104"});
        add("GoodRAM", {"C204"});
        add("OLOy", {"C304"});
        add("Silicon Power", {"C404"});
        add("KLEVV", {"C504"});
        add("Avexir", {"C604"});
        add("Qimonda (Infineon)", {"AD00"});
        add("Dell (OEM)", {"A699", "A79", "A80", "A81", "SNP"});
        add("HP (OEM)", {"HMT", "P", "7"});
        return t;
    }();
    return table;
}

// Part-number prefixes and the brand each implies. BrandFromPartNumber takes the longest match, so
// order matters only between equal-length prefixes, where the earlier entry wins.
const std::vector<std::pair<std::string, std::string>>& PartPrefixes() {
    static const std::vector<std::pair<std::string, std::string>> table = [] {
        std::vector<std::pair<std::string, std::string>> t;
        auto add = [&](const char* brand, std::initializer_list<const char*> prefixes) {
            for (const char* p : prefixes) t.emplace_back(p, brand);
        };
        add("G.Skill", {"F4-", "F5-"});
        add("Kingston", {"KVR", "KSM", "KCP", "KHX"});
        add("HyperX", {"HX"});
        add("Kingston Fury", {"KF"});
        add("Crucial", {"CT", "BLS"});
        add("Crucial Ballistix", {"BL"});
        add("Micron", {"MTA"});
        add("SK hynix", {"HMA", "HMC", "HMAA"});
        add("Hynix", {"HM"});
        add("Samsung", {"M378", "M471", "M47"});
        add("Corsair", {"CM", "CMK", "CMW", "CMT"});
        add("TeamGroup", {"TH", "TED", "TF"});
        add("Team", {"TL"});
        add("ADATA", {"AD"});
        add("ADATA XPG", {"AX", "AX4"});
        add("Patriot", {"P"});
        add("Patriot Viper", {"PV"});
        add("GeIL", {"GL", "G"});
        add("Apacer", {"EK", "AH"});
        add("Transcend", {"TS", "JM"});
        add("Nanya", {"NT"});
        add("PNY", {"MD", "8G"});
        add("Mushkin", {"MES", "M"});
        add("Lexar", {"LD"});
        add("GoodRAM", {"GR"});
        add("OLOy", {"MD4", "ND4"});
        add("Silicon Power", {"SP"});
        add("Klevv", {"KLE"});
        add("Avexir", {"AV"});
        add("Elixir (Nanya)", {"EL"});
        add("V7", {"V7"});
        add("Qimonda", {"Q"});
        add("VisionTek", {"V"});
        add("Thermaltake", {"TM"});
        add("Dell (OEM)", {"A699", "SNP"});
        add("HP (OEM)", {"HMT"});
        return t;
    }();
    return table;
}

// DecodeJedecIdBytes treats these names as chip suppliers, and they must equal JedecTable values
// exactly.
bool IsChipMaker(const std::string& name) {
    static const std::unordered_set<std::string> set = {"Samsung",          "SK hynix", "Micron Technology",
                                                        "Nanya Technology", "Winbond",  "Elpida"};
    return set.count(name) != 0;
}

// Names DecodeJedecIdBytes accepts as the module brand. A decoded name in neither set, such as
// "VLSI", is ignored by the decoder.
bool IsModuleBrand(const std::string& name) {
    static const std::unordered_set<std::string> set = {
        "Kingston",   "Corsair",        "G.Skill",       "Crucial",   "ADATA",   "Adata",
        "Team Group", "Patriot Memory", "Patriot",       "PNY",       "Ramaxel", "V-Color",
        "GeIL",       "Mushkin",        "Smart Modular", "Transcend", "Apacer",  "Silicon Power",
        "KLEVV",      "GoodRAM",        "OLOy",          "Lexar",     "HyperX",  "Kingston Fury"};
    return set.count(name) != 0;
}

using korvalis::platform::AsciiUpper;

}  // namespace

// The default source reads modules below the root directory "/", while the tests pass a fixture
// directory as the root.
WMIMemoryDetector::WMIMemoryDetector()
    : WMIMemoryDetector([](std::string* error) { return platform::ReadMemoryModules("/", error); }) {}

WMIMemoryDetector::WMIMemoryDetector(DeviceSource source) : source_(std::move(source)) {}

WMIMemoryDetector::~WMIMemoryDetector() { Cleanup(); }

// Only checks that the source yields a list, which is not kept. With no source, or when the source
// returns nullopt, it returns false and leaves initialized_ clear, so a later call tries again.
bool WMIMemoryDetector::Initialize() {
    if (initialized_) return true;
    std::string error;
    auto devices = source_ ? source_(&error) : std::nullopt;
    if (!devices) {
        // Virtual machines and unprivileged runs have no SMBIOS table: normal, so INFO.
        KLOG(Sensors, Info, "Memory module table not available: {}", error.empty() ? "no source" : error);
        return false;
    }
    initialized_ = true;
    return true;
}

void WMIMemoryDetector::Cleanup() { initialized_ = false; }

// Calling Initialize here also guards the unchecked source_ call below, because Initialize fails
// when source_ is empty. Numbers start at 1 and follow the source order.
std::vector<MemoryModuleInfo> WMIMemoryDetector::DetectMemoryModules() {
    std::vector<MemoryModuleInfo> modules;
    if (!initialized_ && !Initialize()) return modules;
    std::string error;
    auto devices = source_(&error);
    if (!devices) {
        KLOG(Sensors, Error, "Memory module query failed: {}", error);
        return modules;
    }
    int n = 1;
    for (const auto& d : *devices) modules.push_back(ModuleFromDevice(d, n++));
    return modules;
}

// For example, 16 GiB + 32 GiB is 51539607552 bytes, and dividing by 1048576 gives total_mb 49152,
// clamped to INT32_MAX. Manufacturer, type, form factor and rated speed come from the first module
// only.
bool WMIMemoryDetector::PopulateMemoryInfo(MemoryInfo& info) {
    auto modules = DetectMemoryModules();
    if (modules.empty()) return false;
    std::uint64_t total = 0;
    std::set<std::string> banks;
    for (const auto& m : modules) {
        total += m.capacity_bytes;
        if (!m.bank_label.empty() && m.bank_label != "Unknown") banks.insert(m.bank_label);
    }
    info.module_count = static_cast<std::int32_t>(modules.size());
    info.total_mb = static_cast<std::int32_t>(std::min<std::uint64_t>(total / 1048576, INT32_MAX));
    info.memory_manufacturer = modules.front().manufacturer;
    info.memory_type = modules.front().memory_type;
    info.memory_form_factor = modules.front().form_factor;
    info.memory_speed = modules.front().rated_speed;
    // Distinct labels are counted, with "Unknown" (TextProperty's blank result) excluded: BANK 0,
    // BANK 0, BANK 1 gives 2. When no label is usable, the module count stands in, so three blank
    // labels give 3.
    info.bank_count = banks.empty() ? info.module_count : static_cast<std::int32_t>(banks.size());
    info.modules = std::move(modules);
    return true;
}

MemoryModuleInfo WMIMemoryDetector::ModuleFromDevice(const platform::SmbiosMemoryDevice& d,
                                                     int module_number) {
    MemoryModuleInfo m;
    m.module_number = module_number;
    const std::string raw_manufacturer = TextProperty(d.manufacturer);
    m.part_number = TextProperty(d.part_number);
    m.manufacturer = ResolveManufacturer(raw_manufacturer, m.part_number);
    m.serial_number = TextProperty(d.serial_number);
    // A serial made only of zeros, such as "0", counts as absent, just like a blank one.
    if (m.serial_number == "Unknown" || m.serial_number.find_first_not_of('0') == std::string::npos) {
        m.serial_number = "N/A";
    }
    m.bank_label = TextProperty(d.bank_locator);
    m.capacity_bytes = d.size_bytes;
    // Size in GiB rounded to a whole number, e.g. 8589934592 bytes gives "8 GB".
    m.capacity = d.size_bytes == 0
                     ? "Unknown"
                     : fmt::format("{:.0f} GB", static_cast<double>(d.size_bytes) / 1073741824.0);
    m.speed_mhz = d.speed_mts;
    m.rated_speed = FormatSpeed(m.speed_mhz);
    // A zero configured speed falls back to the rated speed, so both read "3200 MHz" when only the
    // rating is set.
    m.configured_speed_mhz = d.configured_speed_mts != 0 ? d.configured_speed_mts : m.speed_mhz;
    m.configured_speed = FormatSpeed(m.configured_speed_mhz);
    // CIM code 0 maps to "Unknown", which forces the SMBIOS code and then the part number to be
    // tried.
    m.memory_type = ResolveMemoryType(0, d.memory_type, m.part_number);
    m.form_factor = FormFactorToString(CimFormFactorFromSmbios(d.form_factor));
    // Configured voltage wins over the maximum. 1350 mV gives 1.35 and "1.35V", and when both are
    // zero the text is "Unknown".
    const std::uint32_t mv = d.configured_voltage_mv != 0 ? d.configured_voltage_mv : d.max_voltage_mv;
    m.voltage_volts = static_cast<double>(mv) / 1000.0;
    m.voltage = mv == 0 ? "Unknown" : fmt::format("{:.2f}V", m.voltage_volts);
    return m;
}

std::string WMIMemoryDetector::FormatSpeed(std::uint32_t mhz) {
    return mhz == 0 ? "Unknown" : std::to_string(mhz) + " MHz";
}

// Indexed by CIM code. Slot 23 is empty and, like codes of 36 and above, gives the numbered form.
std::string WMIMemoryDetector::MemoryTypeToString(std::uint16_t code) {
    static const std::array<const char*, 36> names = {
        "Unknown",    "Other",  "DRAM",         "Synchronous DRAM",
        "Cache DRAM", "EDO",    "EDRAM",        "VRAM",
        "SRAM",       "RAM",    "ROM",          "Flash",
        "EEPROM",     "FEPROM", "EPROM",        "CDRAM",
        "3DRAM",      "SDRAM",  "SGRAM",        "RDRAM",
        "DDR",        "DDR2",   "DDR2 FB-DIMM", nullptr,
        "DDR3",       "FBD2",   "DDR4",         "LPDDR",
        "LPDDR2",     "LPDDR3", "LPDDR4",       "Logical non-volatile device",
        "HBM",        "HBM2",   "DDR5",         "LPDDR5"};
    if (code < names.size() && names[code]) return names[code];
    return UnknownCode(code);
}

// Indexed by SMBIOS code, e.g. 0x1A (26) is "DDR4". Code 2 yields plain "Unknown", which
// ResolveMemoryType treats as unresolved, and slots 0 and 0x15 to 0x17 are empty.
std::string WMIMemoryDetector::SmbiosMemoryTypeToString(std::uint16_t code) {
    static const std::array<const char*, 0x25> names = {
        nullptr,        "Other",  "Unknown", "DRAM",
        "EDRAM",        "VRAM",   "SRAM",    "RAM",
        "ROM",          "Flash",  "EEPROM",  "FEPROM",
        "EPROM",        "CDRAM",  "3DRAM",   "SDRAM",
        "SGRAM",        "RDRAM",  "DDR",     "DDR2",
        "DDR2 FB-DIMM", nullptr,  nullptr,   nullptr,
        "DDR3",         "FBD2",   "DDR4",    "LPDDR",
        "LPDDR2",       "LPDDR3", "LPDDR4",  "Logical non-volatile device",
        "HBM",          "HBM2",   "DDR5",    "LPDDR5",
        "HBM3"};
    if (code < names.size() && names[code]) return names[code];
    return UnknownCode(code);
}

std::string WMIMemoryDetector::FormFactorToString(std::uint16_t code) {
    static const std::array<const char*, 24> names = {"Unknown",     "Other", "SIP",  "DIP",  "ZIP",   "SOJ",
                                                      "Proprietary", "SIMM",  "DIMM", "TSOP", "PGA",   "RIMM",
                                                      "SODIMM",      "SRIMM", "SMD",  "SSMP", "QFP",   "TQFP",
                                                      "SOIC",        "LCC",   "PLCC", "BGA",  "FPBGA", "LGA"};
    if (code < names.size()) return names[code];
    return UnknownCode(code);
}

// Chip, row of chips and die have no CIM entry of their own and become 1, "Other". FB-DIMM becomes
// DIMM, while 0x02 and every unlisted code, 0 included, become 0, "Unknown".
std::uint16_t WMIMemoryDetector::CimFormFactorFromSmbios(std::uint8_t smbios_code) {
    switch (smbios_code) {
        case 0x01:
            return 1;  // Other
        case 0x02:
            return 0;  // Unknown
        case 0x03:
            return 7;  // SIMM
        case 0x04:
            return 2;  // SIP
        case 0x05:
            return 1;  // Chip
        case 0x06:
            return 3;  // DIP
        case 0x07:
            return 4;  // ZIP
        case 0x08:
            return 6;  // Proprietary Card
        case 0x09:
            return 8;  // DIMM
        case 0x0A:
            return 9;  // TSOP
        case 0x0B:
            return 1;  // Row of chips
        case 0x0C:
            return 11;  // RIMM
        case 0x0D:
            return 12;  // SODIMM
        case 0x0E:
            return 13;  // SRIMM
        case 0x0F:
            return 8;  // FB-DIMM
        case 0x10:
            return 1;  // Die
        default:
            return 0;
    }
}

// Normalizes the code to a key, then tries the key as is, upper-cased, with "80" in front when it
// has two characters, and finally the original input.
std::string WMIMemoryDetector::LookupJedecManufacturer(const std::string& code) {
    if (code.empty() || code == "Unknown") return "Unknown";
    const auto& table = JedecTable();
    std::string key = code;
    if (key.size() >= 4) {
        if (key.size() >= 8) {
            // An eight-or-more character code whose first and last four match collapses to them,
            // e.g. "80CE80CE" gives "80CE".
            if (key.substr(0, 4) == key.substr(key.size() - 4)) {
                key = key.substr(0, 4);
            } else {
                auto i = key.find("0000");
                if (i != std::string::npos && i > 0 && i < key.size() - 4) {
                    const std::string before = key.substr(0, i);
                    const std::string after = key.substr(i + 4);
                    if (!before.empty() && before != "0000") {
                        key = before;
                    } else if (!after.empty() && after != "0000") {
                        key = after;
                    }
                }
            }
        }
        if (key.size() == 4 && key.starts_with("00")) key = key.substr(2);
    }
    if (auto it = table.find(key); it != table.end()) return it->second;
    const std::string upper = AsciiUpper(key);
    if (auto it = table.find(upper); it != table.end()) return it->second;
    // A bare two-digit code also matches its "80" form, e.g. "F2" finds "80F2" (Kingston).
    if (upper.size() == 2) {
        if (auto it = table.find("80" + upper); it != table.end()) return it->second;
    }
    if (auto it = table.find(code); it != table.end()) return it->second;
    return "Unknown";
}

// Reads hex byte pairs: non-hex characters are dropped, digits upper-cased, an odd trailing digit
// ignored and "00" pairs skipped. Each "7F" pair extends a prefix that stays for every later pair,
// and every other pair is looked up alone, with "80", and behind the prefix. The first brand found
// is kept and the last chip maker wins, e.g. "9ECE" gives Corsair from 9E and Samsung from CE, so
// "Corsair (ICs: Samsung)".
std::string WMIMemoryDetector::DecodeJedecIdBytes(const std::string& raw) {
    if (raw.empty() || raw == "Unknown") return "Unknown";
    std::string digits;
    for (unsigned char c : raw) {
        if (std::isxdigit(c)) digits.push_back(static_cast<char>(std::toupper(c)));
    }
    if (digits.size() < 2) return "Unknown";
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        std::string p = digits.substr(i, 2);
        if (p != "00") pairs.push_back(std::move(p));
    }
    if (pairs.empty()) return "Unknown";
    std::string continuation, brand, chip;
    for (const auto& p : pairs) {
        if (p == "7F") {
            continuation += "7F";
            continue;
        }
        std::vector<std::string> candidates = {p, "80" + p};
        if (!continuation.empty()) {
            candidates.push_back(continuation + p);
            candidates.push_back(continuation + "80" + p);
        }
        for (const auto& c : candidates) {
            const std::string name = LookupJedecManufacturer(c);
            if (name == "Unknown") continue;
            if (brand.empty() && IsModuleBrand(name)) brand = name;
            if (IsChipMaker(name)) chip = name;
        }
    }
    if (!brand.empty()) {
        if (chip.empty() || chip == brand) return brand;
        return brand + " (ICs: " + chip + ")";
    }
    if (!chip.empty()) return chip;
    return "Unknown";
}

// The longest matching prefix wins, e.g. "MD4U08" matches "M", "MD" and "MD4" and gives OLOy.
std::string WMIMemoryDetector::BrandFromPartNumber(const std::string& part) {
    if (part == "Unknown" || part.size() < 2) return "Unknown";
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& entry : PartPrefixes()) {
        if (part.compare(0, entry.first.size(), entry.first) == 0 &&
            (!best || entry.first.size() > best->first.size())) {
            best = &entry;
        }
    }
    return best ? best->second : "Unknown";
}

// Only the exact text "Unknown" moves on to the next source, so "Unknown (23)" is returned as is.
// The part-number step checks DDR5 down to DDR2 in that order, and "KVR16N11/8" matches none of
// them.
std::string WMIMemoryDetector::ResolveMemoryType(std::uint16_t memory_type, std::uint16_t smbios_type,
                                                 const std::string& part) {
    std::string text = MemoryTypeToString(memory_type);
    if (text == "Unknown" && smbios_type != 0) text = SmbiosMemoryTypeToString(smbios_type);
    if (text == "Unknown" && !part.empty()) {
        auto has = [&](const char* s) { return part.find(s) != std::string::npos; };
        auto starts = [&](const char* s) { return part.starts_with(s); };
        if (has("DDR5") || starts("F5-")) {
            text = "DDR5";
        } else if (has("DDR4") || starts("F4-")) {
            text = "DDR4";
        } else if (has("DDR3")) {
            text = "DDR3";
        } else if (has("DDR2")) {
            text = "DDR2";
        }
    }
    return text;
}

// For example, raw "AB" decodes to nothing because VLSI is neither a brand nor a chip maker, but
// the direct lookup finds "VLSI". Raw "Kingston" fails every lookup and is returned as typed.
std::string WMIMemoryDetector::ResolveManufacturer(const std::string& raw, const std::string& part) {
    std::string manufacturer = "Unknown";
    const std::string decoded = DecodeJedecIdBytes(raw);
    if (decoded != "Unknown") manufacturer = decoded;
    if (manufacturer == "Unknown" || manufacturer.empty()) {
        const std::string m = LookupJedecManufacturer(raw);
        if (m != "Unknown") manufacturer = m;
    }
    if (manufacturer == "Unknown" || manufacturer.empty()) {
        const std::string b = BrandFromPartNumber(part);
        if (b != "Unknown") {
            manufacturer = b;
        } else if (!raw.empty() && raw != "Unknown" && raw != "0000" && raw != "None" && raw.size() >= 3) {
            manufacturer = raw;
        } else {
            manufacturer = "Unknown";
        }
    }
    return manufacturer;
}

}  // namespace korvalis::hardware
