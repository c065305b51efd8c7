/*
 * Builds one storage record per mounted volume whose space can be read. It combines capacity, the
 * drive's identity, I/O rates from counter deltas, readings from sidecar storage sensors and SMART
 * health. Build lists the volumes, reads each one's space, fills identity from the drive map,
 * takes a rate sample and applies type defaults. It then merges sensors matched by model text,
 * then cached SMART data that is re-queried at most once a minute. Rate baselines and the
 * mount-to-device map sit under baseline_mutex_, so RefreshRates and ResetBaselines can run
 * between builds. One never-destroyed builder serves the three free entry points.
 */
#include "Core/hardware-monitoring/inventory/storage_info.h"

#include <algorithm>
#include <cmath>

#include "Core/hardware-monitoring/inventory/physical_drives.h"
#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"

namespace korvalis::hardware {
namespace {

// Drives that answer are queried again at most once per 60 s (60e9 ns) of build-start time.
constexpr std::int64_t kSmartRefreshNs = 60'000'000'000;
// Each query starts smartctl (tens of milliseconds of CPU and a few MiB while it runs, twice for a
// drive that answers nothing); a drive without any health data is asked again every 30 minutes.
constexpr std::int64_t kSmartNoneRefreshNs = 30 * kSmartRefreshNs;

// Whole GiB by dropping the low 30 bits, saturating at INT32_MAX: 1,610,612,736 bytes (1.5 GiB)
// gives 1.
std::int32_t Gib(std::uint64_t bytes) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(bytes >> 30, INT32_MAX));
}

// Case-sensitive substring test.
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// NaN, either infinity, zero and negatives give 0. Values at or above T's maximum give that
// maximum. Anything else is truncated toward zero, so 1234.9 gives 1234.
template <typename T>
T TruncateTo(double v) {
    if (!std::isfinite(v) || v <= 0.0) return 0;
    const double max = static_cast<double>(std::numeric_limits<T>::max());
    return v >= max ? std::numeric_limits<T>::max() : static_cast<T>(v);
}

// The spacing the type defaults keep between their warning and critical marks.
constexpr std::int32_t kTemperatureMarkGap = 10;

// Overwrites the flags and both temperature marks unconditionally. Build calls it after
// device_type is set and before the sensor and SMART merges, so those merges can still replace the
// marks. Any type string other than "NVMe" or "SSD", including an empty one, gets the 50/60 marks.
void ApplyTypeDefaults(DiskInfo& r) {
    r.write_cache_enabled = true;
    r.command_queuing_enabled = true;
    r.max_queue_depth = 32;
    if (r.device_type == "NVMe" || r.device_type == "SSD") {
        r.supports_trim = true;
        r.temperature_warning_threshold = 70;
        r.temperature_critical_threshold = 80;
    } else {
        r.supports_trim = false;
        r.temperature_warning_threshold = 50;
        r.temperature_critical_threshold = 60;
    }
}

// The drive's own marks replace the type defaults already in the record. A warning at or above
// the drive's critical mark could never come first (some SCT drives give one figure as both
// their operating maximum and their absolute limit): the limit stays critical and the warning
// falls back to the default, or to a gap below the limit where the default is not below it.
// Likewise a drive's lone warning above the default critical mark moves that mark above it.
void ApplyTemperatureMarks(DiskInfo& r, const SmartData& smart) {
    std::int32_t warning = smart.temperature_warning_threshold;
    const std::int32_t critical = smart.temperature_critical_threshold;
    // A drive warning that is not below the drive's critical mark is dropped here, before it can
    // touch the record.
    if (warning > 0 && critical > 0 && warning >= critical) warning = 0;
    if (warning > 0) r.temperature_warning_threshold = warning;
    if (critical > 0) r.temperature_critical_threshold = critical;
    // Done when the marks are ordered. For example, SSD defaults 70/80 and a drive critical of 75
    // give 70/75.
    if (r.temperature_warning_threshold <= 0 || r.temperature_critical_threshold <= 0 ||
        r.temperature_warning_threshold < r.temperature_critical_threshold) {
        return;
    }
    // With the SSD defaults 70/80 and a drive critical of 65, the order breaks at 70/65, and the
    // warning becomes 65 - 10 = 55.
    if (critical > 0) {
        r.temperature_warning_threshold = std::max(critical - kTemperatureMarkGap, 0);
    } else {
        // With the disk defaults 50/60 and a lone drive warning of 65, the order breaks at 65/60,
        // and the critical mark becomes 75.
        r.temperature_critical_threshold = r.temperature_warning_threshold + kTemperatureMarkGap;
    }
}

}  // namespace

