/*
 * Scripted storage sources. FakeVolumes answers from public maps the test fills directly.
 * FakeDiskCounters keeps its rows behind a mutex, so a test can change or remove a device while
 * another thread reads it.
 */
#include "platform/fake/fake_storage_sources.h"

namespace korvalis::platform {

std::vector<VolumeEntry> FakeVolumes::List() { return volumes; }

std::optional<VolumeSpace> FakeVolumes::Space(const std::string& mount_point, std::string* error) {
    auto it = spaces.find(mount_point);
    if (it == spaces.end()) {
        // The error pointer may be null.
        if (error) *error = "No such file or directory";
        return std::nullopt;
    }
    return it->second;
}

std::optional<DiskStatsRow> FakeDiskCounters::Read(const std::string& device) {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(device);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
}

void FakeDiskCounters::Set(const std::string& device, DiskStatsRow row) {
    std::lock_guard lock(mutex_);
    // The row's name is always forced to match its key.
    row.name = device;
    rows_[device] = row;
}

void FakeDiskCounters::Remove(const std::string& device) {
    std::lock_guard lock(mutex_);
    // Later reads of this device return nothing, as if the device had gone away.
    rows_.erase(device);
}

}  // namespace korvalis::platform
