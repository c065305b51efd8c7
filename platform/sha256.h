// SHA-256 digests (OpenSSL EVP) of byte strings and files, as 64 lowercase hexadecimal digits.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvalis::platform {

std::string Sha256Hex(std::string_view data);

// Digest of a whole file read in blocks. Empty (with `error`) when the file cannot be opened
// or a read fails part-way, and when `cancel` becomes true while reading.
std::string Sha256FileHex(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr,
                          std::string* error = nullptr);

}  // namespace korvalis::platform
