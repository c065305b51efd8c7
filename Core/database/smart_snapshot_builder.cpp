/*
 * Builds one DiskSmartData per usable drive from readings supplied by a pluggable
 * SmartReadingSource. The source is kept in a process-wide shared pointer under a mutex.
 * SetSmartReadingSource replaces it, and the no-argument BuildSmartSnapshot copies it out and
 * calls the two-argument form with the configured switch. RecordFrom maps one reading into the
 * stored record and lets matching SMART attributes override the reading's own counters. The
 * builder then drops invalid and duplicate drives and gives each kept drive a label.
 */
#include "smart_snapshot_builder.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "Core/shared-utils/config_manager.h"

namespace Korvalis::Database {

namespace {

std::mutex g_source_mutex;
std::shared_ptr<SmartReadingSource> g_source;

// Health is all or nothing: a good reading gives "Good" and 100, and anything else gives "Bad" and
// 0. Counters the reading lacks start at zero, and life left starts at 100 unless the reading
// supplies a value.
DiskSmartData RecordFrom(const SmartDriveReading& r) {
    DiskSmartData d;
    d.device_model = r.model;
    d.serial_number = r.serial;
    d.temperature_celsius = static_cast<std::int32_t>(r.temperature_c);
    d.power_on_hours = r.power_on_hours;
    d.power_cycles = r.power_cycles;
    d.health_status = r.health_good ? "Good" : "Bad";
    d.health_percentage = r.health_good ? 100 : 0;
    d.reallocated_sectors = r.reallocated_sectors;
    d.pending_sectors = r.pending_sectors;
    d.uncorrectable_errors = r.uncorrectable_errors;
    d.crc_errors = 0;
    d.wear_leveling_count = 0;
    d.ssd_life_left = r.life_left_percent.value_or(100);
    d.media_wearout = 0;
    for (const auto& a : r.attributes) {
        DiskSmartData::Attribute out;
        out.id = a.id;
        out.name = a.name;
        out.current_value = a.current_value;
        out.worst_value = a.worst_value;
        out.threshold = a.threshold;
        // Only the low 32 bits of the raw value are kept. A raw value of 0x100000005 is stored as
        // 5.
        out.raw_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.raw_value & 0xffffffffULL));
        d.attributes.push_back(std::move(out));
        // These ids overwrite the counters set above, and when an id appears twice the later
        // attribute wins. Id 231 takes the normalized current value instead of the raw value.
        switch (a.id) {
            case 5:
                d.reallocated_sectors = d.attributes.back().raw_value;
                break;
            case 173:
                d.wear_leveling_count = d.attributes.back().raw_value;
                break;
            case 197:
                d.pending_sectors = d.attributes.back().raw_value;
                break;
            case 198:
                d.uncorrectable_errors = d.attributes.back().raw_value;
                break;
            case 199:
                d.crc_errors = d.attributes.back().raw_value;
                break;
            case 231:
                d.ssd_life_left = a.current_value;
                break;
            case 233:
                d.media_wearout = d.attributes.back().raw_value;
                break;
            default:
                break;
        }
    }
    return d;
}

}  // namespace

void SetSmartReadingSource(std::shared_ptr<SmartReadingSource> source) {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    g_source = std::move(source);
}

std::vector<DiskSmartData> BuildSmartSnapshot() {
    std::shared_ptr<SmartReadingSource> source;
    {
        std::lock_guard<std::mutex> lock(g_source_mutex);
        // Copying the pointer under the lock keeps the source alive for the whole read, even if
        // another thread replaces it meanwhile.
        source = g_source;
    }
    bool enabled = Korvalis::ConfigManager::GetInstance().GetSettings().enable_smartctl;
    return BuildSmartSnapshot(source.get(), enabled);
}

std::vector<DiskSmartData> BuildSmartSnapshot(SmartReadingSource* source, bool enable_smartctl) {
    std::vector<DiskSmartData> out;
    if (source == nullptr || !enable_smartctl) return out;
    std::vector<SmartDriveReading> readings;
    // An exception from Available or ReadDrives gives an empty snapshot instead of propagating.
    try {
        if (!source->Available()) return out;
        readings = source->ReadDrives();
    } catch (const std::exception&) {
        return out;
    }
    std::set<std::string> devices;
    std::set<std::string> labels;
    int index = 0;
    for (const auto& r : readings) {
        // The position counts every reading, including skipped ones, so the fallback name follows
        // the drive's place in the source's list. For example, a valid third reading with no
        // mounts and no device is labelled Disk2.
        const int position = index++;
        // An unreadable drive says nothing about its health; it is not stored as "Bad".
        if (!r.valid) continue;
        // Readings with an empty device name are never treated as duplicates.
        if (!r.device.empty() && !devices.insert(r.device).second) continue;
        DiskSmartData d = RecordFrom(r);
        std::vector<std::string> mounts(r.mount_points);
        std::sort(mounts.begin(), mounts.end());
        std::string label = mounts.empty() ? std::string() : mounts.front();
        // The label falls back to the device name when there is no mount point or the first one is
        // already taken, and then to a name built from the position.
        if (label.empty() || labels.count(label) > 0) label = r.device;
        if (label.empty() || labels.count(label) > 0) label = "Disk" + std::to_string(position);
        labels.insert(label);
        d.drive_letter = label;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace Korvalis::Database
