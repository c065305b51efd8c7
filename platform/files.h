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

// Writes `data` to a temporary file in the same folder, flushes, fsyncs and renames it over
// `path`. A failed write leaves the old file untouched and returns false.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view data, FileError* error = nullptr,
                     unsigned mode = 0644);

// Creates the folder with its parents and sets its mode (e.g. 0700). True when it exists after.
bool EnsureDirectory(const std::filesystem::path& path, unsigned mode = 0755, FileError* error = nullptr);

// Appends `line` with one write on an O_APPEND descriptor, so concurrent writers never split
// it; the file is created with `mode` when missing.
bool AppendToFile(const std::filesystem::path& path, std::string_view line, FileError* error = nullptr,
                  unsigned mode = 0644);

// Text of errno value `err`.
std::string ErrnoText(int err);

}  // namespace korvalis::platform
