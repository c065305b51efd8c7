#include "platform/installed_software.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::platform {
namespace {

// The fields of one stanza that matter here, as views into the text.
struct Stanza {
    std::string_view package, architecture, version, maintainer, installed_size, status;
    void Clear() { *this = Stanza{}; }
};

bool IsInstalled(std::string_view status) {
    std::vector<std::string_view> words = SplitWhitespace(status);
    return words.size() == 3 && words[0] == "install" && words[1] == "ok" && words[2] == "installed";
}

std::uint64_t ParseKib(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

void Finish(const Stanza& s, std::vector<InstalledPackage>& out) {
    if (s.package.empty() || !IsInstalled(s.status)) return;
    InstalledPackage p;
    p.name = std::string(s.package);
    p.architecture = std::string(s.architecture);
    p.version = std::string(s.version);
    p.maintainer = std::string(s.maintainer);
    p.installed_size_kib = ParseKib(s.installed_size);
    out.push_back(std::move(p));
}

std::optional<std::int64_t> ModTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

class DpkgInstalledSoftware final : public InstalledSoftware {
  public:
    DpkgInstalledSoftware(std::filesystem::path root, std::function<void()> after_read)
        : root_(std::move(root)), after_read_(std::move(after_read)) {}

    std::optional<std::vector<InstalledPackage>> List(std::string* error) override {
        auto fail = [&](std::string text) -> std::optional<std::vector<InstalledPackage>> {
            if (error) *error = std::move(text);
            return std::nullopt;
        };
        try {
            const std::filesystem::path status = root_ / "var/lib/dpkg/status";
            // dpkg replaces the file by rename, so one whole read sees one version; a file
            // rewritten in place (or replaced) while it is read gives a mix, which must not
            // read as packages removed and installed.
            std::optional<std::string> text;
            for (int attempt = 1; attempt <= kDpkgReadAttempts; ++attempt) {
                const std::optional<FileStamp> before = StampFile(status);
                FileError ferr;
                text = ReadFileBounded(status, kMaxDpkgStatusBytes, &ferr);
                if (after_read_) after_read_();
                if (!text && ferr.code == EFBIG) {
                    return fail(status.string() + ": larger than " + std::to_string(kMaxDpkgStatusBytes) +
                                " bytes");
                }
                if (!text) return fail(status.string() + ": " + ferr.message);
                const std::optional<FileStamp> after = StampFile(status);
                if (before && after && *before == *after) break;
                text.reset();
            }
            if (!text) {
                return fail(status.string() + ": kept changing while being read (" +
                            std::to_string(kDpkgReadAttempts) + " tries)");
            }
            DpkgStatusParse parsed = ParseDpkgStatus(*text);
            if (parsed.truncated) return fail(status.string() + ": " + parsed.problem);
            const std::filesystem::path info = root_ / "var/lib/dpkg/info";
            for (InstalledPackage& p : parsed.packages) {
                p.install_time = ModTime(info / (p.name + ".list"));
                if (!p.install_time && !p.architecture.empty()) {
                    p.install_time = ModTime(info / (p.name + ":" + p.architecture + ".list"));
                }
            }
            return std::move(parsed.packages);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

  private:
    std::filesystem::path root_;
    std::function<void()> after_read_;
};

}  // namespace

std::optional<FileStamp> StampFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

DpkgDatabaseStamp StampDpkgDatabase(const std::filesystem::path& root) {
    return {StampFile(root / "var/lib/dpkg/status"), StampFile(root / "var/lib/dpkg/info")};
}

DpkgStatusParse ParseDpkgStatus(std::string_view text) {
    DpkgStatusParse out;
    std::string_view cut_line;  // a last line without its line end
    if (!text.empty() && text.back() != '\n') {
        auto last_nl = text.rfind('\n');
        cut_line = last_nl == std::string_view::npos ? text : text.substr(last_nl + 1);
        text = last_nl == std::string_view::npos ? std::string_view{} : text.substr(0, last_nl + 1);
    }
    Stanza cur;
    bool in_stanza = false;
    std::size_t line_no = 0;
    std::size_t stanza_line = 0;  // where the open stanza starts
    ForEachLine(text, [&](std::string_view line) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (TrimWhitespace(line).empty()) {
            if (in_stanza) Finish(cur, out.packages);
            cur.Clear();
            in_stanza = false;
            return;
        }
        if (!in_stanza) stanza_line = line_no;
        in_stanza = true;
        if (line.front() == ' ' || line.front() == '\t') return;  // continuation of a multi-line field
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = line.substr(0, colon);
        std::string_view value = TrimWhitespace(line.substr(colon + 1));
        if (value.size() >= kMaxDpkgFieldBytes) value = {};
        if (EqualsNoCase(key, "Package")) {
            cur.package = value;
        } else if (EqualsNoCase(key, "Architecture")) {
            cur.architecture = value;
        } else if (EqualsNoCase(key, "Version")) {
            cur.version = value;
        } else if (EqualsNoCase(key, "Maintainer")) {
            cur.maintainer = value;
        } else if (EqualsNoCase(key, "Installed-Size")) {
            cur.installed_size = value;
        } else if (EqualsNoCase(key, "Status")) {
            cur.status = value;
        }
    });
    // dpkg closes every stanza with a blank line, so one still open at the end was cut off
    // (possibly at a line end); it may lack fields that followed the cut and is left out.
    if (in_stanza || !cut_line.empty()) {
        out.truncated = true;
        const std::size_t last = line_no + (cut_line.empty() ? 0 : 1);
        if (!in_stanza) stanza_line = last;
        const std::string package(cur.package.substr(0, 64));  // from a whole line only
        out.problem = "line " + std::to_string(last) + ": the file ends inside the stanza" +
                      (package.empty() ? std::string() : " of package '" + package + "'") +
                      " that starts on line " + std::to_string(stanza_line) +
                      (cut_line.empty() ? ", without the blank line that closes every stanza"
                                        : ", in the middle of a line");
    }
    return out;
}

std::unique_ptr<InstalledSoftware> CreateDpkgInstalledSoftware(const std::filesystem::path& root) {
    return std::make_unique<DpkgInstalledSoftware>(root, nullptr);
}

std::unique_ptr<InstalledSoftware> CreateDpkgInstalledSoftware(const std::filesystem::path& root,
                                                               std::function<void()> after_read) {
    return std::make_unique<DpkgInstalledSoftware>(root, std::move(after_read));
}

}  // namespace korvalis::platform
