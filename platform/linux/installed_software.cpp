#include "platform/installed_software.h"

#include <sys/stat.h>

#include <algorithm>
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

// Only the exact three words "install ok installed" count as installed; for example, "deinstall ok
// config-files" and "install ok half-installed" go to others.
bool IsInstalled(std::string_view status) {
    std::vector<std::string_view> words = SplitWhitespace(status);
    return words.size() == 3 && words[0] == "install" && words[1] == "ok" && words[2] == "installed";
}

// Reads Installed-Size in KiB. An empty value, a sign, overflow or trailing text gives 0 rather
// than failing the parse: "1234" gives 1234, and "12 kB" gives 0.
std::uint64_t ParseKib(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

// Stanzas without a Package field are dropped. Packages that are not installed are recorded by
// name and architecture in others, which lets a journal record remove them.
void Finish(const Stanza& s, DpkgStatusParse& out) {
    if (s.package.empty()) return;
    if (!IsInstalled(s.status)) {
        out.others.emplace_back(s.package, s.architecture);
        return;
    }
    InstalledPackage p;
    p.name = std::string(s.package);
    p.architecture = std::string(s.architecture);
    p.version = std::string(s.version);
    p.maintainer = std::string(s.maintainer);
    p.installed_size_kib = ParseKib(s.installed_size);
    out.packages.push_back(std::move(p));
}

// Returns whole seconds only, or nullopt when the file cannot be stat'ed.
std::optional<std::int64_t> ModTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

class DpkgInstalledSoftware final : public InstalledSoftware {
  public:
    DpkgInstalledSoftware(std::filesystem::path root, std::function<void()> after_read)
        : root_(std::move(root)), after_read_(std::move(after_read)) {}

    // Any exception thrown inside is turned into an error message, so List reports failure only
    // through nullopt and error.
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
            std::vector<std::string> journal;
            // kDpkgReadAttempts bounds how many times the read is retried while dpkg keeps
            // changing the database.
            for (int attempt = 1; attempt <= kDpkgReadAttempts; ++attempt) {
                const DpkgDatabaseStamp before = StampDpkgDatabase(root_);
                FileError ferr;
                text = ReadFileBounded(status, kMaxDpkgStatusBytes, &ferr);
                // after_read_ runs right after each read of the status file, before the journal is
                // read and the stamps are compared.
                if (after_read_) after_read_();
                // EFBIG is reported as the size limit instead of the generic file error.
                if (!text && ferr.code == EFBIG) {
                    return fail(status.string() + ": larger than " + std::to_string(kMaxDpkgStatusBytes) +
                                " bytes");
                }
                if (!text) return fail(status.string() + ": " + ferr.message);
                std::string why;
                if (!ReadJournal(&journal, &why)) return fail(why);
                // dpkg folds the journal into the status file and then deletes it: a status file
                // and a journal from either side of that would count its changes twice or never.
                const DpkgDatabaseStamp after = StampDpkgDatabase(root_);
                // The read is accepted only when the status file existed and neither its stamp nor
                // the stamp of the updates directory changed. Otherwise the text is dropped, and
                // after the last attempt List fails.
                if (before.status && before.status == after.status && before.updates == after.updates) break;
                text.reset();
            }
            if (!text) {
                return fail(status.string() + ": kept changing while being read (" +
                            std::to_string(kDpkgReadAttempts) + " tries)");
            }
            DpkgStatusParse parsed = ParseDpkgStatus(*text);
            if (parsed.truncated) return fail(status.string() + ": " + parsed.problem);
            // Records are applied in name order; each one replaces earlier entries with the same
            // name and architecture.
            for (const std::string& record : journal) {
                std::string problem;
                if (!ApplyDpkgJournalRecord(record, parsed.packages, &problem))
                    return fail((root_ / "var/lib/dpkg/updates").string() + ": " + problem);
            }
            const std::filesystem::path info = root_ / "var/lib/dpkg/info";
            for (InstalledPackage& p : parsed.packages) {
                // The list file is named either by the package alone or by "name:architecture",
                // for example "libc6.list", then "libc6:amd64.list". If neither exists,
                // install_time stays empty.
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
    // The records of dpkg's journal in the order dpkg applies them: the files whose names are all
    // digits, by name (dpkg gives them all one length and refuses a journal that mixes lengths).
    bool ReadJournal(std::vector<std::string>* records, std::string* why) const {
        records->clear();
        const std::filesystem::path dir = root_ / "var/lib/dpkg/updates";
        std::error_code ec;
        std::vector<std::string> names;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Only names made entirely of digits are records; other files in the directory are
            // skipped.
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                names.push_back(name);
        }
        // A missing updates directory counts as an empty journal, not as an error.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            *why = dir.string() + ": " + ec.message();
            return false;
        }
        // Because all names must have the same length, string order equals numeric order, so
        // "0009" comes before "0010".
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (name.size() != names.front().size()) {
                *why = dir.string() + ": holds record names of different lengths (" + names.front() + ", " +
                       name + ")";
                return false;
            }
            FileError ferr;
            auto text = ReadFileBounded(dir / name, kMaxDpkgStatusBytes, &ferr);
            // A record folded in and deleted since the folder was listed: the stamps tell.
            if (!text && ferr.code == ENOENT) continue;
            if (!text) {
                *why = (dir / name).string() + ": " + ferr.message;
                return false;
            }
            // Records are kept in the sorted order for List to apply.
            records->push_back(std::move(*text));
        }
        return true;
    }

    std::filesystem::path root_;
    std::function<void()> after_read_;
};

}  // namespace

