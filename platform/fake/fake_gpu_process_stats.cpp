/*
 * Holds a scripted availability flag, failure flag and sample list behind one mutex, so a test can
 * change them while the code under test samples. Sample either copies the list out or reports the
 * scripted failure.
 */
#include "platform/fake/fake_gpu_process_stats.h"

namespace korvalis::platform {

void FakeGpuProcessStats::SetAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void FakeGpuProcessStats::SetSamples(std::vector<GpuProcessSample> samples) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(samples);
}

void FakeGpuProcessStats::SetSampleFails(bool fails) {
    std::lock_guard lock(mutex_);
    fails_ = fails;
}

bool FakeGpuProcessStats::Available() {
    std::lock_guard lock(mutex_);
    return available_;
}

bool FakeGpuProcessStats::Sample(std::vector<GpuProcessSample>& out, std::string* error) {
    std::lock_guard lock(mutex_);
    // The output is cleared before the failure check, so a failed sample leaves the caller's
    // vector empty rather than holding stale entries.
    out.clear();
    if (fails_) {
        if (error != nullptr) *error = "No such file or directory";
        return false;
    }
    out = samples_;
    return true;
}

DrmClientStats MakeDrmClient(std::uint64_t clientId, const std::string& engine, std::uint64_t busyNs,
                             std::uint64_t localBytes, std::uint64_t systemBytes) {
    DrmClientStats c;
    c.driver = "fake";
    c.clientId = clientId;
    // The single engine gets busyNs and a count of 1, and the two braced fields stay default.
    c.engines.push_back(DrmEngineUsage{engine, busyNs, {}, {}, 1});
    c.localBytes = localBytes;
    c.systemBytes = systemBytes;
    return c;
}

}  // namespace korvalis::platform
