/*
 * Computes lowercase hex SHA-256 digests through OpenSSL's EVP interface, either of a buffer in
 * one call or of a file read in 64 KiB blocks; both return an empty string on failure, the file
 * form also setting error.
 */
#include "platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/files.h"

namespace korvalis::platform {

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// High nibble first: byte 0xa5 becomes "a5", so a 32-byte SHA-256 digest gives 64 characters.
std::string ToHex(const unsigned char* digest, unsigned int len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(len) * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return ToHex(digest, len);
}

std::string Sha256FileHex(const std::filesystem::path& path, const std::atomic<bool>* cancel,
                          std::string* error) {
    auto fail = [&](std::string text) {
        if (error != nullptr) *error = std::move(text);
        return std::string();
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ErrnoText(errno));
    // The deleter frees the context on every return path, including the early failures below.
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return fail("digest initialisation failed");
    }
    static constexpr std::size_t kBlock = 65536;
    auto buf = std::make_unique<unsigned char[]>(kBlock);
    for (;;) {
        // Cancellation is polled before each block, so a cancelled hash stops within one 64 KiB
        // read and reports "cancelled".
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            ::close(fd);
            return fail("cancelled");
        }
        ssize_t n = ::read(fd, buf.get(), kBlock);
        if (n < 0) {
            // Interrupted reads are retried; errno is saved before close, which may overwrite it.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(ErrnoText(err));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail("digest failed");
    return ToHex(digest, len);
}

}  // namespace korvalis::platform
