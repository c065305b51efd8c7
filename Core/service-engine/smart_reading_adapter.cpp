/*
 * Supplies the database with SMART readings for the machine's disks through smartctl. An injected
 * check or the enable_smartctl setting decides whether anything is read; a mutex guards one lazily
 * built monitor, which keeps looking for smartctl on later calls while it is missing. ReadDrives
 * groups mounted volumes by their whole disk, reads each disk once and converts the monitor's data
 * with ToReading. The register and unregister functions install or clear an instance as the
 * database's reading source, logging failures instead of throwing.
 */
#include "smart_reading_adapter.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/disk_drives.h"
#include "platform/volumes.h"

namespace Korvalis::Service {

using korvalis::hardware::SmartData;
using korvalis::hardware::SmartMonitor;

namespace {

// Caps large 64-bit counters at INT32_MAX so they cannot wrap negative: 5,000,000,000 becomes
// 2,147,483,647.
std::int32_t Clamp32(std::uint64_t v) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

InventorySmartReadingSource::InventorySmartReadingSource() : InventorySmartReadingSource(Sources{}) {}

// Only the volume list gets a default here; the other hooks fall back where they are used.
InventorySmartReadingSource::InventorySmartReadingSource(Sources sources) : sources_(std::move(sources)) {
    if (!sources_.volumes) sources_.volumes = korvalis::platform::MakeLinuxVolumes();
}

InventorySmartReadingSource::~InventorySmartReadingSource() = default;

// An injected check takes precedence over the settings file.
bool InventorySmartReadingSource::Enabled() const {
    if (sources_.smartctl_enabled) return sources_.smartctl_enabled();
    return Korvalis::ConfigManager::GetInstance().GetSettings().enable_smartctl;
}

// Callers must hold mutex_. Returns null while smartctl is missing; the missing state is logged
// once, and again only after smartctl was found in between.
SmartMonitor* InventorySmartReadingSource::ReadyMonitor() {
    if (!monitor_) {
        // The constructor looks for smartctl.
        monitor_ =
            sources_.make_smart_monitor ? sources_.make_smart_monitor() : std::make_unique<SmartMonitor>();
        // A factory that yields null leaves monitor_ empty, so the next call asks the factory
        // again.
        if (!monitor_) return nullptr;
    } else if (!monitor_->smartctl_available) {
        monitor_->FindSmartctl();
    }
    if (!monitor_->smartctl_available) {
        if (!reported_missing_) {
            KLOG(Sensors, Info, "[SMART] smartctl not available: {}", monitor_->last_error);
            reported_missing_ = true;
        }
        return nullptr;
    }
    reported_missing_ = false;
    return monitor_.get();
}

bool InventorySmartReadingSource::Available() {
    if (!Enabled()) return false;
    std::lock_guard lock(mutex_);
    return ReadyMonitor() != nullptr;
}

std::vector<Database::SmartDriveReading> InventorySmartReadingSource::ReadDrives() {
    std::vector<Database::SmartDriveReading> out;
    if (!Enabled()) return out;
    std::lock_guard lock(mutex_);
    SmartMonitor* monitor = ReadyMonitor();
    if (monitor == nullptr || !sources_.volumes) return out;

    // Whole disks in the order of their first volume; a volume whose disk is unknown is left out.
    std::vector<std::pair<std::string, std::vector<std::string>>> disks;
    // Two volumes on the same disk yield one entry holding both mount points, kept in volume
    // order.
    for (const auto& volume : sources_.volumes->List()) {
        const auto disk = korvalis::platform::WholeDiskOf(volume.device, sources_.sys_root);
        if (!disk) continue;
        auto it = std::find_if(disks.begin(), disks.end(), [&](const auto& d) { return d.first == *disk; });
        if (it == disks.end()) it = disks.insert(disks.end(), {*disk, {}});
        it->second.push_back(korvalis::util::MakeValidUtf8(volume.mount_point));
    }

    for (auto& [disk, mounts] : disks) {
        SmartData smart;
        // A failed read still produces an entry built from empty SmartData, so every grouped disk
        // appears in the output.
        try {
            smart = monitor->GetSmartData(disk);
        } catch (const std::exception& e) {
            KLOG(Sensors, Warn, "[SMART] Reading {} failed: {}", disk, e.what());
            smart = SmartData{};
        }
        Database::SmartDriveReading reading = ToReading(smart);
        reading.device = disk;
        reading.mount_points = std::move(mounts);
        out.push_back(std::move(reading));
    }
    return out;
}

Database::SmartDriveReading InventorySmartReadingSource::ToReading(const SmartData& s) {
    Database::SmartDriveReading r;
    r.model = s.model;
    r.serial = s.serial_number;
    // smartctl reports "not passed" also where it has no verdict at all; only a failure that
    // the drive's own data backs up counts.
    r.valid = s.smart_supported && (s.smart_passed || s.critical_warning != 0 || !s.attributes.empty());
    // Health is good only when the check passed and no critical warning is set.
    r.health_good = s.smart_passed && s.critical_warning == 0;
    r.temperature_c = s.temperature_celsius;
    // A negative hour count is reported as 0.
    r.power_on_hours = std::max(s.power_on_hours, 0);
    r.power_cycles = Clamp32(s.power_cycles);
    r.reallocated_sectors = Clamp32(s.reallocated_sectors);
    r.pending_sectors = Clamp32(s.pending_sectors);
    // NVMe drives count unrecovered data errors as media errors.
    r.uncorrectable_errors = Clamp32(s.is_nvme ? s.media_errors : s.uncorrectable_errors);
    // Only NVMe drives get a life-left value: 20 percent used gives 80, and 130 gives 0.
    if (s.is_nvme) {
        // The percentage used may pass 100 on a worn drive.
        r.life_left_percent = 100 - std::min<std::int32_t>(s.percentage_used, 100);
    }
    r.attributes.reserve(s.attributes.size());
    for (const auto& a : s.attributes) {
        r.attributes.push_back(
            {a.id, a.name, a.current_value, a.worst_value, Clamp32(a.threshold), a.raw_value});
    }
    return r;
}

void RegisterInventorySmartSource() {
    // Errors are logged rather than propagated, so the caller carries on without a SMART source.
    try {
        Database::SetSmartReadingSource(std::make_shared<InventorySmartReadingSource>());
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "SMART reading source not registered: {}", e.what());
    }
}

void UnregisterInventorySmartSource() {
    try {
        Database::SetSmartReadingSource(nullptr);
    } catch (const std::exception& e) {
        KLOG(ServiceMain, Error, "SMART reading source not unregistered: {}", e.what());
    }
}

}  // namespace Korvalis::Service
