// The update package reader (libarchive, zip and tar): an archive from the input is unpacked
// into a scratch folder. What lands there must be plain files and folders within the limits;
// nothing may appear outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/package_archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = korvalis::fuzz::ScratchDir();
    const fs::path archive = scratch / "package.bin";
    const fs::path destination = scratch / "unpacked" / "staging";
    std::error_code ec;
    fs::remove_all(scratch / "unpacked", ec);
    fs::create_directories(destination, ec);
    korvalis::fuzz::WriteWholeFile(archive, korvalis::fuzz::AsText(data, size));

    korvalis::platform::ArchiveLimits limits;
    limits.max_total_bytes = 1 << 20;
    limits.max_entries = 256;
    std::string error;
    korvalis::platform::ExtractArchive(archive, destination, limits, &error);

    std::uintmax_t total = 0;
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto st = it->symlink_status();
        if (fs::is_symlink(st) || !(fs::is_regular_file(st) || fs::is_directory(st))) std::abort();
        if (fs::is_regular_file(st)) total += it->file_size();
        ++entries;
    }
    if (total > limits.max_total_bytes || entries > limits.max_entries * 2) std::abort();
    // Only the staging folder itself may be beside the archive's own members.
    for (const auto& e : fs::directory_iterator(scratch / "unpacked")) {
        if (e.path() != destination) std::abort();
    }
    for (const auto& e : fs::directory_iterator(scratch)) {
        const auto name = e.path().filename();
        if (name != "package.bin" && name != "unpacked") std::abort();
    }
    return 0;
}
