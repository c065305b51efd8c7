/*
 * Checks the digests of byte strings against fixed expected values, then that a file read in
 * blocks gives the same digest as its bytes hashed in memory, and that a missing file, a folder
 * and a cancel flag set before the call each give an empty digest.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace korvalis::platform {
namespace {

TEST(Sha256, KnownVectorsAndFiles) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The process id in the folder name keeps parallel runs from sharing a folder.
    auto dir = std::filesystem::temp_directory_path() / ("korvalis_sha_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "data.bin";
    std::string big(200000, 'x');  // spans several read blocks
    std::ofstream(file, std::ios::binary) << big;
    EXPECT_EQ(Sha256FileHex(file), Sha256Hex(big));

    std::string error;
    EXPECT_EQ(Sha256FileHex(dir / "missing", nullptr, &error), "");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Sha256FileHex(dir, nullptr, &error), "");  // a folder cannot be read

    // Already true before the call, so even a readable file gives an empty result.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(Sha256FileHex(file, &cancel), "");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalis::platform
