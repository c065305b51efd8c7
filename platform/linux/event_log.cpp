/*
 * Sends events to an installed sink or, when none is set, to syslog under the daemon facility. The
 * sink is a shared_ptr copied under the mutex, so a concurrent SetEventSink can swap it while a
 * call already in flight keeps its own copy. The syslog path runs wholly under the lock because it
 * writes the shared g_ident. Exceptions from either path are swallowed.
 */
#include "platform/event_log.h"

#include <syslog.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace korvalis::platform {

namespace {

std::mutex& Mutex() {
    static std::mutex m;
    return m;
}

// openlog keeps the ident pointer, so the text lives here for the life of the process.
char g_ident[64];
std::shared_ptr<EventSink>& Sink() {
    static std::shared_ptr<EventSink> sink;
    return sink;
}

}  // namespace

void SetEventSink(EventSink sink) {
    std::lock_guard lock(Mutex());
    // An empty sink clears the pointer and sends later events back to syslog.
    Sink() = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
}

void ReportEvent(std::string_view ident, EventType type, std::string_view text) {
    try {
        std::shared_ptr<EventSink> sink;
        {
            std::lock_guard lock(Mutex());
            sink = Sink();
            if (!sink) {
                // Cut to 63 characters so the copy plus its NUL fits g_ident; openlog runs again
                // only when the ident text changes.
                std::string id(ident.substr(0, sizeof(g_ident) - 1));
                if (id != g_ident) {
                    std::memcpy(g_ident, id.c_str(), id.size() + 1);
                    ::openlog(g_ident, LOG_PID, LOG_DAEMON);
                }
                int prio = type == EventType::Error     ? LOG_ERR
                           : type == EventType::Warning ? LOG_WARNING
                                                        : LOG_INFO;
                std::string msg(text);
                ::syslog(prio, "%s", msg.c_str());
                return;
            }
        }
        (*sink)(ident, type, text);
    } catch (...) {
    }
}

}  // namespace korvalis::platform