// Identifies one version of a file by device, inode, size and mtime in nanoseconds, and returns
// nullopt when stat fails, for example when the file is missing.
std::optional<FileStamp> StampFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// A directory's stamp changes when entries are added or removed, because that updates the
// directory's mtime; this covers records appearing in updates and lists changing in info.
DpkgDatabaseStamp StampDpkgDatabase(const std::filesystem::path& root) {
    return {StampFile(root / "var/lib/dpkg/status"), StampFile(root / "var/lib/dpkg/info"),
            StampFile(root / "var/lib/dpkg/updates")};
}

// A journal record holds stanzas in the status format. Each package it names, whether installed or
// not, removes any existing entries with that name and architecture, and installed packages are
// then appended.
bool ApplyDpkgJournalRecord(std::string_view text, std::vector<InstalledPackage>& packages,
                            std::string* problem) {
    // The stanza is closed by the end of the record, as long as its last line is whole.
    std::string closed(text);
    // Appending a blank line closes the last stanza; a record without a final newline gets no
    // blank line and is reported as truncated.
    if (!closed.empty() && closed.back() == '\n') closed += '\n';
    DpkgStatusParse record = ParseDpkgStatus(closed);
    if (record.truncated) {
        if (problem) *problem = record.problem;
        return false;
    }
    auto replaced = [&](const std::string& name, const std::string& architecture) {
        packages.erase(std::remove_if(packages.begin(), packages.end(),
                                      [&](const InstalledPackage& p) {
                                          return p.name == name && p.architecture == architecture;
                                      }),
                       packages.end());
    };
    for (const auto& [name, architecture] : record.others) replaced(name, architecture);
    for (InstalledPackage& p : record.packages) {
        replaced(p.name, p.architecture);
        packages.push_back(std::move(p));
    }
    return true;
}

// Blank or whitespace-only lines end a stanza, lines starting with a space or tab continue a field
// and are ignored, and keys are matched without regard to case. Only the last stanza or an
// unterminated last line can make the result truncated.
DpkgStatusParse ParseDpkgStatus(std::string_view text) {
    DpkgStatusParse out;
    std::string_view cut_line;  // a last line without its line end
    // The unterminated last line is set aside and never parsed as a field.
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
        // A trailing carriage return is removed, so CRLF files parse the same way as LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (TrimWhitespace(line).empty()) {
            if (in_stanza) Finish(cur, out);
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
        // A value of kMaxDpkgFieldBytes or more is treated as empty.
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
        // last is the number of the line where the file ends. For example, with 10 whole lines and
        // a cut 11th line, last is 11 and the message says "in the middle of a line".
        const std::size_t last = line_no + (cut_line.empty() ? 0 : 1);
        // When no stanza is open and only a cut line remains, the stanza is reported as starting
        // on that cut line.
        if (!in_stanza) stanza_line = last;
        // The package name is shortened to 64 characters for the message.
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
    // This form installs no after_read hook.
    return std::make_unique<DpkgInstalledSoftware>(root, nullptr);
}

std::unique_ptr<InstalledSoftware> CreateDpkgInstalledSoftware(const std::filesystem::path& root,
                                                               std::function<void()> after_read) {
    return std::make_unique<DpkgInstalledSoftware>(root, std::move(after_read));
}

}  // namespace korvalis::platform