// Chooses a field by the sensor's Type, then by substrings of its Name. A sensor matching no
// branch changes nothing.
void ApplyLhmStorageSensor(DiskInfo& r, const LHMSensorData& s) {
    const std::string& n = s.Name;
    const double v = s.Value;
    if (s.Type == "Temperature") {
        r.temperature_celsius = v;
        if (v > r.max_temperature) r.max_temperature = v;
        // A minimum of 0.0 counts as unset, so the first reading becomes the minimum.
        if (r.min_temperature == 0.0 || r.min_temperature > v) r.min_temperature = v;
    } else if (s.Type == "Level") {
        if (Contains(n, "Available Spare")) {
            // "Available Spare Threshold" also contains "Available Spare", so the threshold test
            // has to sit inside that branch.
            if (Contains(n, "Threshold")) {
                r.available_spare_threshold = v;
            } else {
                r.available_spare_percent = v;
            }
        } else if (Contains(n, "Percentage Used")) {
            r.percentage_used = v;
        }
    } else if (s.Type == "Data") {
        // The value is taken as GiB. A reading of 2.5 stores data units 2 and 2.5 * 2^30 =
        // 2,684,354,560 bytes.
        if (Contains(n, "Data Read")) {
            r.data_units_read = TruncateTo<std::uint64_t>(v);
            r.total_bytes_read = TruncateTo<std::uint64_t>(v * 1073741824.0);
        } else if (Contains(n, "Data Written")) {
            r.data_units_written = TruncateTo<std::uint64_t>(v);
            r.total_bytes_written = TruncateTo<std::uint64_t>(v * 1073741824.0);
        }
    } else if (s.Type == "Load") {
        if (Contains(n, "Activity")) r.active_time_percent = v;
    } else if (s.Type == "TimeSpan") {
        if (Contains(n, "Power")) r.power_on_hours = TruncateTo<std::uint32_t>(v);
    }
}

// Texts replace the record's only when non-empty, but the counters below replace it even when
// zero. An NVMe record also loses any spare, wear and unit figures that a sidecar sensor set
// earlier.
void ApplySmartData(DiskInfo& r, const SmartData& smart) {
    if (!smart.model.empty()) r.model = smart.model;
    if (!smart.serial_number.empty()) r.serial_number = smart.serial_number;
    if (!smart.firmware_version.empty()) r.firmware_version = smart.firmware_version;
    if (!smart.form_factor.empty()) r.form_factor = smart.form_factor;
    if (smart.rotation_rate_rpm > 0)
        r.rotation_rate_rpm = static_cast<std::uint32_t>(smart.rotation_rate_rpm);
    if (!smart.attributes.empty()) r.smart_attributes = smart.attributes;
    // A zero or negative count from the drive becomes 0.
    r.power_on_hours = smart.power_on_hours > 0 ? static_cast<std::uint32_t>(smart.power_on_hours) : 0;
    r.power_cycles = smart.power_cycles;
    r.reallocated_sectors = smart.reallocated_sectors;
    r.pending_sectors = smart.pending_sectors;
    r.media_errors = smart.media_errors;
    r.unsafe_shutdowns = smart.unsafe_shutdowns;
    ApplyTemperatureMarks(r, smart);
    // The current, minimum and maximum readings are only taken when the drive reports a current
    // temperature above zero. Each is clamped to -40..130.
    if (smart.temperature_celsius > 0.0) {
        r.temperature_celsius = std::clamp(smart.temperature_celsius, -40.0, 130.0);
        if (smart.min_temperature > 0.0) r.min_temperature = std::clamp(smart.min_temperature, -40.0, 130.0);
        if (smart.max_temperature > 0.0) r.max_temperature = std::clamp(smart.max_temperature, -40.0, 130.0);
    }
    // Fixed cutoffs of 60, 70 and 80, not the per-drive marks. The temperature tested may come
    // from a sidecar sensor when SMART gave none. Throttling is only ever set here, never cleared.
    if (r.temperature_celsius >= 80.0) {
        r.thermal_state = "Critical";
        r.thermal_throttling_active = true;
    } else if (r.temperature_celsius >= 70.0) {
        r.thermal_state = "Throttled";
        r.thermal_throttling_active = true;
    } else if (r.temperature_celsius >= 60.0) {
        r.thermal_state = "Warning";
    } else {
        r.thermal_state = "Normal";
    }
    if (smart.is_nvme) {
        r.available_spare_percent = smart.available_spare_percent;
        r.available_spare_threshold = smart.available_spare_threshold;
        r.percentage_used = smart.percentage_used;
        r.data_units_read = smart.data_units_read;
        r.data_units_written = smart.data_units_written;
        r.critical_warning = smart.critical_warning;
    }
    // Without SMART support the status stays as it was. On NVMe a non-zero critical warning gives
    // Critical even when the self-test passed, and wear of 91 or more gives Warning.
    if (smart.smart_supported) {
        r.smart_status = smart.smart_passed ? "Good" : "Critical";
        if (smart.is_nvme) {
            if (smart.critical_warning != 0) {
                r.smart_status = "Critical";
            } else if (smart.percentage_used > 90) {
                r.smart_status = "Warning";
            }
        }
    }
}

