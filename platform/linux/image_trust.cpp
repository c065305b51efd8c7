#include "platform/image_trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/files.h"

namespace korvalis::platform {

namespace {

// Linux appends this text to a process's exe link after the file has been removed, so such a path
// names no file that can be hashed.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Limits each .list or .md5sums read to 64 MiB.
constexpr std::size_t kMaxListBytes = 64u << 20;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// MD5 of a file as lowercase hex; empty on any failure or cancellation.
std::string Md5FileHex(const std::filesystem::path& path, const std::atomic<bool>* cancel) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        ::close(fd);
        return {};
    }
    static constexpr std::size_t kBlock = 65536;
    auto buf = std::make_unique<unsigned char[]>(kBlock);
    for (;;) {
        // Cancellation is checked before each 64 KiB read.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            ::close(fd);
            return {};
        }
        ssize_t n = ::read(fd, buf.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
    // Each digest byte becomes two hex digits, high nibble first, so MD5's 16 bytes give the 32
    // characters used in md5sums files.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// std::hash is cut to 32 bits to keep index entries small; Check rereads the lists to resolve the
// resulting collisions.
std::uint32_t PathHash(std::string_view path) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(path));
}

}  // namespace

// Rebuilds the index from scratch, taking package names from the .list file stems and sorting them
// so that each entry's package number is its position in packages_. Both members are cleared
// first, so a failed or cancelled build leaves the index empty.
bool DpkgOwnerIndex::Build(const std::filesystem::path& infoDir, const std::atomic<bool>* cancel,
                           std::string* error) {
    entries_.clear();
    packages_.clear();
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(infoDir, ec);
    // it.increment(ec) records errors in ec instead of throwing.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() == ".list") names.push_back(p.stem().string());
    }
    if (ec) {
        if (error) *error = "package database not readable: " + ec.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            if (error) *error = "cancelled";
            return false;
        }
        // A list that cannot be read lists nothing, as before the index.
        auto list = ReadFileBounded(infoDir / (names[i] + ".list"), kMaxListBytes);
        if (!list) continue;
        std::string_view text = *list;
        while (!text.empty()) {
            const std::size_t nl = text.find('\n');
            const std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
            // Each non-empty line of a list is one path and becomes an entry holding its hash and
            // the package number i.
            if (!line.empty()) entries.push_back({PathHash(line), static_cast<std::uint32_t>(i)});
        }
    }
    // Sorting by hash, then by package, lets Candidates search by hash. Afterwards, unique keeps
    // each (hash, package) pair once, so a directory listed by several packages keeps one entry
    // per package.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.package < b.package;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Entry& a, const Entry& b) {
                                  return a.hash == b.hash && a.package == b.package;
                              }),
                  entries.end());
    entries.shrink_to_fit();
    // The new data replaces the members only after the whole build has succeeded.
    entries_ = std::move(entries);
    packages_ = std::move(names);
    return true;
}

// Returns every package with a listed path whose hash equals the hash of path; because of
// collisions these may include packages that do not list path, so callers must confirm ownership.
std::vector<std::string> DpkgOwnerIndex::Candidates(std::string_view path) const {
    const std::uint32_t h = PathHash(path);
    auto lo = std::lower_bound(entries_.begin(), entries_.end(), h,
                               [](const Entry& e, std::uint32_t v) { return e.hash < v; });
    std::vector<std::string> out;
    for (; lo != entries_.end() && lo->hash == h; ++lo) out.push_back(packages_[lo->package]);
    return out;
}

DpkgImageTrust::DpkgImageTrust(std::filesystem::path root) : root_(std::move(root)) {}

// Counts attempted builds, including failed and cancelled ones.
std::size_t DpkgImageTrust::IndexBuilds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

std::size_t DpkgImageTrust::IndexedPaths() const {
    std::lock_guard lock(mutex_);
    return index_.PathCount();
}

// Its caller in this file holds mutex_ while calling it. It reuses the index while the dpkg
// database stamp is unchanged and rebuilds it otherwise.
bool DpkgImageTrust::EnsureIndex(const std::atomic<bool>* cancel, std::string& error) {
    const DpkgDatabaseStamp before = StampDpkgDatabase(root_);
    if (indexedStamp_ && *indexedStamp_ == before) return true;
    // Clearing the stamp first means a failed build is attempted again on the next call.
    indexedStamp_.reset();
    ++builds_;
    if (!index_.Build(root_ / "var/lib/dpkg/info", cancel, &error)) return false;
    // Built while dpkg was at work: answer from it now, build again at the next check.
    if (StampDpkgDatabase(root_) == before) indexedStamp_ = before;
    return true;
}

