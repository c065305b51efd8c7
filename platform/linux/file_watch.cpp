/*
 * Waits for one file to be created, deleted or renamed by watching its parent folder with inotify,
 * and lets a wait be cut short through an eventfd. Wait polls both descriptors until a deadline.
 * Drain reads the queued inotify events and reports whether any touched the watched name. lost_
 * latches once the watch can no longer be trusted, and from then on Wait returns Lost at once.
 * Setup failures in the constructor also set lost_ instead of throwing.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace korvalis::platform {

namespace {
// Events that change which file the name points at; IN_MODIFY is absent, so writes inside the
// existing file do not wake a wait.
constexpr std::uint32_t kNameEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE;
// Signs the watched folder itself is gone or its watch was dropped; inotify delivers IN_UNMOUNT
// and IN_IGNORED without their being requested.
constexpr std::uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
}  // namespace

FileReplacementWatch::FileReplacementWatch(const std::filesystem::path& file) : name_(file.filename()) {
    std::filesystem::path folder = file.parent_path();
    // A bare file name is watched in the working folder.
    if (folder.empty()) folder = ".";
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // IN_ONLYDIR makes the watch fail when the parent is not a folder; any failure here only marks
    // the watch lost.
    if (inotify_ < 0 || wake_ < 0 || name_.empty() ||
        inotify_add_watch(inotify_, folder.c_str(),
                          kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        lost_ = true;
    }
}

FileReplacementWatch::~FileReplacementWatch() {
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
}

void FileReplacementWatch::Interrupt() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    // eventfd adds the writes together, so several Interrupt calls before a Wait produce one
    // Interrupted result.
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

FileReplacementWatch::Wake FileReplacementWatch::Drain() {
    Wake result = Wake::Timeout;
    // Room for 16 events carrying the longest names; inotify never splits one event across reads.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing more queued
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is a header followed by ev->len name bytes, so the offset skips both.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & (kFolderEvents | IN_Q_OVERFLOW)) {
                // A lost queue may have held the name's event; a folder gone takes the name along.
                if (ev->mask & kFolderEvents) lost_ = true;
                // Lost outranks Changed, which outranks Timeout; an overflow alone gives Changed,
                // since the dropped events may have included the name's.
                if (result != Wake::Lost) result = lost_ ? Wake::Lost : Wake::Changed;
                continue;
            }
            if (ev->len > 0 && (ev->mask & kNameEvents) && name_ == ev->name && result == Wake::Timeout)
                result = Wake::Changed;
        }
    }
    return result;
}

FileReplacementWatch::Wake FileReplacementWatch::Wait(std::chrono::milliseconds timeout) {
    if (inotify_ < 0 || wake_ < 0 || lost_) return Wake::Lost;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Rounding up turns a remaining 0.3 ms into 1 ms rather than 0, so poll does not return
        // before the deadline; the clamp keeps the value in poll's int range.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        const int ready = poll(fds, 2, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            lost_ = true;
            return Wake::Lost;
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
            lost_ = true;
            return Wake::Lost;
        }
        // An interrupt wins over pending inotify events; reading the eventfd resets its count to
        // zero.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
            return Wake::Interrupted;
        }
        if (fds[0].revents & POLLIN) {
            const Wake w = Drain();
            if (w != Wake::Timeout) return w;
            continue;  // only other names: keep waiting
        }
        // A ready count above zero without POLLIN on either descriptor goes round the loop again.
        if (ready == 0) return Wake::Timeout;
    }
}

}  // namespace korvalis::platform
