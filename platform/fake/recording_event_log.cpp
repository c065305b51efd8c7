/*
 * Installs a process-wide event sink for the lifetime of the object and copies each entry into a
 * list guarded by a mutex, so entries can arrive on one thread while the test reads them on
 * another.
 */
#include "platform/fake/recording_event_log.h"

namespace korvalis::platform {

RecordingEventLog::RecordingEventLog() {
    SetEventSink([this](std::string_view ident, EventType type, std::string_view text) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::string(ident), type, std::string(text)});
    });
}

// An empty sink keeps the log from calling into this object after it is destroyed.
RecordingEventLog::~RecordingEventLog() { SetEventSink({}); }

std::vector<RecordingEventLog::Entry> RecordingEventLog::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void RecordingEventLog::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace korvalis::platform
