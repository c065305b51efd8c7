/*
 * Reads hardware sensor values from a Linux sysfs and procfs tree, rooted at a configurable path,
 * and sorts them into the CPU, GPU, storage, memory, motherboard and battery lists of
 * AllSensorData. Discover walks the hwmon chips, classifies each one by driver name and records
 * its input channels. Read reuses that list until kRediscoverInterval has passed, and reads
 * channel values through KeptFiles, which keeps descriptors open between calls. Thermal zones, DRM
 * cards, RAPL energy counters, /proc/stat, /proc/meminfo and power_supply entries cover what hwmon
 * does not show. Package power and CPU load need two samples, so the constructor takes the first
 * one and ReadCpuRates refreshes them only once kRateInterval has elapsed, repeating the cached
 * values in between.
 */
#include "LHMService/sidecar/sysfs_sensors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/board_info.h"
#include "platform/cpu_topology.h"
#include "platform/files.h"
#include "platform/kept_file.h"
#include "platform/memory_status.h"
#include "platform/text_parse.h"
#include "platform/thermal_zones.h"

namespace korvalis::sidecar {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Readings outside this window come from unconnected inputs (nct67xx reports -62 or 127).
constexpr double kMinTemperature = -55.0;
constexpr double kMaxTemperature = 150.0;

// Returns an empty string when s holds only spaces, tabs, CR or LF; otherwise returns a copy with
// those characters cut from both ends.
std::string Trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// A file that is empty or holds only whitespace counts as absent, just like one that cannot be
// read, so callers have one "no value" case to handle.
std::optional<std::string> ReadText(const fs::path& p, std::size_t cap = 4096) {
    auto text = platform::ReadFileBounded(p, cap);
    if (!text) return std::nullopt;
    std::string t = Trim(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Succeeds only when from_chars consumes the whole string. "42 ", "12abc" and "" all give nullopt,
// as do "-1" for an unsigned type and values that overflow T. Callers must trim first.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Opens the file afresh on every call, unlike KeptFiles::ReadInt. The 64-byte cap is enough for
// one sysfs integer.
std::optional<long long> ReadInt(const fs::path& p) {
    auto t = ReadText(p, 64);
    if (!t) return std::nullopt;
    return ParseNumber<long long>(*t);
}

std::optional<std::uint64_t> ReadU64(const fs::path& p) {
    auto t = ReadText(p, 64);
    if (!t) return std::nullopt;
    return ParseNumber<std::uint64_t>(*t);
}

// Turns sysfs labels such as "SVI2_Core" into display names such as "SVI2 Core".
std::string Underscores(std::string s) {
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

// hardware is taken by reference and copied, because callers pass one name to many sensors; the
// other strings are moved in.
LHMSensorData Sensor(std::string type, std::string name, double value, const std::string& hardware,
                     std::string identifier) {
    LHMSensorData s;
    s.Type = std::move(type);
    s.Name = std::move(name);
    s.Value = value;
    s.Hardware = hardware;
    s.Identifier = std::move(identifier);
    return s;
}

// Numbered entries of a folder ("hwmon3", "card0", "thermal_zone2") in numeric order.
std::vector<std::pair<int, fs::path>> NumberedEntries(const fs::path& dir, std::string_view prefix) {
    // Entries whose text after the prefix is not a plain number are dropped, because ParseNumber
    // rejects trailing text. Sorting the (number, path) pairs orders them numerically, so hwmon10
    // comes after hwmon9 rather than after hwmon1.
    std::vector<std::pair<int, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return found;
    // increment with an error code ends the walk with whatever was found so far when an entry
    // vanishes mid-iteration, instead of throwing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        if (auto n = ParseNumber<int>(std::string_view(name).substr(prefix.size()))) {
            found.emplace_back(*n, it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Resolves symlinks so that one PCI device reached through hwmonN/device and through
// drm/cardN/device yields the same key. Any resolution error gives an empty string.
std::string CanonicalOrEmpty(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? std::string() : c.string();
}

// One input channel of a hwmon chip, converted to the unit the consumers expect.
struct Channel {
    std::string kind;  // temp, in, curr, power, fan, pwm, freq
    // The number in the attribute's file name: temp2_input gives 2.
    int index = 0;
    double value = 0.0;
    std::string label;
    // The attribute file name, for example "temp2_input"; it ends each sensor identifier.
    std::string attribute;
    // Multiplies the raw integer from the file to give the consumer's unit.
    double scale = 1.0;
    fs::path file;
};

// Gives each kind its position in the fixed list. Unknown kinds get 7, so they sort after all
// known kinds.
int KindOrder(const std::string& kind) {
    static const char* const kOrder[] = {"temp", "in", "curr", "power", "fan", "pwm", "freq"};
    for (int i = 0; i < 7; ++i) {
        if (kind == kOrder[i]) return i;
    }
    return 7;
}

// The input channels of a hwmon chip with their labels and units; values are read separately.
std::vector<Channel> DiscoverChannels(const fs::path& dir) {
    // (kind, index) -> (priority of the attribute, channel); power*_input beats power*_average.
    std::map<std::pair<std::string, int>, std::pair<int, Channel>> found;
    // The map keys on (kind, index), so it sorts kinds alphabetically; the KindOrder sort at the
    // end restores the intended order.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string file = it->path().filename().string();
        // The kind is the text before the first digit. For "temp2_input" that gives kind "temp",
        // index 2 and suffix "_input". Files with no digit, or starting with one, such as "name"
        // or "uevent", are skipped.
        std::size_t digit = file.find_first_of("0123456789");
        if (digit == std::string::npos || digit == 0) continue;
        std::size_t digits_end = file.find_first_not_of("0123456789", digit);
        std::string kind = file.substr(0, digit);
        auto index = ParseNumber<int>(std::string_view(file).substr(
            digit, (digits_end == std::string::npos ? file.size() : digits_end) - digit));
        // A digit run too long for an int fails ParseNumber, and the file is skipped.
        if (!index) continue;
        std::string suffix = digits_end == std::string::npos ? "" : file.substr(digits_end);
        int priority = 0;
        double scale = 1.0;
        if (kind == "pwm" && suffix.empty()) {
            // A bare pwmN holds a duty cycle from 0 to 255, shown as a percentage: 128 gives about
            // 50.2.
            scale = 100.0 / 255.0;
        } else if (suffix == "_input" && (kind == "temp" || kind == "in" || kind == "curr")) {
            // Millidegrees, millivolts and milliamps are converted to units: 45000 gives 45.0.
            scale = 1.0 / 1000.0;
        } else if (suffix == "_input" && kind == "fan") {
            scale = 1.0;
        } else if (suffix == "_input" && kind == "freq") {
            // Hertz to megahertz: 1800000000 gives 1800.
            scale = 1.0 / 1e6;
        } else if (kind == "power" && (suffix == "_input" || suffix == "_average")) {
            // Microwatts to watts. _input gets the higher priority, so it wins over _average
            // whatever order the directory lists them in.
            scale = 1.0 / 1e6;
            priority = suffix == "_input" ? 2 : 1;
        } else {
            continue;
        }
        auto key = std::make_pair(kind, *index);
        auto existing = found.find(key);
        // An entry of equal or higher priority is kept. Every kind other than power has priority
        // 0, so the first matching file seen for its (kind, index) stays.
        if (existing != found.end() && existing->second.first >= priority) continue;
        Channel ch;
        ch.kind = kind;
        ch.index = *index;
        ch.attribute = file;
        ch.scale = scale;
        ch.file = it->path();
        found[key] = {priority, ch};
    }
    std::vector<Channel> out;
    for (auto& [key, entry] : found) {
        Channel ch = entry.second;
        // Labels are read only for the channels that were kept. A missing label file gives an
        // empty label, and the naming code later falls back to generic names.
        ch.label = ReadText(dir / (ch.kind + std::to_string(ch.index) + "_label"), 256).value_or("");
        out.push_back(std::move(ch));
    }
    // Orders channels as temp, in, curr, power, fan, pwm, freq, each by index.
    std::sort(out.begin(), out.end(), [](const Channel& a, const Channel& b) {
        int ka = KindOrder(a.kind), kb = KindOrder(b.kind);
        return ka != kb ? ka < kb : a.index < b.index;
    });
    return out;
}

// Current values of discovered channels; unreadable inputs (ENODATA, a disabled channel) and
// temperatures of unconnected inputs are left out.
template <typename ReadIntFn>
std::vector<Channel> ReadValues(const std::vector<Channel>& channels, ReadIntFn&& read_int) {
    // read_int is a parameter so that Read can pass the kept-descriptor reader. A failed read
    // drops the channel for this call only.
    std::vector<Channel> out;
    out.reserve(channels.size());
    for (const Channel& spec : channels) {
        auto raw = read_int(spec.file);
        if (!raw) continue;
        Channel ch = spec;
        // value is the raw integer times the channel scale, for example 52000 times 1/1000 gives
        // 52.0 °C.
        ch.value = static_cast<double>(*raw) * ch.scale;
        // The bounds are exclusive: exactly -55 or 150 is dropped as well.
        if (ch.kind == "temp" && (ch.value <= kMinTemperature || ch.value >= kMaxTemperature)) continue;
        out.push_back(std::move(ch));
    }
    return out;
}

const char* TypeOf(const std::string& kind) {
    if (kind == "temp") return "Temperature";
    if (kind == "in") return "Voltage";
    if (kind == "curr") return "Current";
    if (kind == "power") return "Power";
    if (kind == "fan") return "Fan";
    if (kind == "pwm") return "Control";
    if (kind == "freq") return "Clock";
    return "Unknown";
}

// Default names of the nct67xx voltage inputs, in input order.
const char* NuvotonVoltageName(int index) {
    static const char* const kNames[] = {"Vcore",      "Voltage #2", "AVCC", "+3.3V", "Voltage #5",
                                         "Voltage #6", "Voltage #7", "3VSB", "VBAT",  "VTT"};
    return index >= 0 && index < 10 ? kNames[index] : nullptr;
}

std::string GenericName(const Channel& ch) {
    // A driver label always wins over a generated name.
    if (!ch.label.empty()) return Underscores(ch.label);
    if (ch.kind == "temp") return "Temperature #" + std::to_string(ch.index);
    // Voltage inputs start at in0, so the shown number is shifted by one: in0 becomes "Voltage
    // #1". Other kinds keep their index.
    if (ch.kind == "in") return "Voltage #" + std::to_string(ch.index + 1);
    if (ch.kind == "curr") return "Current #" + std::to_string(ch.index);
    if (ch.kind == "power") return "Power #" + std::to_string(ch.index);
    if (ch.kind == "fan") return "Fan #" + std::to_string(ch.index);
    if (ch.kind == "pwm") return "Fan Control #" + std::to_string(ch.index);
    // Every kind not matched above, which in practice means freq, ends up here.
    return "Clock #" + std::to_string(ch.index);
}

// Discover skips hwmon chips hosted on these devices; batteries are reported by ReadBatteries
// instead.
bool IsPowerSupplyDevice(const fs::path& device) {
    auto type = ReadText(device / "type", 64);
    return type && (*type == "Battery" || *type == "Mains" || *type == "USB" || *type == "UPS" ||
                    *type == "Wireless");
}

bool IsNetworkDevice(const fs::path& device) {
    std::error_code ec;
    // A "net" or "ieee80211" subfolder marks a network adapter. A filesystem error counts as "not
    // present".
    return fs::exists(device / "net", ec) || fs::exists(device / "ieee80211", ec);
}

std::string VendorShortName(std::string_view vendor_hex) {
    // The three vendor ids shown get short names. Any other id returns empty, so GpuName falls
    // back to the pci.ids vendor name or "GPU".
    if (vendor_hex == "1002") return "AMD";
    if (vendor_hex == "10de") return "NVIDIA";
    if (vendor_hex == "8086") return "Intel";
    return {};
}

// Vendor and device names from a pci.ids text; empty when not listed.
std::pair<std::string, std::string> LookupPciIds(std::string_view ids, std::string_view vendor,
                                                 std::string_view device) {
    // Expects the pci.ids layout: a vendor line has four hex digits at column 0, two spaces, then
    // the name. A device line has one tab, four digits, two spaces, then the name. Subsystem lines
    // with two tabs are ignored, and the search stops at the next vendor line after a match. The
    // comparison is literal, so the ids must be lowercase four-digit text, as HexId produces.
    std::string vendor_name, device_name;
    bool in_vendor = false;
    while (!ids.empty()) {
        std::size_t nl = ids.find('\n');
        std::string_view line = ids.substr(0, nl);
        ids = nl == std::string_view::npos ? std::string_view() : ids.substr(nl + 1);
        // Blank lines and comment lines are skipped both before and inside the matched vendor
        // block.
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            if (in_vendor) break;
            if (line.size() > 6 && line.substr(0, 4) == vendor && line.substr(4, 2) == "  ") {
                vendor_name = Trim(line.substr(6));
                in_vendor = true;
            }
            continue;
        }
        if (in_vendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == device &&
            line.substr(5, 2) == "  ") {
            device_name = Trim(line.substr(7));
            break;
        }
    }
    return {vendor_name, device_name};
}

// Strips a "0x" prefix and lowercases the rest, so "0x10DE" becomes "10de" and matches both
// VendorShortName and the pci.ids text.
std::string HexId(const fs::path& p) {
    auto t = ReadText(p, 32);
    if (!t) return {};
    std::string s = *t;
    if (s.starts_with("0x")) s = s.substr(2);
    return platform::AsciiLower(s);
}

}  // namespace

// Matches exact driver names or prefixes. Wireless chips are marked Skip, and any unrecognised
// name falls through to Board, so unknown chips still show under the motherboard.
HwmonKind ClassifyHwmon(std::string_view name) {
    if (name == "coretemp" || name == "k10temp" || name == "zenpower" || name == "cpu_thermal" ||
        name == "via_cputemp") {
        return HwmonKind::Cpu;
    }
    if (name == "amdgpu" || name == "radeon" || name == "nouveau" || name == "i915" || name == "xe") {
        return HwmonKind::Gpu;
    }
    if (name == "nvme" || name == "drivetemp") return HwmonKind::Storage;
    if (name == "jc42" || name == "spd5118" || name == "ee1004") return HwmonKind::Memory;
    if (name.starts_with("iwlwifi") || name.starts_with("mt79") || name.starts_with("ath1"))
        return HwmonKind::Skip;
    if (name.starts_with("nct") || name.starts_with("it8") || name.starts_with("w83") ||
        name.starts_with("f71") || name.starts_with("f81") || name.starts_with("sch5") ||
        name.starts_with("smsc")) {
        return HwmonKind::SuperIo;
    }
    return HwmonKind::Board;
}

// Upper-cases the driver name and prefixes the vendor: "nct6798" gives "Nuvoton NCT6798". An
// unlisted prefix yields the upper-cased name alone.
std::string SuperIoHardwareName(std::string_view driver) {
    std::string chip = platform::AsciiUpper(driver);
    if (driver.starts_with("nct")) return "Nuvoton " + chip;
    if (driver.starts_with("it8")) return "ITE " + chip;
    if (driver.starts_with("w83")) return "Winbond " + chip;
    if (driver.starts_with("f71") || driver.starts_with("f81")) return "Fintek " + chip;
    if (driver.starts_with("sch5") || driver.starts_with("smsc")) return "SMSC " + chip;
    return chip;
}

// Matches a prefix, so trailing text such as " PCIe" after the rate is ignored. Unlisted speeds
// return 0, which AddGpuDeviceSensors treats as "no sensor".
int PcieGenerationFromSpeed(std::string_view speed) {
    static const std::pair<const char*, int> kRates[] = {{"2.5 GT/s", 1},  {"5.0 GT/s", 2}, {"5 GT/s", 2},
                                                         {"8.0 GT/s", 3},  {"8 GT/s", 3},   {"16.0 GT/s", 4},
                                                         {"32.0 GT/s", 5}, {"64.0 GT/s", 6}};
    for (const auto& [text, gen] : kRates) {
        if (speed.starts_with(text)) return gen;
    }
    return 0;
}

// A counter that went down is taken to have wrapped at max_range_uj. For example, before 900,
// after 100 and max 1000 give a delta of 200 µJ, which over 2 s is 0.0001 W. When max_range_uj is
// not above before, which includes a max of 0 for an unreadable range file, a decrease gives
// nullopt. seconds must be positive, which rules out dividing by zero.
std::optional<double> EnergyToWatts(std::uint64_t before_uj, std::uint64_t after_uj,
                                    std::uint64_t max_range_uj, double seconds) {
    if (seconds <= 0.0) return std::nullopt;
    std::uint64_t delta;
    if (after_uj >= before_uj) {
        delta = after_uj - before_uj;
    } else if (max_range_uj > before_uj) {
        delta = (max_range_uj - before_uj) + after_uj;
    } else {
        return std::nullopt;
    }
    return static_cast<double>(delta) / 1e6 / seconds;
}

// Hot files stay open between readings and are read again from offset 0: procfs and sysfs
// produce fresh text on every read. A file that fails to read is closed and opened afresh on
// its next use, so a device that went away and came back is found again.
class SysfsSensorReader::KeptFiles {
  public:
    // Copying is deleted because each entry holds an open file, and the shared buffer backs the
    // returned views.
    KeptFiles() = default;
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;

    // The whole file; nullopt when it cannot be opened or read, or holds more than `cap` bytes.
    // The text stays valid until the next call.
    std::optional<std::string_view> Read(const fs::path& path, std::size_t cap) {
        // Entries are keyed by the native path string, so the same file reached by a different
        // spelling gets its own descriptor.
        auto it = files_.find(path.native());
        if (it == files_.end()) {
            // At 512 entries every descriptor is dropped at once, and they are reopened lazily as
            // they are used again.
            if (files_.size() >= kMaxKept) Clear();  // bounded: devices come and go
            it = files_.emplace(path.native(), korvalis::platform::KeptFile(path, cap)).first;
        }
        // Each read fills the shared buf_, which is why the returned view lasts only until the
        // next Read.
        const korvalis::platform::KeptRead r = it->second.Read(buf_);
        // Only Failed drops the entry. Other non-Ok results return nullopt but keep the descriptor
        // open.
        if (r.status == korvalis::platform::KeptReadStatus::Failed) {
            files_.erase(it);  // opened afresh on its next use
            return std::nullopt;
        }
        if (!r.Ok()) return std::nullopt;
        return r.text;
    }

    // Trims the view in place and parses it without building a std::string. 64 bytes is enough for
    // one sysfs number.
    std::optional<long long> ReadInt(const fs::path& path) {
        auto text = Read(path, 64);
        if (!text) return std::nullopt;
        return ParseNumber<long long>(TrimView(*text));
    }
    std::optional<std::uint64_t> ReadU64(const fs::path& path) {
        auto text = Read(path, 64);
        if (!text) return std::nullopt;
        return ParseNumber<std::uint64_t>(TrimView(*text));
    }

    void Clear() { files_.clear(); }

  private:
    static constexpr std::size_t kMaxKept = 512;

    static std::string_view TrimView(std::string_view s) {
        const std::size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos) return {};
        return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    }

    // Open files keyed by path; owned here and closed by Clear or erase.
    std::unordered_map<std::string, korvalis::platform::KeptFile> files_;
    std::string buf_;
};

// One hwmon chip as found by Discover. number comes from the hwmonN folder and goes into the
// identifiers, kind selects the branch in Read, and channels hold the specs whose values Read
// fills in.
struct SysfsSensorReader::HwmonChip {
    int number = 0;
    fs::path dir;
    std::string name;
    HwmonKind kind = HwmonKind::Board;
    bool has_device = false;
    fs::path device;
    std::vector<Channel> channels;
};

SysfsSensorReader::~SysfsSensorReader() = default;

// Rebuilds the chip list, thermal zones and CPU core layout from scratch. Read calls it on first
// use and after each kRediscoverInterval.
void SysfsSensorReader::Discover() {
    // A file replaced on disk is read from its new inode from here on.
    kept_->Clear();
    chips_.clear();
    hwmon_names_.clear();
    // Chips are walked in hwmon number order. A chip without a readable name file is dropped and
    // is not even added to hwmon_names_.
    for (const auto& [n, dir] : NumberedEntries(root_ / "sys/class/hwmon", "hwmon")) {
        auto name = ReadText(dir / "name", 256);
        if (!name) continue;
        // Names are recorded before the power-supply, network and Skip filters, so Read also hides
        // thermal zones that duplicate a chip that was skipped.
        hwmon_names_.insert(*name);
        HwmonChip chip;
        chip.number = n;
        chip.dir = dir;
        chip.name = *name;
        chip.device = dir / "device";
        std::error_code ec;
        chip.has_device = fs::exists(chip.device, ec);
        // The device checks come before ClassifyHwmon, so a supply or network chip is skipped
        // whatever its driver name.
        if (chip.has_device && (IsPowerSupplyDevice(chip.device) || IsNetworkDevice(chip.device))) continue;
        chip.kind = ClassifyHwmon(*name);
        if (chip.kind == HwmonKind::Skip) continue;
        chip.channels = DiscoverChannels(dir);
        chips_.push_back(std::move(chip));
    }
    // Zones and core layout are only refreshed here, so a zone or CPU that appears later shows up
    // at the next rediscovery.
    zones_ = platform::ReadThermalZones(root_);
    layout_ = platform::ReadCpuCoreLayout(root_);
    discovered_at_ = clock_();
    discovered_ = true;
}

// A null clock is replaced by the steady clock. The first /proc/stat sample and each RAPL zone's
// energy are stored here, so the first rate computation has a baseline.
SysfsSensorReader::SysfsSensorReader(fs::path root, Clock clock)
    : root_(std::move(root)),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })),
      kept_(std::make_unique<KeptFiles>()) {
    last_cpu_sample_ = ReadCpuTimesKept();
    auto now = clock_();
    for (const auto& [n, zone] : NumberedEntries(root_ / "sys/class/powercap", "intel-rapl:")) {
        // The baseline is keyed by the folder name, for example "intel-rapl:0". A zone whose
        // counter cannot be read gets no baseline, and its first reading in ReadCpuRates only
        // seeds one.
        if (auto e = ReadU64(zone / "energy_uj")) energy_[zone.filename().string()] = {*e, now};
    }
    // Setting the rate time to now delays the first power and load sensors by a full
    // kRateInterval.
    last_rate_time_ = now;
}

