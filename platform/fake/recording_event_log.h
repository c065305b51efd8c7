// Test double for the system log: records every entry while it is alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace korvalis::platform {

class RecordingEventLog {
  public:
    struct Entry {
        std::string ident;
        EventType type;
        std::string text;
    };

    RecordingEventLog();
    ~RecordingEventLog();
    RecordingEventLog(const RecordingEventLog&) = delete;
    RecordingEventLog& operator=(const RecordingEventLog&) = delete;

    std::vector<Entry> Entries() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace korvalis::platform