// Returns trusted, with the package as signer, only when a package that lists the file has an
// md5sums entry equal to the file's MD5. Otherwise detail says why: a missing or relative path, a
// deleted image, no owner, no checksum, a mismatch, an unreadable file or cancellation.
ImageTrustResult DpkgImageTrust::Check(const std::string& imagePath, const std::atomic<bool>* cancel) {
    ImageTrustResult result;
    if (imagePath.empty() || imagePath.front() != '/') {
        result.detail = "no image path";
        return result;
    }
    if (imagePath.ends_with(kDeletedSuffix)) {
        result.detail = "image file was deleted";
        return result;
    }
    // The merged-/usr alias is looked up too, because a package may list the file under either
    // name.
    const std::vector<std::string> candidates = DpkgPathCandidates(imagePath);
    const std::filesystem::path infoDir = root_ / "var/lib/dpkg/info";
    std::vector<std::string> packages;
    {
        std::lock_guard lock(mutex_);
        std::string error;
        if (!EnsureIndex(cancel, error)) {
            result.detail = error;
            return result;
        }
        for (const std::string& c : candidates) {
            for (std::string& p : index_.Candidates(c)) packages.push_back(std::move(p));
        }
    }
    // Duplicates are removed because both aliases can lead to the same package.
    std::sort(packages.begin(), packages.end());
    packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
    for (const std::string& package : packages) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            result.detail = "cancelled";
            return result;
        }
        // The index keeps hashes: the package's own list says whether it really holds the path.
        auto list = ReadFileBounded(infoDir / (package + ".list"), kMaxListBytes);
        if (!list) continue;
        bool owned = false;
        for (const std::string& c : candidates) owned = owned || DpkgListHasPath(*list, c);
        if (!owned) continue;
        auto sums = ReadFileBounded(infoDir / (package + ".md5sums"), kMaxListBytes);
        std::optional<std::string> expected;
        if (sums) {
            for (const std::string& c : candidates) {
                expected = Md5sumsLookup(*sums, c);
                if (expected) break;
            }
        }
        if (!expected) {
            result.detail = "package " + package + " has no checksum for the file";
            continue;  // another package may list it with a checksum (diversions)
        }
        // The leading '/' is removed because joining an absolute path would discard root_.
        const std::string actual = Md5FileHex(root_ / imagePath.substr(1), cancel);
        if (actual.empty()) {
            result.detail = "image file not readable";
            return result;
        }
        // The first owning package that has a checksum decides the result; a mismatch ends the
        // check without trying later packages.
        if (actual != *expected) {
            result.detail = "checksum mismatch with package " + package;
            return result;
        }
        result.trusted = true;
        result.signer = package;
        result.detail.clear();
        return result;
    }
    // A detail already set by a package without a checksum is kept.
    if (result.detail.empty()) result.detail = "not owned by a package";
    return result;
}

std::unique_ptr<ImageTrust> CreateDpkgImageTrust(const std::filesystem::path& root) {
    return std::make_unique<DpkgImageTrust>(root);
}

// Returns the path plus at most one alias between /usr/<dir> and /<dir> for the merged
// directories. For example, "/usr/bin/ls" gives {"/usr/bin/ls", "/bin/ls"}, and "/lib64/ld.so"
// adds "/usr/lib64/ld.so".
std::vector<std::string> DpkgPathCandidates(std::string_view path) {
    std::vector<std::string> out{std::string(path)};
    static constexpr std::string_view kMerged[] = {"bin/", "sbin/", "lib/", "lib32/", "lib64/", "libx32/"};
    for (std::string_view dir : kMerged) {
        std::string usr("/usr/");
        usr.append(dir);
        std::string top("/");
        top.append(dir);
        if (path.starts_with(usr)) {
            out.push_back(top.append(path.substr(usr.size())));
            break;
        }
        if (path.starts_with(top)) {
            out.push_back(usr.append(path.substr(top.size())));
            break;
        }
    }
    return out;
}

// Matches path only as a whole line. For example, "/bin/ls" is not found in "/bin/lsblk\n" because
// 'b' follows the match, and it is not found in "/usr/bin/ls" because the match does not start a
// line.
bool DpkgListHasPath(std::string_view listText, std::string_view path) {
    if (path.empty()) return false;
    std::size_t pos = 0;
    while ((pos = listText.find(path, pos)) != std::string_view::npos) {
        bool startOk = pos == 0 || listText[pos - 1] == '\n';
        std::size_t end = pos + path.size();
        bool endOk = end == listText.size() || listText[end] == '\n';
        if (startOk && endOk) return true;
        // The search continues after a rejected match, so a later whole-line match is still found.
        pos = end;
    }
    return false;
}

// Each md5sums line holds 32 hex digits, a space, an optional second space and the path without
// its leading '/'. The function returns the digits from the first line whose path equals path with
// its '/' removed; a relative path never matches.
std::optional<std::string> Md5sumsLookup(std::string_view md5sumsText, std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view rel = path.substr(1);
    while (!md5sumsText.empty()) {
        std::size_t nl = md5sumsText.find('\n');
        std::string_view line = md5sumsText.substr(0, nl);
        md5sumsText = nl == std::string_view::npos ? std::string_view{} : md5sumsText.substr(nl + 1);
        // 34 is the shortest possible line: 32 digits, a space and a path of at least one
        // character.
        if (line.size() < 34 || line[32] != ' ') continue;
        std::string_view file = line.substr(33);
        if (!file.empty() && file.front() == ' ') file.remove_prefix(1);
        if (file == rel) return std::string(line.substr(0, 32));
    }
    return std::nullopt;
}

// stat follows symbolic links, so the identity describes the link target. mtimeNs joins seconds
// and nanoseconds, so 1 s plus 500000000 ns gives 1500000000.
std::optional<FileIdentity> StatFileIdentity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.ownerUid = static_cast<std::uint32_t>(st.st_uid);
    id.mode = static_cast<std::uint32_t>(st.st_mode);
    return id;
}

}  // namespace korvalis::platform
