// Per-process behaviour profiles: moving averages of CPU, memory, disk and network use, how
// often the process was started and when it was first and last seen; kept across restarts in
// che_behavioral_signatures through a SignatureStore. At most kMaxSignatures profiles are kept,
// in memory and in the table: a new name beyond them replaces the profile seen least recently.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/common/che_clock.h"
#include "Core/che/memory/signature_store.h"

namespace Korvalis::CHE {

class BehavioralSignatureCollector {
  public:
    static constexpr std::size_t kWindowSize = 1000;
    // Sample windows kept at once (about 32 KiB each). Beyond it, a new name takes the place
    // of the window silent the longest, if that process has ended (no sample for the gap that
    // starts a new execution); running processes are never dropped.
    static constexpr std::size_t kMaxWindows = 128;
    static constexpr std::size_t kMaxSignatures = 1024;
    static constexpr std::size_t kMaxNameBytes = 256;
    static constexpr std::size_t kStoredNameBytes = 100;
    static constexpr std::size_t kStoredPathBytes = 200;

    // Loads the stored profiles at once. A null store keeps everything in memory.
    explicit BehavioralSignatureCollector(std::shared_ptr<SignatureStore> store,
                                          std::shared_ptr<const Clock> clock = SystemClock());

    // Replaces all profiles with the stored ones (nothing happens without a database).
    void LoadFromDatabase();
    void RecordProcessBehavior(const std::string& process_name, const std::string& process_path,
                               double cpu_percent, double memory_mb, double io_mbps, double network_mbps);
    std::vector<BehavioralSignature> GetAllSignatures() const;
    // Writes every profile through the store; false without a store or when the write failed.
    bool SaveToDatabase();
    std::size_t SampleWindowCount() const;

    // The first `max_bytes` bytes of `text`, shortened further so no UTF-8 character is split.
    static std::string CutUtf8(const std::string& text, std::size_t max_bytes);

  private:
    struct ProcessSampleWindow {
        std::deque<double> cpu, memory, io, network;
        bool execution_active = false;
        std::int64_t execution_start = 0;
        std::int64_t last_sample_time = 0;
    };

    void DropEndedWindow(std::int64_t now);
    void DropLeastRecentlySeen();

    std::shared_ptr<SignatureStore> store_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    // The stored profiles were read: a save may trim the table to what is kept here.
    bool loaded_ = false;
    std::unordered_map<std::string, BehavioralSignature> signatures_;
    std::unordered_map<std::string, ProcessSampleWindow> windows_;
};

}  // namespace Korvalis::CHE