// Computed once and cached, including the "CPU" fallback when cpuinfo is unreadable or has no
// model name. It is not retried later.
const std::string& SysfsSensorReader::CpuName() {
    if (!cpu_name_) {
        cpu_name_ = "CPU";
        if (auto text = platform::ReadFileBounded(root_ / "proc/cpuinfo", 1 << 20)) {
            std::string name = platform::ParseCpuInfo(*text).model_name;
            if (!name.empty()) cpu_name_ = name;
        }
    }
    return *cpu_name_;
}

// Joins vendor and board name with a space; either one alone is used as is, and "Motherboard" is
// used when both are missing. The result is cached for the reader's lifetime.
const std::string& SysfsSensorReader::BoardName() {
    if (!board_name_) {
        platform::BoardInfo info = platform::ReadBoardInfo(root_);
        std::string name;
        if (info.board_vendor) name = *info.board_vendor;
        if (info.board_name) name += (name.empty() ? "" : " ") + *info.board_name;
        board_name_ = name.empty() ? "Motherboard" : name;
    }
    return *board_name_;
}

std::string SysfsSensorReader::GpuName(const fs::path& device) {
    // The cache is keyed by canonical path, so hwmon and DRM lookups of one device share a single
    // entry.
    std::string key = CanonicalOrEmpty(device);
    auto cached = gpu_names_.find(key);
    if (cached != gpu_names_.end()) return cached->second;
    std::string vendor = HexId(device / "vendor");
    std::string dev = HexId(device / "device");
    std::string short_vendor = VendorShortName(vendor);
    std::string vendor_name, device_name;
    // The first pci.ids file that can be read is used even when it lacks the device; the second
    // path is tried only when the first cannot be read.
    for (const char* ids : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
        if (auto text = platform::ReadFileBounded(root_ / ids, 8u << 20)) {
            std::tie(vendor_name, device_name) = LookupPciIds(*text, vendor, dev);
            break;
        }
    }
    // Example: vendor "10de" with device "abcd" not listed gives "NVIDIA GPU [10de:abcd]". An
    // unlisted vendor uses its pci.ids name, or "GPU" when there is none.
    if (short_vendor.empty()) short_vendor = vendor_name.empty() ? "GPU" : vendor_name;
    std::string name = device_name.empty() ? short_vendor + " GPU [" + vendor + ":" + dev + "]"
                                           : short_vendor + " " + device_name;
    gpu_names_[key] = name;
    return name;
}

