// Files read again and again (procfs, sysfs): kept open and read from offset 0 each time, since
// the kernel renders fresh text on every read. One reading rule for every such reader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvalis::platform {

enum class KeptReadStatus {
    Ok,
    TooLarge,  // the file holds more than the cap allows; `text` is its first `cap` bytes
    Failed,    // the read failed; `error` holds errno
};

struct KeptRead {
    KeptReadStatus status = KeptReadStatus::Failed;
    // Valid until the buffer it points into is used again.
    std::string_view text;
    int error = 0;
    bool Ok() const { return status == KeptReadStatus::Ok; }
};

// Reads the file behind `fd` from offset 0 into `buffer`, which grows as needed and stays with
// the caller for the next read. A file holding more than `cap` bytes is TooLarge: a capped read
// never passes as the whole file. With `short_read_is_end` a read that returns less than asked
// is the end (files the kernel renders in one go: /proc/<pid>/stat, sysfs attributes), which
// saves the second read that would return 0.
KeptRead ReadFromStart(int fd, std::string& buffer, std::size_t cap, bool short_read_is_end = false);

// One file by its path, opened on first use and kept open. A failed read closes it and opens the
// path once more (a device that went away and came back is found again).
class KeptFile {
  public:
    KeptFile(std::filesystem::path path, std::size_t cap, bool short_read_is_end = false);
    ~KeptFile();
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // The file's text in `buffer` (see ReadFromStart); Failed when it cannot be opened or read.
    KeptRead Read(std::string& buffer);
    const std::filesystem::path& Path() const { return path_; }

  private:
    void Close();

    std::filesystem::path path_;
    std::size_t cap_;
    bool short_read_is_end_;
    int fd_ = -1;
};

}  // namespace korvalis::platform