// Takes ownership of the Linux volume and counter sources and starts lookups at "/". The clock,
// setting and monitor hooks stay empty, so Now, Build and RefreshSmart use their live fallbacks.
StorageInfoBuilder::StorageInfoBuilder()
    : StorageInfoBuilder(Sources{std::shared_ptr<platform::Volumes>(platform::MakeLinuxVolumes()),
                                 std::shared_ptr<platform::DiskCounters>(platform::MakeLinuxDiskCounters()),
                                 "/",
                                 {},
                                 {},
                                 {}}) {}

StorageInfoBuilder::StorageInfoBuilder(Sources sources) : sources_(std::move(sources)) {}

StorageInfoBuilder::~StorageInfoBuilder() = default;

// Steady-clock nanoseconds. Only differences between readings are used.
std::int64_t StorageInfoBuilder::Now() const {
    if (sources_.clock) return sources_.clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The next sample of each mount point finds no baseline and reports zero rates. The device map is
// kept.
void StorageInfoBuilder::ResetBaselines() {
    std::lock_guard lock(baseline_mutex_);
    baselines_.clear();
}

void StorageInfoBuilder::ApplyRates(DiskInfo& r, const Rates& x) {
    r.read_speed_mbps = x.read_mbps;
    r.write_speed_mbps = x.write_mbps;
    r.read_iops = x.read_iops;
    r.write_iops = x.write_iops;
    r.queue_length = x.queue_length;
    r.active_time_percent = x.active_percent;
    r.read_latency_ms = x.read_latency_ms;
    r.write_latency_ms = x.write_latency_ms;
    r.average_response_time_ms = x.response_ms;
}

bool StorageInfoBuilder::ReadDiskPerformance(DiskInfo& r, const std::string& device) {
    std::lock_guard lock(baseline_mutex_);
    // Cleared before any early return, so a record never stays marked as calculating.
    r.performance_calculating = false;
    if (!sources_.counters) return false;
    auto row = sources_.counters->Read(device);
    if (!row) return false;
    const std::int64_t now = Now();
    // Keyed by mount point, not device. The first use inserts an invalid baseline.
    Baseline& base = baselines_[r.drive_letter];
    // For example, with a baseline at 0 ms, a read at 300 ms repeats the last figures. A read at
    // 700 ms then measures the whole 700 ms. A clock that went backwards falls through to a fresh
    // baseline with zero rates.
    if (base.valid && now - base.time_ns < kMinSampleNs && now >= base.time_ns) {
        ApplyRates(r, base.last);
        return true;
    }
    Rates rates;
    if (base.valid) {
        const std::int64_t elapsed_ms = (now - base.time_ns) / 1'000'000;
        const auto& a = base.row;
        const auto& b = *row;
        // Any counter that decreased means the device restarted its counts. A delta across it
        // would underflow, so zero rates are reported and a new baseline is taken.
        const bool backwards = b.reads_completed < a.reads_completed ||
                               b.writes_completed < a.writes_completed || b.sectors_read < a.sectors_read ||
                               b.sectors_written < a.sectors_written || b.read_ms < a.read_ms ||
                               b.write_ms < a.write_ms || b.io_ms < a.io_ms;
        if (backwards) {
            KLOG(Sensors, Debug, "[Storage] I/O counters of {} went backwards; rates restart", device);
        } else if (elapsed_ms > 0) {
            const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
            const std::uint64_t reads = b.reads_completed - a.reads_completed;
            const std::uint64_t writes = b.writes_completed - a.writes_completed;
            const std::uint64_t read_ms = b.read_ms - a.read_ms;
            const std::uint64_t write_ms = b.write_ms - a.write_ms;
            // Counters use 512-byte sectors. For example, 2048 sectors read in 1000 ms is
            // 1,048,576 bytes, or 1.0 MB/s.
            const double read_bytes = static_cast<double>(b.sectors_read - a.sectors_read) * 512.0;
            const double write_bytes = static_cast<double>(b.sectors_written - a.sectors_written) * 512.0;
            rates.read_mbps = read_bytes > 0 ? read_bytes / 1048576.0 / seconds : 0.0;
            rates.write_mbps = write_bytes > 0 ? write_bytes / 1048576.0 / seconds : 0.0;
            rates.read_iops = reads ? TruncateTo<std::uint32_t>(static_cast<double>(reads) / seconds) : 0;
            rates.write_iops = writes ? TruncateTo<std::uint32_t>(static_cast<double>(writes) / seconds) : 0;
            // The requests in flight at this moment, not a delta.
            rates.queue_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.in_flight, UINT32_MAX));
            // Busy time over wall time. For example, 250 ms of I/O in 1000 ms is 25 %, clamped to
            // 0..100.
            rates.active_percent = std::clamp(
                static_cast<double>(b.io_ms - a.io_ms) / static_cast<double>(elapsed_ms) * 100.0, 0.0, 100.0);
            // Average milliseconds per completed operation. For example, 40 ms over 10 reads is 4
            // ms.
            rates.read_latency_ms = reads ? static_cast<double>(read_ms) / static_cast<double>(reads) : 0.0;
            rates.write_latency_ms =
                writes ? static_cast<double>(write_ms) / static_cast<double>(writes) : 0.0;
            // Weighted by operation count across reads and writes together.
            rates.response_ms =
                reads + writes ? static_cast<double>(read_ms + write_ms) / static_cast<double>(reads + writes)
                               : 0.0;
        }
    }
    // A first read, or one after a reset or a counter restart, has no interval: no figures yet.
    ApplyRates(r, rates);
    // The baseline moves forward even when the rates were zeroed, so the next interval starts
    // here.
    base.row = *row;
    base.time_ns = now;
    base.valid = true;
    base.last = rates;
    return true;
}