// Reads the DRM device files (busy percentages, VRAM, PCIe link) afresh on each call, without kept
// descriptors. Each file that is missing simply adds no sensor.
void SysfsSensorReader::AddGpuDeviceSensors(const fs::path& device, const std::string& hardware,
                                            AllSensorData& out) {
    const std::string id = "/drm/" + device.filename().string() + "/";
    if (auto busy = ReadInt(device / "gpu_busy_percent")) {
        out.gpu.push_back(
            Sensor("Load", "GPU Core", static_cast<double>(*busy), hardware, id + "gpu_busy_percent"));
    }
    if (auto busy = ReadInt(device / "mem_busy_percent")) {
        out.gpu.push_back(Sensor("Load", "GPU Memory Controller", static_cast<double>(*busy), hardware,
                                 id + "mem_busy_percent"));
    }
    auto total = ReadU64(device / "mem_info_vram_total");
    auto used = ReadU64(device / "mem_info_vram_used");
    // VRAM files hold bytes; these sensors are in MiB, so 8589934592 bytes gives 8192.
    constexpr double kMiB = 1024.0 * 1024.0;
    if (total) {
        out.gpu.push_back(Sensor("SmallData", "GPU Memory Total", static_cast<double>(*total) / kMiB,
                                 hardware, id + "mem_info_vram_total"));
    }
    if (used) {
        out.gpu.push_back(Sensor("SmallData", "GPU Memory Used", static_cast<double>(*used) / kMiB, hardware,
                                 id + "mem_info_vram_used"));
    }
    // Free memory is reported only when both values were read and total is at least used, which
    // keeps the unsigned subtraction from wrapping.
    if (total && used && *total >= *used) {
        out.gpu.push_back(Sensor("SmallData", "GPU Memory Free", static_cast<double>(*total - *used) / kMiB,
                                 hardware, id + "mem_info_vram_free"));
    }
    // A width of 0 or less is not reported.
    if (auto width = ReadInt(device / "current_link_width"); width && *width > 0) {
        out.gpu.push_back(Sensor("Data", "PCIe Link Width", static_cast<double>(*width), hardware,
                                 id + "current_link_width"));
    }
    if (auto speed = ReadText(device / "current_link_speed", 64)) {
        if (int gen = PcieGenerationFromSpeed(*speed); gen > 0) {
            out.gpu.push_back(
                Sensor("Data", "PCIe Link Generation", gen, hardware, id + "current_link_speed"));
        }
    }
}

