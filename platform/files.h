// Small, safe file primitives shared by every reader and writer of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::platform {

// Result of a file operation: empty error means success; otherwise the OS's errno text.
struct FileError {
    int code = 0;
    std::string message;
    explicit operator bool() const { return code != 0; }
};

// Reads a whole file of at most `max_bytes`. /proc and /sys files report size 0, so this reads
// until EOF. Returns nullopt (and fills `error` when given) on failure, and for a file that
// holds more than `max_bytes` (EFBIG): a capped read never passes as the whole file.
std::optional<std::string> ReadFileBounded(const std::filesystem::path& path, std::size_t max_bytes = 1 << 20,
                                           FileError* error = nullptr);

// The first `max_bytes` of a file (less when it is shorter), for readers that want a prefix.
std::optional<std::string> ReadFilePrefix(const std::filesystem::path& path, std::size_t max_bytes,
                                          FileError* error = nullptr);

// Hands the first `max_bytes` of a file to `sink` block by block, in order; `sink` returns
// false to stop early. False (and `error` filled) when the file cannot be opened or read.
bool ReadFileBlocks(const std::filesystem::path& path, std::uint64_t max_bytes,
                    const std::function<bool(const unsigned char* data, std::size_t size)>& sink,
                    FileError* error = nullptr);

// A new version of a file, written beside it and put in its place by Commit(). The temporary file
// is created new under a name of its own ("<name>.<16 hex digits>.tmp", O_CREAT|O_EXCL|O_NOFOLLOW),
// so nothing already in the folder, a planted link included, is ever written through. Commit()
// flushes the content before the rename and the folder after it: a power cut leaves the old file or
// the new one, never an empty one. Dropped before Commit(), the temporary file is removed.
class ReplacementFile {
  public:
    ReplacementFile() = default;
    ~ReplacementFile() { Discard(); }
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the temporary file for `path` with `mode` less the umask. False with `error` when
    // it cannot be made (the folder is missing, not writable, ...).
    bool Create(const std::filesystem::path& path, unsigned mode, FileError* error = nullptr);
    // Appends `data` to the temporary file.
    bool Write(std::string_view data, FileError* error = nullptr);
    // Appends the whole content of `source`.
    bool CopyFrom(const std::filesystem::path& source, FileError* error = nullptr);
    // Sets the temporary file's mode exactly (the umask does not apply).
    bool SetMode(unsigned mode, FileError* error = nullptr);
    // Flushes the content, renames the temporary file over the path given to Create() and
    // flushes the folder. False (the temporary file removed, the old file as it was) on failure.
    bool Commit(FileError* error = nullptr);
    // Closes and removes the temporary file unless it was committed.
    void Discard();

    // The file this one replaces, and the temporary file's own name while it stands.
    const std::filesystem::path& Path() const { return path_; }
    const std::filesystem::path& TemporaryPath() const { return temp_; }

  private:
    std::filesystem::path path_;
    std::filesystem::path temp_;
    int fd_ = -1;
};

// Writes `data` through a ReplacementFile: the old file stays untouched when anything fails.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view data, FileError* error = nullptr,
                     unsigned mode = 0644);

// fsync(2) of a folder, so that the entries made, renamed or removed in it last.
bool SyncDirectory(const std::filesystem::path& dir, FileError* error = nullptr);

// fsync(2) of every regular file and folder of a tree (links are neither followed nor synced),
// before the tree is renamed into place.
bool SyncTree(const std::filesystem::path& root, FileError* error = nullptr);

// Creates the folder with its parents and sets its mode (e.g. 0700). True when it exists after.
bool EnsureDirectory(const std::filesystem::path& path, unsigned mode = 0755, FileError* error = nullptr);

// Appends `line` with one write on an O_APPEND descriptor, so concurrent writers never split
// it; the file is created with `mode` when missing.
bool AppendToFile(const std::filesystem::path& path, std::string_view line, FileError* error = nullptr,
                  unsigned mode = 0644);

// Text of errno value `err`.
std::string ErrnoText(int err);

}  // namespace korvalis::platform