// Copies the map and releases the lock before sampling, because ReadDiskPerformance takes the same
// non-recursive mutex. Records whose mount point was not in the last build are left alone.
void StorageInfoBuilder::RefreshRates(std::vector<DiskInfo>& records) {
    std::map<std::string, std::string> devices;
    {
        std::lock_guard lock(baseline_mutex_);
        devices = devices_;
    }
    for (auto& r : records) {
        auto it = devices.find(r.drive_letter);
        if (it != devices.end()) ReadDiskPerformance(r, it->second);
    }
}

void StorageInfoBuilder::RefreshSmart(std::vector<DiskInfo>& records, std::int64_t build_start_ns) {
    // Created lazily. If the factory throws or returns null, the monitor stays unset and the next
    // build tries again.
    if (!smart_monitor_) {
        try {
            smart_monitor_ = sources_.make_smart_monitor ? sources_.make_smart_monitor()
                                                         : std::make_unique<SmartMonitor>();
        } catch (const std::exception& e) {
            KLOG(Sensors, Warn, "[Storage] SMART monitor could not be created: {}", e.what());
            return;
        }
        if (!smart_monitor_) return;
        if (!smart_monitor_->smartctl_available) {
            KLOG(Sensors, Info, "[Storage] SMART data not available: {}", smart_monitor_->last_error);
        }
    }
    // Due on the first build, or once 60 s of build-start time have passed since the last refresh.
    const bool due = !smart_refreshed_ || build_start_ns - smart_refresh_ns_ >= kSmartRefreshNs;
    if (due && smart_monitor_->smartctl_available) {
        std::map<std::string, SmartData> previous;
        // Starting from an empty cache drops drives that are no longer listed. Drives in their
        // quiet period carry their old entries across.
        previous.swap(smart_cache_);
        std::map<std::string, SmartData> by_disk;
        for (const auto& r : records) {
            if (auto quiet = smart_none_until_ns_.find(r.drive_letter);
                quiet != smart_none_until_ns_.end() && build_start_ns < quiet->second) {
                if (auto old = previous.find(r.drive_letter); old != previous.end())
                    smart_cache_[r.drive_letter] = std::move(old->second);
                continue;
            }
            SmartData data;
            try {
                // Partitions on one physical disk share a single query per refresh. An empty disk
                // name is never shared.
                const std::string disk = smart_monitor_->GetPhysicalDrive(r.drive_letter);
                auto it = disk.empty() ? by_disk.end() : by_disk.find(disk);
                if (it != by_disk.end()) {
                    data = it->second;
                } else {
                    data = smart_monitor_->GetSmartData(r.drive_letter);
                    if (!disk.empty()) by_disk[disk] = data;
                }
            } catch (const std::exception& e) {
                KLOG(Sensors, Warn, "[Storage] SMART read of {} failed: {}", r.drive_letter, e.what());
                data = SmartData{};
            }
            data.device_name = r.drive_letter;
            // No model and no SMART support means no health data at all, so the drive waits 30
            // minutes. Any other answer ends an earlier quiet period.
            if (data.model.empty() && !data.smart_supported) {
                smart_none_until_ns_[r.drive_letter] = build_start_ns + kSmartNoneRefreshNs;
            } else {
                smart_none_until_ns_.erase(r.drive_letter);
            }
            smart_cache_[r.drive_letter] = std::move(data);
        }
        // Set even when some drives failed, so a bad drive does not make every build slow.
        smart_refresh_ns_ = build_start_ns;
        smart_refreshed_ = true;
    }
    // Runs on every build, not only when due, so each build's fresh records get the cached health
    // data. Empty entries are skipped so they do not overwrite fields with zeros.
    for (auto& r : records) {
        auto it = smart_cache_.find(r.drive_letter);
        if (it != smart_cache_.end() && (!it->second.model.empty() || it->second.smart_supported)) {
            ApplySmartData(r, it->second);
        }
    }
}

