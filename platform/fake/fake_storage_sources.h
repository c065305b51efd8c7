// Scripted volumes and block-device counters, for tests of the storage builder.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/disk_counters.h"
#include "platform/volumes.h"

namespace korvalis::platform {

class FakeVolumes final : public Volumes {
  public:
    std::vector<VolumeEntry> List() override;
    // A volume without a space entry behaves as one unmounted after the listing.
    std::optional<VolumeSpace> Space(const std::string& mount_point, std::string* error) override;

    std::vector<VolumeEntry> volumes;
    std::map<std::string, VolumeSpace> spaces;
};

class FakeDiskCounters final : public DiskCounters {
  public:
    std::optional<DiskStatsRow> Read(const std::string& device) override;
    void Set(const std::string& device, DiskStatsRow row);
    void Remove(const std::string& device);

  private:
    std::mutex mutex_;
    std::map<std::string, DiskStatsRow> rows_;
};

}  // namespace korvalis::platform
