// Helpers of the fuzz targets: a scratch folder of the process for the readers that take a file
// or a folder, and the file tree a tree-reading target builds from its input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace korvalis::fuzz {

// A folder of this process under the temporary folder, made on first use, removed at exit.
inline const std::filesystem::path& ScratchDir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvalis-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
        static std::string removed;
        removed = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed, ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

inline void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ::abort();  // the scratch folder must take it: not a finding of the parser
}

// The input's text as a data view.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Builds a file tree under `root` (emptied first) from `spec`, the format `head` prints for
// several files:
//   ==> sys/class/hwmon/hwmon0/temp1_input <==
//   42000
// and "==> <path> -> <target> <==" for a symbolic link, as sysfs has them. Entries whose path is
// not plainly below `root` (absolute, "..", through a link made before) are skipped, as are links
// whose target is not "../" steps followed by plain names that stay below `root`: nothing is
// written, and no link leads, outside the tree.
inline void BuildTree(const std::filesystem::path& root, std::string_view spec) {
    namespace fs = std::filesystem;
    constexpr std::size_t kMaxEntries = 512;
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    // Depth below the tree of a relative path, or -1 when it leaves the tree or is not plain.
    const auto depth_of = [](const fs::path& rel, bool leading_up_allowed) {
        if (rel.empty() || rel.is_absolute()) return -1;
        int depth = 0;
        bool descending = false;
        for (const auto& part : rel) {
            if (part == ".." && leading_up_allowed && !descending) {
                --depth;
            } else if (part == ".." || part == "." || part.empty()) {
                return -1;
            } else {
                descending = true;
                ++depth;
            }
        }
        return depth;
    };
    const auto parents_are_folders = [&](const fs::path& rel) {
        fs::path at = root;
        for (const auto& part : rel.parent_path()) {
            at /= part;
            const auto st = fs::symlink_status(at, ec);
            if (fs::is_symlink(st) || (fs::exists(st) && !fs::is_directory(st))) return false;
        }
        return true;
    };
    std::size_t pos = spec.rfind("==> ", 0) == 0 ? 0 : spec.find("\n==> ");
    if (pos != std::string_view::npos && pos != 0) ++pos;
    for (std::size_t entries = 0; pos != std::string_view::npos && entries < kMaxEntries; ++entries) {
        const std::size_t name_start = pos + 4;
        const std::size_t name_end = spec.find(" <==", name_start);
        if (name_end == std::string_view::npos) break;
        std::size_t body_start = name_end + 4;
        if (body_start < spec.size() && spec[body_start] == '\n') ++body_start;
        const std::size_t next = spec.find("\n==> ", body_start);
        const std::string_view body =
            spec.substr(body_start, next == std::string_view::npos ? next : next + 1 - body_start);
        std::string_view name = spec.substr(name_start, name_end - name_start);
        pos = next == std::string_view::npos ? next : next + 1;
        if (name.find('\0') != std::string_view::npos) continue;
        std::string_view link_target;
        if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
            link_target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
        const fs::path rel(name);
        if (depth_of(rel, false) <= 0 || !parents_are_folders(rel)) continue;
        const fs::path target = root / rel;
        fs::create_directories(target.parent_path(), ec);
        if (ec) continue;
        if (!link_target.empty()) {
            if (link_target.find('\0') != std::string_view::npos) continue;
            const fs::path link(link_target);
            if (depth_of(link, true) == -1) continue;
            int up = 0;
            for (const auto& part : link) up += part == ".." ? 1 : 0;
            int parent_depth = 0;
            for ([[maybe_unused]] const auto& part : rel.parent_path()) ++parent_depth;
            if (up > parent_depth || depth_of(link, true) + parent_depth <= 0) continue;
            fs::create_symlink(link, target, ec);
            continue;
        }
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
}

}  // namespace korvalis::fuzz