std::vector<DiskInfo> StorageInfoBuilder::Build(const SensorSnapshot& sensors) {
    std::lock_guard build_lock(build_mutex_);
    // Taken before the volume scan. RefreshSmart uses it as its clock.
    const std::int64_t start = Now();
    std::vector<DiskInfo> records;
    if (!sources_.volumes) return records;
    const auto volumes = sources_.volumes->List();
    // Maps mount points to drive details, using the volume list and the /sys root.
    const auto drives = BuildDriveLetterMap(volumes, sources_.sys_root);
    std::map<std::string, std::string> devices;
    for (const auto& v : volumes) {
        std::string error;
        auto space = sources_.volumes->Space(v.mount_point, &error);
        // A volume whose space cannot be read gets no record and no device mapping.
        if (!space) {
            KLOG(Sensors, Debug, "[Storage] Volume {} skipped: {}", util::MakeValidUtf8(v.mount_point),
                 error);
            continue;
        }
        DiskInfo r;
        r.drive_letter = util::MakeValidUtf8(v.mount_point);
        // No spare figures until the drive's health data or a sidecar sensor gives them.
        r.available_spare_percent = 0.0;
        r.available_spare_threshold = 0.0;
        // Free is what an unprivileged user can still write (blocks reserved for root left out);
        // used counts every allocated block, and the share is of what users can reach, as df.
        // The share comes from the byte counts, so a volume under 1 GiB is judged as any other.
        r.total_bytes = space->total_bytes;
        // Worked example: total 100 GiB, free 10 GiB and available 5 GiB give used 90, free 5 and
        // a share of 90 / 95 = 94.7 %.
        r.used_bytes = space->total_bytes > space->free_bytes ? space->total_bytes - space->free_bytes : 0;
        r.free_bytes = space->available_bytes;
        r.total_gb = Gib(r.total_bytes);
        r.used_gb = Gib(r.used_bytes);
        r.free_gb = Gib(r.free_bytes);
        const std::uint64_t reachable = r.used_bytes + r.free_bytes;
        r.usage_percent =
            reachable == 0 ? 0.0 : static_cast<double>(r.used_bytes) / static_cast<double>(reachable) * 100.0;
        auto it = drives.find(r.drive_letter);
        if (it != drives.end()) {
            // Texts the drive does not report keep "Unknown".
            if (!it->second.model.empty()) r.model = it->second.model;
            if (!it->second.serial_number.empty()) r.serial_number = it->second.serial_number;
            if (!it->second.firmware_version.empty()) r.firmware_version = it->second.firmware_version;
            if (!it->second.bus_type.empty()) r.interface_type = it->second.bus_type;
            // Copied even when empty, which makes ApplyTypeDefaults choose the disk marks.
            r.device_type = it->second.device_type;
        }
        devices[r.drive_letter] = v.device;
        ReadDiskPerformance(r, v.device);
        ApplyTypeDefaults(r);
        records.push_back(std::move(r));
    }

    {
        std::lock_guard lock(baseline_mutex_);
        // Replaced wholesale, so RefreshRates follows only this build's volumes.
        devices_ = std::move(devices);
    }

    if (sensors) {
        // Each sensor hardware name goes to the first record, in list order, whose model is a
        // substring of it. Two volumes on one drive share a model, so only the first one gets that
        // drive's sensors.
        std::map<std::string, std::size_t> matched;
        for (const auto& s : sensors->storage) {
            if (matched.count(s.Hardware)) continue;
            for (std::size_t i = 0; i < records.size(); ++i) {
                const std::string& model = records[i].model;
                if (!model.empty() && model.size() <= s.Hardware.size() && Contains(s.Hardware, model)) {
                    matched[s.Hardware] = i;
                    break;
                }
            }
        }
        // Applied in sensor order, so a later sensor of the same kind overwrites an earlier one.
        for (const auto& s : sensors->storage) {
            auto m = matched.find(s.Hardware);
            if (m != matched.end()) ApplyLhmStorageSensor(records[m->second], s);
        }
    }

    // On by default. An unreadable setting leaves it on.
    bool smart_enabled = true;
    try {
        smart_enabled = sources_.smartctl_enabled
                            ? sources_.smartctl_enabled()
                            : Korvalis::ConfigManager::GetInstance().GetSettings().enable_smartctl;
    } catch (const std::exception& e) {
        KLOG(Sensors, Warn, "[Storage] Settings unreadable, SMART stays on: {}", e.what());
    }
    if (smart_enabled) {
        try {
            // A SMART failure is logged, and the records still go back with capacity, rates and
            // sensor data.
            RefreshSmart(records, start);
        } catch (const std::exception& e) {
            KLOG(Sensors, Warn, "[Storage] SMART step failed: {}", e.what());
        }
    }
    return records;
}

namespace {
// Never destroyed: the refresh worker that uses it may still be running while the process exits.
StorageInfoBuilder& LiveStorageBuilder() {
    // Created on first use. Initialising a function-local static is thread-safe.
    static auto* builder = new StorageInfoBuilder;
    return *builder;
}
}  // namespace

std::vector<DiskInfo> GetDiskInfoFromMonitor(const SensorSnapshot& sensors) {
    // Records in mount-point order from the shared builder.
    return LiveStorageBuilder().Build(sensors);
}

// Clears the rate baselines, so the next sample of each volume reports zeros.
void ResetDiskCaches() { LiveStorageBuilder().ResetBaselines(); }

// Samples only rates again, keeping capacity and health from the build that produced the records.
void RefreshDiskRates(std::vector<DiskInfo>& records) { LiveStorageBuilder().RefreshRates(records); }

}  // namespace korvalis::hardware
