// Scripted GpuProcessStats for tests: the next samples are set by the test.
#pragma once

#include <mutex>
#include <vector>

#include "platform/gpu_process_stats.h"

namespace korvalis::platform {

class FakeGpuProcessStats final : public GpuProcessStats {
  public:
    void SetAvailable(bool available);
    void SetSamples(std::vector<GpuProcessSample> samples);
    void SetSampleFails(bool fails);

    bool Available() override;
    bool Sample(std::vector<GpuProcessSample>& out, std::string* error = nullptr) override;

  private:
    std::mutex mutex_;
    bool available_ = true;
    bool fails_ = false;
    std::vector<GpuProcessSample> samples_;
};

// One client with one engine.
DrmClientStats MakeDrmClient(std::uint64_t clientId, const std::string& engine, std::uint64_t busyNs,
                             std::uint64_t localBytes = 0, std::uint64_t systemBytes = 0);

}  // namespace korvalis::platform
