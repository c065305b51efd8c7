/*
 * Stores named string and integer values under root keys, one JSON object file per root key inside
 * a directory. Each access first takes an flock on a sibling ".lock" file, shared for reads and
 * exclusive for writes, then loads the whole file through a bounded read and the JSON parser.
 * Writes go through Modify: create the directory, lock, load (moving a corrupt file aside), apply
 * the change, and write the pretty-printed object back atomically. Readers treat a missing,
 * corrupt or unreadable file as holding no values.
 */
#include "platform/key_store.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>

#include "platform/json_parse.h"
#include "platform/paths.h"

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStoreBytes = 4u << 20;

// Holds an flock on the root key's lock file for its lifetime.
class FileLock {
  public:
    // On an open or flock failure errno is kept in err_ and fd_ stays -1, so ok() reports false;
    // flock is retried only on EINTR.
    FileLock(const fs::path& path, int op) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        while (::flock(fd_, op) != 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return fd_ >= 0; }
    int error() const { return err_; }

  private:
    int fd_ = -1;
    int err_ = 0;
};

void Fail(FileError* error, int code, std::string message) {
    if (error != nullptr) {
        // A zero code is turned into EIO, so an error filled in here never carries code 0.
        error->code = code == 0 ? EIO : code;
        error->message = std::move(message);
    }
}

enum class LoadState { Ok, Missing, Corrupt, Error };

LoadState Load(const fs::path& file, Json::Value& out, FileError* error) {
    FileError ferr;
    // One byte more than the limit is requested, and either an EFBIG failure or a longer text is
    // classed Corrupt.
    auto text = ReadFileBounded(file, kMaxStoreBytes + 1, &ferr);
    if (!text) {
        // A missing file loads as an empty object, which lets Modify create it on first write.
        if (ferr.code == ENOENT) {
            out = Json::Value(Json::objectValue);
            return LoadState::Missing;
        }
        if (ferr.code == EFBIG) return LoadState::Corrupt;
        if (error) *error = ferr;
        return LoadState::Error;
    }
    if (text->size() > kMaxStoreBytes) return LoadState::Corrupt;
    Json::Value root;
    if (!ParseJson(*text, root) || !root.isObject()) return LoadState::Corrupt;
    out = std::move(root);
    return LoadState::Ok;
}

}  // namespace

KeyStore::KeyStore(fs::path dir) : dir_(std::move(dir)) {}

fs::path KeyStore::DefaultDir() { return ProgramDataDir() / "Korvalis" / "registry"; }

// Every character other than letters, digits, '-' and '.' becomes '_', so different keys can share
// a file: "a/b" and "a_b" both map to a_b.json.
fs::path KeyStore::FileFor(std::string_view root_key) const {
    std::string name;
    for (char c : root_key) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
        name += keep ? c : '_';
    }
    // An empty or all-dot name gets a leading '_', so ".." becomes "_...json" and the path never
    // names the directory itself or its parent.
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "_" + name;
    return dir_ / (name + ".json");
}

std::optional<std::string> KeyStore::GetString(std::string_view root_key, std::string_view name) const {
    fs::path file = FileFor(root_key);
    // The shared lock lasts until return; the read goes ahead even if the lock could not be taken.
    FileLock lock(fs::path(file.string() + ".lock"), LOCK_SH);
    Json::Value root;
    if (Load(file, root, nullptr) != LoadState::Ok) return std::nullopt;
    // A name not present gives a null value, which fails isString and returns nullopt.
    const Json::Value& v = root[std::string(name)];
    if (!v.isString()) return std::nullopt;
    return v.asString();
}

std::optional<std::int64_t> KeyStore::GetInt(std::string_view root_key, std::string_view name) const {
    fs::path file = FileFor(root_key);
    FileLock lock(fs::path(file.string() + ".lock"), LOCK_SH);
    Json::Value root;
    if (Load(file, root, nullptr) != LoadState::Ok) return std::nullopt;
    const Json::Value& v = root[std::string(name)];
    // Booleans are refused explicitly, and the next check refuses values above the int64 range
    // that fit only in uint64.
    if (!v.isIntegral() || v.isBool()) return std::nullopt;
    if (v.isUInt64() && !v.isInt64()) return std::nullopt;
    return v.asInt64();
}

std::vector<std::string> KeyStore::ListNames(std::string_view root_key) const {
    fs::path file = FileFor(root_key);
    FileLock lock(fs::path(file.string() + ".lock"), LOCK_SH);
    Json::Value root;
    if (Load(file, root, nullptr) != LoadState::Ok) return {};
    auto names = root.getMemberNames();
    // Names come back in ascending byte order whatever order the parsed object held them in.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

bool Modify(const fs::path& dir, const fs::path& file, const std::function<void(Json::Value&)>& change,
            FileError* error) {
    FileError derr;
    if (!EnsureDirectory(dir, 0755, &derr)) {
        if (error) *error = derr;
        return false;
    }
    FileLock lock(fs::path(file.string() + ".lock"), LOCK_EX);
    if (!lock.ok()) {
        Fail(error, lock.error(), ErrnoText(lock.error()));
        return false;
    }
    Json::Value root;
    switch (Load(file, root, error)) {
        case LoadState::Ok:
        case LoadState::Missing:
            break;
        case LoadState::Error:
            return false;
        // If the rename fails, Modify fails and the damaged file stays where it is.
        case LoadState::Corrupt: {
            // Keep the damaged file for inspection and start over rather than stay stuck.
            auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
            std::error_code ec;
            fs::rename(file, fs::path(file.string() + ".corrupt-" + std::to_string(stamp)), ec);
            if (ec) {
                Fail(error, ec.value(), ec.message());
                return false;
            }
            root = Json::Value(Json::objectValue);
            break;
        }
    }
    change(root);
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "  ";
    std::string text = Json::writeString(wb, root) + "\n";
    return WriteFileAtomic(file, text, error, 0644);
}

}  // namespace

bool KeyStore::SetString(std::string_view root_key, std::string_view name, std::string_view value,
                         FileError* error) {
    // Empty names are refused before any directory, lock file or store file is touched.
    if (name.empty()) {
        Fail(error, EINVAL, "empty value name");
        return false;
    }
    return Modify(
        dir_, FileFor(root_key),
        [&](Json::Value& root) { root[std::string(name)] = Json::Value(std::string(value)); }, error);
}

bool KeyStore::SetInt(std::string_view root_key, std::string_view name, std::int64_t value,
                      FileError* error) {
    if (name.empty()) {
        Fail(error, EINVAL, "empty value name");
        return false;
    }
    return Modify(
        dir_, FileFor(root_key),
        [&](Json::Value& root) { root[std::string(name)] = Json::Value(static_cast<Json::Int64>(value)); },
        error);
}

bool KeyStore::Delete(std::string_view root_key, std::string_view name, FileError* error) {
    fs::path file = FileFor(root_key);
    std::error_code ec;
    // exists also returns false when it fails, and both cases report success without creating
    // anything.
    if (!fs::exists(file, ec)) return true;
    return Modify(
        dir_, file, [&](Json::Value& root) { root.removeMember(std::string(name)); }, error);
}

}  // namespace korvalis::platform
