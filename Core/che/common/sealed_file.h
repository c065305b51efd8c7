// A saved state file with its digest: written atomically behind a small header that names its
// length and SHA-256, so a flipped byte or a cut-off file is refused whole instead of being
// parsed into a plausible but wrong state. What the payload holds is its owner's business.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace Korvalis::CHE {

enum class SealedStatus {
    kOk,        // the digest matched: `payload` is what was written
    kUnsealed,  // a file of the format before the seal: `payload` is the whole file, unchecked
    kMissing,
    kDamaged,  // digest, length or header wrong, or larger than allowed: refused
    kUnreadable,
};

struct SealedRead {
    SealedStatus status = SealedStatus::kMissing;
    std::string payload;
    std::string why;  // kDamaged, kUnreadable: what was wrong
};

// Writes the header and `payload` to a temporary file beside `file`, fsyncs and renames it over.
// False leaves the old file.
bool WriteSealedFile(const std::filesystem::path& file, std::string_view payload);

// Reads a file WriteSealedFile wrote, of at most `max_payload_bytes` of payload. A refusal is
// logged with its reason; the caller decides what happens to the file.
SealedRead ReadSealedFile(const std::filesystem::path& file, std::size_t max_payload_bytes);

}  // namespace Korvalis::CHE
