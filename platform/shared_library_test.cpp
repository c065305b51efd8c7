/*
 * Checks that SharedLibrary loads its library on the first Bind and reports what failed, over
 * three cases: a symbol that binds in the C library, a symbol that the C library lacks, and a
 * library that cannot be loaded.
 */
#include "platform/linux/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalis::platform {
namespace {

TEST(SharedLibrary, LoadsOnFirstUseAndReportsWhatIsMissing) {
    using Strlen = std::size_t(const char*);
    struct Case {
        const char* soname;
        const char* symbol;
        bool binds;
        const char* error_part;
    } cases[] = {
        {"libc.so.6", "strlen", true, ""},
        {"libc.so.6", "no_such_function_here", false, "libc.so.6 has no no_such_function_here"},
        {"libkorvalis-missing.so.0", "strlen", false, "cannot load libkorvalis-missing.so.0"},
    };
    for (const Case& c : cases) {
        SharedLibrary library(c.soname);
        Strlen* fn = nullptr;
        std::string error;
        EXPECT_EQ(library.Bind(c.symbol, fn, &error), c.binds) << c.soname << " " << c.symbol;
        // For the binding case error_part is empty, and find of an empty string returns 0, so this
        // check passes whatever error holds.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        if (c.binds) {
            ASSERT_NE(fn, nullptr);
            // strlen of the eight letters gives 8, so the bound pointer reaches the real function.
            EXPECT_EQ(fn("korvalis"), 8u);
        }
        // A library that could not be loaded keeps answering with the same reason.
        std::string again;
        // Only the C library loads, even when its symbol was missing, so Load is true for the
        // first two cases and false for the third.
        EXPECT_EQ(library.Load(&again), std::strcmp(c.soname, "libc.so.6") == 0);
        // Only the unloadable library is compared: the missing-symbol case failed in Bind, not in
        // loading, so Load succeeds there and gives no matching reason.
        if (!c.binds && std::strcmp(c.soname, "libc.so.6") != 0) {
            EXPECT_EQ(again, error);
        }
    }
}

}  // namespace
}  // namespace korvalis::platform