// Builds a fresh AllSensorData on every call. Channel values, thermal zones, rates, memory and
// batteries are read each time, and only the chip list is cached.
AllSensorData SysfsSensorReader::Read() {
    AllSensorData out;
    std::set<std::string> gpu_devices;
    bool cpu_package_seen = false;

    // CPU temperatures are collected by priority so that the package reading comes last: the
    // CPU record takes the last "CPU"/"Package" temperature it sees.
    std::vector<LHMSensorData> core_temps, ccd_temps, other_temps, tctl_temps, tdie_temps, package_temps;
    std::vector<LHMSensorData> cpu_other;
    std::vector<LHMSensorData> superio, board;
    // Numbers cores across several CPU chips in sequence: two packages with four cores each give
    // "CPU Core #1" to "#8". acpi_zone and dimm also run across all chips, and acpi_zone continues
    // into the thermal-zone pass.
    int core_offset = 0;
    int acpi_zone = 0;
    int dimm = 0;

    // The elapsed-time check uses the injected clock, so tests can force rediscovery.
    if (!discovered_ || clock_() - discovered_at_ >= kRediscoverInterval) Discover();
    const std::set<std::string>& hwmon_names = hwmon_names_;
    for (const HwmonChip& chip : chips_) {
        const int n = chip.number;
        const std::string* name = &chip.name;
        const fs::path& device = chip.device;
        const bool has_device = chip.has_device;
        const HwmonKind kind = chip.kind;
        const std::string id = "/hwmon/hwmon" + std::to_string(n) + "/";
        // Values come fresh on each call. A channel whose read fails, or whose temperature is out
        // of range, is missing from this call only.
        std::vector<Channel> channels =
            ReadValues(chip.channels, [this](const fs::path& file) { return kept_->ReadInt(file); });

        switch (kind) {
            case HwmonKind::Cpu: {
                const std::string& hw = CpuName();
                std::vector<std::pair<int, const Channel*>> cores;
                for (const Channel& ch : channels) {
                    if (ch.kind == "temp") {
                        std::string_view label = ch.label;
                        // "Core N" temperatures are collected so that they can be sorted by core
                        // number rather than by channel index.
                        if (label.starts_with("Core ")) {
                            if (auto c = ParseNumber<int>(label.substr(5))) {
                                cores.emplace_back(*c, &ch);
                                continue;
                            }
                        }
                        if (label.starts_with("Package id ")) {
                            // "Package id 0" gives "CPU Package" and "Package id 1" gives "CPU
                            // Package #2". An id that cannot be parsed is treated as 0.
                            int pkg = ParseNumber<int>(label.substr(11)).value_or(0);
                            std::string nm =
                                pkg == 0 ? "CPU Package" : "CPU Package #" + std::to_string(pkg + 1);
                            package_temps.push_back(
                                Sensor("Temperature", nm, ch.value, hw, id + ch.attribute));
                            cpu_package_seen = true;
                        } else if (label == "Tctl" || (label.empty() && *name != "coretemp")) {
                            tctl_temps.push_back(
                                Sensor("Temperature", "Core (Tctl/Tdie)", ch.value, hw, id + ch.attribute));
                            cpu_package_seen = true;
                        } else if (label == "Tdie") {
                            tdie_temps.push_back(
                                Sensor("Temperature", "CPU Die (Tdie)", ch.value, hw, id + ch.attribute));
                        } else if (label.starts_with("Tccd")) {
                            // "Tccd1" becomes "CCD1 (Tdie)"; the text after "Tccd" is used as is.
                            ccd_temps.push_back(Sensor("Temperature",
                                                       "CCD" + std::string(label.substr(4)) + " (Tdie)",
                                                       ch.value, hw, id + ch.attribute));
                        } else {
                            other_temps.push_back(
                                Sensor("Temperature", GenericName(ch), ch.value, hw, id + ch.attribute));
                        }
                        continue;
                    }
                    std::string nm = GenericName(ch);
                    // Core and SoC voltage or current labels share the names "CPU Core" and "SoC",
                    // and TypeOf tells the sensors apart.
                    if (ch.label == "Vcore" || ch.label == "SVI2_Core" || ch.label == "Icore" ||
                        ch.label == "SVI2_C_Core") {
                        nm = "CPU Core";
                    } else if (ch.label == "Vsoc" || ch.label == "SVI2_SoC" || ch.label == "Isoc" ||
                               ch.label == "SVI2_C_SoC") {
                        nm = "SoC";
                    }
                    cpu_other.push_back(Sensor(TypeOf(ch.kind), nm, ch.value, hw, id + ch.attribute));
                }
                std::sort(cores.begin(), cores.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
                // Cores are renumbered densely in sorted order, so gaps in the labels vanish:
                // "Core 0" and "Core 4" become #1 and #2 when the offset is 0.
                for (std::size_t i = 0; i < cores.size(); ++i) {
                    core_temps.push_back(Sensor("Temperature",
                                                "CPU Core #" + std::to_string(core_offset + i + 1),
                                                cores[i].second->value, hw, id + cores[i].second->attribute));
                }
                core_offset += static_cast<int>(cores.size());
                break;
            }
            case HwmonKind::Gpu: {
                // Without a device link the chip is named by its upper-cased driver name.
                std::string hw = has_device ? GpuName(device) : platform::AsciiUpper(*name);
                int power_seen = 0;
                for (const Channel& ch : channels) {
                    std::string nm;
                    const std::string& l = ch.label;
                    if (ch.kind == "temp") {
                        nm = (l.empty() || l == "edge" || l == "temp1") ? "GPU Core"
                             : l == "junction"                          ? "GPU Hot Spot"
                             : l == "mem"                               ? "GPU Memory"
                                                                        : "GPU " + Underscores(l);
                    } else if (ch.kind == "fan" || ch.kind == "pwm") {
                        nm = "GPU Fan " + std::to_string(ch.index);
                    } else if (ch.kind == "power") {
                        // power_seen counts power channels on this chip only. The first one is
                        // "GPU Package"; later ones use their label, or "Power" when there is
                        // none.
                        nm = power_seen++ == 0 ? "GPU Package"
                                               : "GPU " + (l.empty() ? "Power" : Underscores(l));
                    } else if (ch.kind == "in") {
                        nm = (l.empty() || l == "vddgfx") ? "GPU Core"
                             : l == "vddnb"               ? "GPU SoC"
                                                          : "GPU " + l;
                    } else if (ch.kind == "freq") {
                        nm = l == "sclk"   ? "GPU Core"
                             : l == "mclk" ? "GPU Memory"
                                           : "GPU " + (l.empty() ? "Clock" : l);
                    } else {
                        nm = "GPU " + GenericName(ch);
                    }
                    out.gpu.push_back(Sensor(TypeOf(ch.kind), nm, ch.value, hw, id + ch.attribute));
                }
                if (has_device) {
                    // The canonical key stops a device from getting its DRM sensors twice when
                    // several hwmon chips point at it, and lets the later DRM pass skip it.
                    std::string key = CanonicalOrEmpty(device);
                    if (gpu_devices.insert(key).second) AddGpuDeviceSensors(fs::path(key), hw, out);
                }
                break;
            }
            case HwmonKind::Storage: {
                // The drive model comes from the device folder. Without it the name is "Drive
                // hwmonN".
                std::string hw = ReadText(device / "model", 256).value_or("Drive hwmon" + std::to_string(n));
                std::optional<LHMSensorData> main;
                for (const Channel& ch : channels) {
                    if (ch.kind != "temp") continue;
                    // A "Composite" label, or the first unlabelled temperature when no main
                    // reading is set yet, becomes the main reading. For example, temp1 "Composite"
                    // and temp2 "Sensor 1" push "Temperature #2" first, then "Temperature".
                    bool composite = ch.label == "Composite" || (ch.label.empty() && !main);
                    if (composite && !main) {
                        main = Sensor("Temperature", "Temperature", ch.value, hw, id + ch.attribute);
                    } else {
                        out.storage.push_back(Sensor("Temperature",
                                                     "Temperature #" + std::to_string(ch.index), ch.value, hw,
                                                     id + ch.attribute));
                    }
                }
                // The drive record takes the last temperature it sees: the composite one.
                if (main) out.storage.push_back(*main);
                break;
            }
            case HwmonKind::Memory: {
                for (const Channel& ch : channels) {
                    if (ch.kind != "temp") continue;
                    // DIMM numbers run across all memory chips, and all of them share the hardware
                    // name "Generic Memory".
                    out.memory.push_back(Sensor("Temperature", "DIMM #" + std::to_string(++dimm), ch.value,
                                                "Generic Memory", id + ch.attribute));
                }
                break;
            }
            case HwmonKind::SuperIo: {
                std::string hw = SuperIoHardwareName(*name);
                bool nuvoton = name->starts_with("nct");
                for (const Channel& ch : channels) {
                    std::string nm = GenericName(ch);
                    // Only unlabelled voltages on nct chips take the table names; labelled ones
                    // keep their label.
                    if (ch.kind == "in" && ch.label.empty() && nuvoton && NuvotonVoltageName(ch.index)) {
                        nm = NuvotonVoltageName(ch.index);
                    } else if (ch.kind == "temp" && ch.label == "SYSTIN") {
                        nm = "System";
                    } else if (ch.kind == "temp" && ch.label == "CPUTIN") {
                        nm = "CPU";
                    }
                    superio.push_back(Sensor(TypeOf(ch.kind), nm, ch.value, hw, id + ch.attribute));
                }
                break;
            }
            case HwmonKind::Board: {
                const std::string& hw = BoardName();
                // On a pch_ chip the first temperature is "PCH" and later ones are "PCH #2", "PCH
                // #3" and so on, counted per chip.
                bool acpi = *name == "acpitz";
                bool pch = name->starts_with("pch_");
                int pch_count = 0;
                for (const Channel& ch : channels) {
                    std::string nm = GenericName(ch);
                    if (ch.kind == "temp" && acpi) nm = "ACPI Thermal Zone #" + std::to_string(++acpi_zone);
                    if (ch.kind == "temp" && pch)
                        nm = pch_count++ == 0 ? "PCH" : "PCH #" + std::to_string(pch_count);
                    board.push_back(Sensor(TypeOf(ch.kind), nm, ch.value, hw, id + ch.attribute));
                }
                break;
            }
            case HwmonKind::Skip:
                break;
        }
    }

    // Thermal zones that no hwmon chip already shows; the zones are found with the chips, their
    // temperatures read through kept descriptors.
    for (const auto& zone : zones_) {
        // Zone temperatures are millidegrees read through kept descriptors. The zone list comes
        // from the last Discover.
        const auto milli = kept_->ReadInt(root_ / "sys/class/thermal" /
                                          ("thermal_zone" + std::to_string(zone.index)) / "temp");
        if (!milli) continue;
        double t = static_cast<double>(*milli) / 1000.0;
        if (t <= kMinTemperature || t >= kMaxTemperature) continue;
        std::string hwmon_name = zone.type;
        // The zone type is compared with hwmon names after turning '-' into '_'. A zone that
        // matches a hwmon chip name is skipped as a duplicate, and so are wireless zones.
        std::replace(hwmon_name.begin(), hwmon_name.end(), '-', '_');
        if (hwmon_names.count(hwmon_name) || zone.type.starts_with("iwlwifi")) continue;
        const std::string id = "/thermal/thermal_zone" + std::to_string(zone.index);
        // The x86_pkg_temp zone is used only when no hwmon package or Tctl reading was found.
        if (zone.type == "x86_pkg_temp") {
            if (!cpu_package_seen) {
                package_temps.push_back(Sensor("Temperature", "CPU Package", t, CpuName(), id));
                cpu_package_seen = true;
            }
        } else if (zone.type == "acpitz") {
            board.push_back(Sensor("Temperature", "ACPI Thermal Zone #" + std::to_string(++acpi_zone), t,
                                   BoardName(), id));
        } else if (zone.type.starts_with("pch_")) {
            board.push_back(Sensor("Temperature", "PCH", t, BoardName(), id));
        } else {
            board.push_back(Sensor("Temperature", Underscores(zone.type), t, BoardName(), id));
        }
    }

    // Temperatures go in this order: cores, CCDs, other, Tctl, Tdie, then package, so the package
    // reading is the last one. Voltages, currents and similar CPU readings follow.
    for (auto* list :
         {&core_temps, &ccd_temps, &other_temps, &tctl_temps, &tdie_temps, &package_temps, &cpu_other}) {
        out.cpu.insert(out.cpu.end(), list->begin(), list->end());
    }
    // Rates and clocks are appended after everything collected above.
    ReadCpuRates(out);
    // Super I/O sensors come first, then board sensors and thermal zones.
    out.motherboard = std::move(superio);
    out.motherboard.insert(out.motherboard.end(), board.begin(), board.end());

    // GPUs that have no hwmon chip (Intel integrated graphics): DRM device facts only.
    for (const auto& [n, card] : NumberedEntries(root_ / "sys/class/drm", "card")) {
        std::string key = CanonicalOrEmpty(card / "device");
        if (key.empty() || gpu_devices.count(key)) continue;
        auto cls = ReadText(fs::path(key) / "class", 32);
        // Only PCI class 0x03xx (display controllers) counts. A missing class file skips the card.
        if (!cls || !cls->starts_with("0x03")) continue;
        gpu_devices.insert(key);
        std::string hw = GpuName(card / "device");
        AddGpuDeviceSensors(fs::path(key), hw, out);
        auto mhz = ReadInt(card / "gt_cur_freq_mhz");
        // The rps path is read only when the card-level frequency file is missing.
        if (!mhz) mhz = ReadInt(card / "gt/gt0/rps_cur_freq_mhz");
        if (mhz) {
            out.gpu.push_back(Sensor("Clock", "GPU Core", static_cast<double>(*mhz), hw,
                                     "/drm/card" + std::to_string(n) + "/gt_cur_freq_mhz"));
        }
    }

    // Memory load and usage go at the front of the memory list, ahead of the DIMM temperatures
    // added above.
    ReadMemory(out);
    ReadBatteries(out);
    return out;
}

// Clocks are read on every call, one per physical core, from the core's first logical CPU. Power
// and load sensors are recomputed only once kRateInterval has passed; calls in between repeat
// last_rate_sensors_.
void SysfsSensorReader::ReadCpuRates(AllSensorData& out) {
    const std::string& hw = CpuName();
    auto now = clock_();

    // Clocks are instantaneous: read every time.
    std::vector<LHMSensorData> clocks;
    const auto& layout = layout_;
    if (layout) {
        for (std::size_t k = 0; k < layout->core_first_cpu.size(); ++k) {
            int cpu = layout->core_first_cpu[k];
            if (auto mhz = CpuFrequencyMhz(cpu)) {
                clocks.push_back(Sensor("Clock", "CPU Core #" + std::to_string(k + 1), *mhz, hw,
                                        "/cpufreq/cpu" + std::to_string(cpu)));
            }
        }
    }

    // Between intervals the previous power and load values are reported again unchanged.
    if (now - last_rate_time_ >= kRateInterval) {
        std::vector<LHMSensorData> rates;
        // Package power from the RAPL energy counters.
        int package = 0;
        for (const auto& [n, zone] : NumberedEntries(root_ / "sys/class/powercap", "intel-rapl:")) {
            std::string zone_name = zone.filename().string();
            // Zone names with a second colon are subzones and are skipped.
            if (zone_name.find(':', std::string("intel-rapl:").size()) != std::string::npos)
                continue;  // subzone
            auto energy = kept_->ReadU64(zone / "energy_uj");
            auto label = ReadText(zone / "name", 64);
            // Only zones whose name starts with "package" are counted, and the package number
            // advances only for them.
            if (!energy || !label || !label->starts_with("package")) continue;
            auto prev = energy_.find(zone_name);
            // A zone with no stored baseline only records one now and reports power from the next
            // interval on.
            if (prev != energy_.end()) {
                double dt = std::chrono::duration<double>(now - prev->second.when).count();
                auto watts = EnergyToWatts(prev->second.energy_uj, *energy,
                                           ReadU64(zone / "max_energy_range_uj").value_or(0), dt);
                if (watts) {
                    std::string nm =
                        package == 0 ? "CPU Package" : "CPU Package #" + std::to_string(package + 1);
                    rates.push_back(Sensor("Power", nm, *watts, hw, "/powercap/" + zone_name));
                }
            }
            ++package;
            // The baseline is updated even when no wattage came out, so the next delta starts from
            // this reading.
            energy_[zone_name] = {*energy, now};
        }
        // Loads from the /proc/stat deltas.
        auto sample = ReadCpuTimesKept();
        // A load is computed only when total CPU time grew. Otherwise the old sample is kept, and
        // the next delta spans the longer period.
        if (sample && last_cpu_sample_ && sample->total.Total() > last_cpu_sample_->total.Total()) {
            rates.push_back(Sensor("Load", "CPU Total",
                                   platform::UsagePercent(last_cpu_sample_->total, sample->total), hw,
                                   "/proc/stat/cpu"));
            if (layout) {
                // Each core's load is the average over its logical CPUs found in both samples. The
                // identifier uses the first logical CPU of the core.
                for (std::size_t k = 0; k < layout->core_cpus.size(); ++k) {
                    double sum = 0.0;
                    int count = 0;
                    for (int cpu : layout->core_cpus[k]) {
                        if (last_cpu_sample_->Find(cpu) && sample->Find(cpu)) {
                            sum += platform::CoreUsagePercent(*last_cpu_sample_, *sample, cpu);
                            ++count;
                        }
                    }
                    if (count > 0) {
                        rates.push_back(
                            Sensor("Load", "CPU Core #" + std::to_string(k + 1), sum / count, hw,
                                   "/proc/stat/cpu" + std::to_string(layout->core_cpus[k].front())));
                    }
                }
            }
            last_cpu_sample_ = std::move(sample);
        } else if (sample && !last_cpu_sample_) {
            last_cpu_sample_ = std::move(sample);
        }
        last_rate_sensors_ = std::move(rates);
        last_rate_time_ = now;
    }
    out.cpu.insert(out.cpu.end(), last_rate_sensors_.begin(), last_rate_sensors_.end());
    out.cpu.insert(out.cpu.end(), clocks.begin(), clocks.end());
}

// Reads the whole of /proc/stat, up to 1 MiB, through a kept descriptor. A failed read gives
// nullopt and leaves the caller's baseline unchanged.
std::optional<platform::CpuTimesSample> SysfsSensorReader::ReadCpuTimesKept() {
    auto text = kept_->Read(root_ / "proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    return platform::ParseProcStat(*text);
}

// scaling_cur_freq is in kHz: 3600000 gives 3600.0 MHz. Zero or negative values count as absent.
std::optional<double> SysfsSensorReader::CpuFrequencyMhz(int cpu) {
    auto khz = kept_->ReadInt(root_ / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) /
                              "cpufreq/scaling_cur_freq");
    if (!khz || *khz <= 0) return std::nullopt;
    return static_cast<double>(*khz) / 1000.0;
}

// Available memory is clamped to the range 0 to total, and used is total minus that. For example,
// total 16 GiB with 4 GiB available gives 12 GiB used and a load of 75%. Values are reported in
// GiB.
void SysfsSensorReader::ReadMemory(AllSensorData& out) {
    auto text = kept_->Read(root_ / "proc/meminfo", 1 << 16);
    if (!text) return;
    auto status = platform::MemoryStatusFromMemInfo(platform::ParseMemInfo(*text));
    // A total of 0 returns early, so the load never divides by zero.
    if (!status || status->total_phys == 0) return;
    const double total = static_cast<double>(status->total_phys);
    const double available = std::clamp(static_cast<double>(status->avail_phys), 0.0, total);
    const double used = total - available;
    constexpr double kBytesPerGb = 1024.0 * 1024.0 * 1024.0;
    const std::string hw = "Generic Memory";
    std::vector<LHMSensorData> mem = {
        Sensor("Load", "Memory", used / total * 100.0, hw, "/proc/meminfo/load"),
        Sensor("Data", "Memory Used", used / kBytesPerGb, hw, "/proc/meminfo/used"),
        Sensor("Data", "Memory Available", available / kBytesPerGb, hw, "/proc/meminfo/available"),
    };
    out.memory.insert(out.memory.begin(), mem.begin(), mem.end());
}

// Supplies are sorted by path for a stable order. A model name already seen gets the folder
// appended, so a second "X" becomes "X (BAT1)".
void SysfsSensorReader::ReadBatteries(AllSensorData& out) {
    std::set<std::string> names;
    std::error_code ec;
    std::vector<fs::path> supplies;
    fs::directory_iterator it(root_ / "sys/class/power_supply", ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        supplies.push_back(it->path());
    }
    std::sort(supplies.begin(), supplies.end());
    for (const fs::path& dir : supplies) {
        if (ReadText(dir / "type", 64) != std::optional<std::string>("Battery")) continue;
        if (ReadText(dir / "scope", 64) == std::optional<std::string>("Device")) continue;  // mouse, headset
        // Only an explicit "present" of 0 skips the battery; a missing file keeps it.
        if (auto present = ReadInt(dir / "present"); present && *present == 0) continue;
        std::string folder = dir.filename().string();
        std::string hw = ReadText(dir / "model_name", 256).value_or(folder);
        if (!names.insert(hw).second) hw += " (" + folder + ")";
        const std::string id = "/power_supply/" + folder + "/";
        std::string status = ReadText(dir / "status", 64).value_or("Unknown");
        // Charging gives +1 and Discharging gives -1. Any other status gives 0, which turns
        // current and power into 0 while the battery is full or its status is unknown.
        double sign = status == "Charging" ? 1.0 : status == "Discharging" ? -1.0 : 0.0;

        // Converts micro-unit files (µV, µA, µW, µWh, µAh) to base units.
        auto micro = [&](const char* file) -> std::optional<double> {
            auto v = ReadInt(dir / file);
            if (!v) return std::nullopt;
            return static_cast<double>(*v) / 1e6;
        };
        if (auto cap = ReadInt(dir / "capacity")) {
            out.battery.push_back(
                Sensor("Level", "Charge Level", static_cast<double>(*cap), hw, id + "capacity"));
        }
        auto volts = micro("voltage_now");
        auto design_volts = micro("voltage_min_design");
        auto full = micro("energy_full");
        auto design = micro("energy_full_design");
        auto now_energy = micro("energy_now");
        // Batteries that count charge (µAh) instead of energy: convert with the design voltage.
        if (!full && design_volts) {
            // For example, charge_full of 5000000 µAh is 5 Ah, which at a design voltage of 11.1 V
            // gives 55.5 Wh. This conversion runs only when energy_full is missing and a design
            // voltage exists.
            if (auto c = micro("charge_full")) full = *c * *design_volts;
            if (auto c = micro("charge_full_design")) design = *c * *design_volts;
            if (auto c = micro("charge_now")) now_energy = *c * *design_volts;
        }
        if (full && design && *design > 0) {
            // Full 45 Wh against a 50 Wh design gives 10%. A battery above its design capacity
            // shows 0 rather than a negative value.
            double wear = std::max(0.0, (1.0 - *full / *design) * 100.0);
            out.battery.push_back(Sensor("Level", "Wear Level", wear, hw, id + "wear"));
        }
        if (volts) out.battery.push_back(Sensor("Voltage", "Voltage", *volts, hw, id + "voltage_now"));
        auto amps = micro("current_now");
        if (amps)
            out.battery.push_back(Sensor("Current", "Charge/Discharge Current", sign * std::abs(*amps), hw,
                                         id + "current_now"));
        std::optional<double> watts = micro("power_now");
        // When power_now is missing, power is derived as volts times amps.
        if (!watts && volts && amps) watts = *volts * *amps;
        if (watts)
            out.battery.push_back(
                Sensor("Power", "Charge/Discharge Rate", sign * std::abs(*watts), hw, id + "power_now"));
        if (full)
            out.battery.push_back(Sensor("Energy", "Full Charge Energy", *full, hw, id + "energy_full"));
        if (design)
            out.battery.push_back(Sensor("Energy", "Design Energy", *design, hw, id + "energy_full_design"));
        if (now_energy)
            out.battery.push_back(Sensor("Energy", "Remaining Energy", *now_energy, hw, id + "energy_now"));
        // The battery temperature file is in tenths of a degree: 305 gives 30.5.
        if (auto temp = ReadInt(dir / "temp")) {
            out.battery.push_back(
                Sensor("Temperature", "Temperature", static_cast<double>(*temp) / 10.0, hw, id + "temp"));
        }
        // Negative cycle counts are not reported.
        if (auto cycles = ReadInt(dir / "cycle_count"); cycles && *cycles >= 0) {
            out.battery.push_back(
                Sensor("Data", "Cycle Count", static_cast<double>(*cycles), hw, id + "cycle_count"));
        }
    }
}

}  // namespace korvalis::sidecar
