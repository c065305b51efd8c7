// Notice, without polling, when a file's name in its folder stops naming the file that was
// there: deleted, renamed away, or replaced by another file moved or created under the name.
#pragma once

#include <chrono>
#include <filesystem>

namespace korvalis::platform {

class FileReplacementWatch {
  public:
    enum class Wake {
        Timeout,      // nothing happened within the wait
        Changed,      // the name was deleted, renamed, replaced or created
        Interrupted,  // Interrupt() was called
        Lost,         // the folder itself went away or the watch broke: watch again or poll
    };

    // Watches `file`'s folder. Valid() is false when the folder cannot be watched.
    explicit FileReplacementWatch(const std::filesystem::path& file);
    ~FileReplacementWatch();
    FileReplacementWatch(const FileReplacementWatch&) = delete;
    FileReplacementWatch& operator=(const FileReplacementWatch&) = delete;

    bool Valid() const { return inotify_ >= 0 && wake_ >= 0 && !lost_; }
    // Waits at most `timeout` (0: only looks at what already happened). Events for other names
    // in the folder and writes to the file itself do not end the wait.
    Wake Wait(std::chrono::milliseconds timeout);
    // Ends the current or the next Wait; safe from any thread.
    void Interrupt();

  private:
    // Reads every pending event: Changed or Lost when one concerns the name or the folder.
    Wake Drain();

    int inotify_ = -1;
    int wake_ = -1;
    bool lost_ = false;
    std::filesystem::path name_;
};

}  // namespace korvalis::platform
