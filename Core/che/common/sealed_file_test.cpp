// Sealed state files: what was written reads back; a flipped byte anywhere, a cut or a grown file
// is refused whole; a file from before the seal is handed over unchecked for its owner to parse.
#include "Core/che/common/sealed_file.h"

#include <gtest/gtest.h>

#include "Core/che/common/che_test_support.h"

namespace Korvalis::CHE {
namespace {

class SealedFileTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    testing::TempDir dir_;
    const std::string file_ = dir_.File("state.dat");
    // Text-like and binary bytes, as the saved states hold both.
    const std::string payload_ = std::string("WWCH\x01\0\0\0", 8) + std::string(300, '\x7f') + "tail";
};

TEST_F(SealedFileTest, WhatWasWrittenReadsBack) {
    ASSERT_TRUE(WriteSealedFile(file_, payload_));
    const SealedRead r = ReadSealedFile(file_, 1 << 20);
    EXPECT_EQ(r.status, SealedStatus::kOk);
    EXPECT_EQ(r.payload, payload_);
    ASSERT_TRUE(WriteSealedFile(file_, ""));
    EXPECT_EQ(ReadSealedFile(file_, 1 << 20).status, SealedStatus::kOk) << "an empty state is a state";
    EXPECT_EQ(ReadSealedFile(dir_.File("missing.dat"), 1 << 20).status, SealedStatus::kMissing);
}

TEST_F(SealedFileTest, AFlippedCutOrGrownFileIsRefusedWhole) {
    ASSERT_TRUE(WriteSealedFile(file_, payload_));
    const std::string good = testing::ReadAll(file_);
    const std::size_t at = good.size() - payload_.size();  // where the contents begin
    struct Case {
        std::string name;
        std::string data;
    };
    std::vector<Case> cases;
    const std::pair<const char*, std::size_t> flips[] = {
        {"the seal's version", 4},          {"the seal's length", 8},         {"the digest", 16},
        {"the digest's end", at - 1},       {"the contents' first byte", at}, {"a byte inside", at + 100},
        {"the last byte", good.size() - 1},
    };
    for (const auto& [name, offset] : flips) {
        std::string bad = good;
        bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
        cases.push_back({std::string("flip in ") + name, bad});
    }
    for (std::size_t cut : {std::size_t{6}, std::size_t{40}, at, at + 100, good.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    cases.push_back({"a byte more", good + "x"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WriteAll(file_, c.data);
        const SealedRead r = ReadSealedFile(file_, 1 << 20);
        EXPECT_EQ(r.status, SealedStatus::kDamaged);
        EXPECT_TRUE(r.payload.empty());
        EXPECT_FALSE(r.why.empty());
    }
}

// Larger than its owner allows: refused before anything is parsed.
TEST_F(SealedFileTest, AFileLargerThanAllowedIsRefused) {
    ASSERT_TRUE(WriteSealedFile(file_, payload_));
    EXPECT_EQ(ReadSealedFile(file_, payload_.size()).status, SealedStatus::kOk);
    EXPECT_EQ(ReadSealedFile(file_, payload_.size() - 1).status, SealedStatus::kDamaged);
}

// A state saved before files were sealed carries no seal: its owner gets the bytes as they are
// and parses them with its own checks; the next save seals it.
TEST_F(SealedFileTest, AFileFromBeforeTheSealIsHandedOverUnchecked) {
    testing::WriteAll(file_, payload_);
    const SealedRead r = ReadSealedFile(file_, 1 << 20);
    EXPECT_EQ(r.status, SealedStatus::kUnsealed);
    EXPECT_EQ(r.payload, payload_);
}

}  // namespace
}  // namespace Korvalis::CHE
