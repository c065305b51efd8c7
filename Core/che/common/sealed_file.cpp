/*
 * Wraps a state payload in a fixed-size header holding a magic, a version, the payload length and
 * a hex digest, then checks each part of it on read. Reads are bounded by the caller's payload
 * limit plus the header. Every refusal goes through Refused, which logs it and returns an empty
 * payload. A file that lacks the magic is handed back whole as unsealed.
 */
#include "Core/che/common/sealed_file.h"

#include <cerrno>

#include "Core/che/common/binary_io.h"
#include "Core/shared-utils/logger.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace Korvalis::CHE {

namespace {

constexpr std::uint32_t kSealMagic = 0x4C414553;  // "SEAL"
constexpr std::uint32_t kSealVersion = 1;
constexpr std::size_t kDigestChars = 64;
// Eighty bytes: two 32-bit fields, one 64-bit length and the 64 hex characters of the digest.
constexpr std::size_t kHeaderBytes = 4 + 4 + 8 + kDigestChars;

SealedRead Refused(const std::filesystem::path& file, SealedStatus status, std::string why) {
    KLOG(CheEngine, Warn, "[CHE] Saved state {} refused: {}", file.string(), why);
    SealedRead r;
    r.status = status;
    r.why = std::move(why);
    return r;
}

}  // namespace

bool WriteSealedFile(const std::filesystem::path& file, std::string_view payload) {
    ByteWriter out;
    out.Put(kSealMagic);
    out.Put(kSealVersion);
    out.Put<std::uint64_t>(payload.size());
    out.PutRaw(korvalis::platform::Sha256Hex(payload));
    out.PutRaw(payload);
    korvalis::platform::FileError error;
    if (korvalis::platform::WriteFileAtomic(file, out.Data(), &error)) return true;
    KLOG(CheEngine, Warn, "[CHE] Saved state {} not written: {}", file.string(), error.message);
    return false;
}

SealedRead ReadSealedFile(const std::filesystem::path& file, std::size_t max_payload_bytes) {
    korvalis::platform::FileError error;
    // The bound includes the header. A 312-byte payload read with a 311-byte limit allows 391
    // bytes of a 392-byte file, so it is refused as too large.
    auto data = korvalis::platform::ReadFileBounded(file, max_payload_bytes + kHeaderBytes, &error);
    if (!data) {
        // A missing file is not logged. The default result already reports kMissing.
        if (error.code == ENOENT) return {};
        return Refused(file, error.code == EFBIG ? SealedStatus::kDamaged : SealedStatus::kUnreadable,
                       error.code == EFBIG ? "larger than a saved state can be" : error.message);
    }
    ByteReader in(*data);
    std::uint32_t magic = 0;
    // A file shorter than four bytes also fails here and is treated as unsealed.
    if (!in.Get(magic) || magic != kSealMagic) {
        // Written before files were sealed: the owner's own checks are all it gets.
        SealedRead r;
        r.status = SealedStatus::kUnsealed;
        r.payload = std::move(*data);
        return r;
    }
    std::uint32_t version = 0;
    std::uint64_t length = 0;
    if (!in.Get(version) || !in.Get(length) || in.Remaining() < kDigestChars)
        return Refused(file, SealedStatus::kDamaged, "its header is cut short");
    if (version != kSealVersion)
        return Refused(file, SealedStatus::kDamaged,
                       "sealed by an unknown version " + std::to_string(version));
    const std::string_view digest = std::string_view(*data).substr(in.Position(), kDigestChars);
    const std::string_view payload = std::string_view(*data).substr(in.Position() + kDigestChars);
    // Exact equality refuses both a cut payload and extra trailing bytes.
    if (length != payload.size())
        return Refused(file, SealedStatus::kDamaged,
                       "it holds " + std::to_string(payload.size()) + " bytes where " +
                           std::to_string(length) + " were written");
    if (korvalis::platform::Sha256Hex(payload) != digest)
        return Refused(file, SealedStatus::kDamaged, "its checksum does not match its contents");
    SealedRead r;
    r.status = SealedStatus::kOk;
    r.payload.assign(payload);
    return r;
}

}  // namespace Korvalis::CHE
