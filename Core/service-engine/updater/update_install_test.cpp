/*
 * Exercises the install steps declared in update_install.h against real files under a per-test
 * temporary root: single-file replacement with backups, checked installs with rollback, folder
 * swaps, package unpacking, target resolution and the staging and clean-up helpers. Most tests
 * walk a table of cases under SCOPED_TRACE, each case using its own file name so earlier cases
 * leave nothing in its way. Copies are steered through injected FileCopier lambdas that fail,
 * alter or observe one copy, telling the backup copy from the target copy by
 * ReplacementFile::Path(). On x86-64 a forked child traced with ptrace records the order of flush
 * and rename system calls.
 */
#include "update_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <regex>

#include "platform/child_process.h"
#include "platform/fake/test_archive.h"
#include "platform/sha256.h"
#include "testing/temp_program_data.h"

namespace Korvalis {
namespace {

namespace fs = std::filesystem;
using korvalis::platform::fake::TestArchiveMember;
using Kind = TestArchiveMember::Kind;
using korvalis::platform::ReplacementFile;
using test_support::ReadAll;
using test_support::WriteAll;

class UpdateInstallTest : public ::testing::Test {
  protected:
    test_support::TempProgramData data;
    // Built after `data` because members are initialised in declaration order; declared above
    // `data`, it would call Root() on an object not yet constructed.
    fs::path dir = data.Root();
};

// The temporary files left in `folder`, one name a line.
std::string TemporaryFiles(const fs::path& folder) {
    // Only the extension is checked, so any ".tmp" entry counts, links included; directory order
    // is unspecified, so callers compare against an empty result or a single name.
    std::string names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".tmp") names += e.path().filename().string() + "\n";
    return names;
}

TEST_F(UpdateInstallTest, CopyFileWithBackupKeepsOneBackup) {
    const fs::path source = dir / "new.bin";
    WriteAll(source, "new");
    // Missing target: the parent is created and no backup is made.
    const fs::path target = dir / "app" / "bin" / "tool.exe";
    // An empty FileCopier is passed; the expectations show that the whole source then lands in the
    // target.
    ASSERT_TRUE(CopyFileWithBackup(source, target, {}, nullptr));
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_FALSE(fs::exists(dir / "app" / "bin" / "tool.exe.bak"));
    // Existing target with an old backup: the backup becomes the current file.
    WriteAll(target, "current");
    WriteAll(dir / "app" / "bin" / "tool.exe.bak", "ancient");
    // The older ".bak" is overwritten, not kept alongside, so only the version just replaced
    // survives.
    ASSERT_TRUE(CopyFileWithBackup(source, target, {}, nullptr));
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(ReadAll(dir / "app" / "bin" / "tool.exe.bak"), "current");
    EXPECT_FALSE(fs::exists(dir / "app" / "bin" / "tool.exe.tmp"));
    // Without an extension the suffixes are simply appended.
    WriteAll(dir / "tool", "old");
    // The backup name appends ".bak" to the full file name rather than swapping an extension:
    // "tool" gives "tool.bak", and "tool.exe" gave "tool.exe.bak".
    ASSERT_TRUE(CopyFileWithBackup(source, dir / "tool", {}, nullptr));
    EXPECT_EQ(ReadAll(dir / "tool.bak"), "old");
}

TEST_F(UpdateInstallTest, DiskFillingDuringCopyLeavesTheOldFile) {
    const fs::path source = dir / "new.bin";
    WriteAll(source, std::string(100000, 'n'));
    const fs::path target = dir / "lib.so";
    WriteAll(target, "old content");
    // Copies of the new content run out of space half-way.
    FileCopier fills = [&](const fs::path& from, ReplacementFile& to, std::string* error) {
        if (to.Path() != target) return CopyFileContent(from, to, error);
        to.Write(ReadAll(from).substr(0, 4096));
        *error = "No space left on device";
        return false;
    };
    std::string why;
    // The backup step succeeded, yet the failure of the second copy is reported with the copier's
    // own text and the target keeps its old bytes.
    EXPECT_FALSE(CopyFileWithBackup(source, target, fills, &why));
    EXPECT_EQ(why, "No space left on device");
    EXPECT_EQ(ReadAll(target), "old content");
    // The half-written temporary file must be gone as well, not only left unrenamed.
    EXPECT_EQ(TemporaryFiles(dir), "");
    // A source that cannot be read fails the same way.
    EXPECT_FALSE(CopyFileWithBackup(dir / "missing", target, {}, &why));
    EXPECT_EQ(ReadAll(target), "old content");
}

// Masks with perms::all (0777), so set-id and sticky bits are invisible here; FullModeOf is used
// wherever they matter.
unsigned ModeOf(const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
}

TEST_F(UpdateInstallTest, InstalledFilesGetTheModeTheyNeed) {
    // The package comes from the download cache, readable by its owner only.
    const fs::path source = dir / "cache" / "package";
    WriteAll(source, "new");
    fs::permissions(source, fs::perms(0600));
    struct Case {
        const char* what;
        bool program;
        std::optional<unsigned> before;  // the existing target's mode; none: a new file
        unsigned after;
    } cases[] = {
        {"new program", true, std::nullopt, 0755},
        {"program keeps its mode", true, 0750, 0750},
        {"program left unexecutable gets its mode back", true, 0600, 0755},
        {"program loses group and other write", true, 0775, 0755},
        {"new data file", false, std::nullopt, 0644},
        {"data file keeps its mode", false, 0640, 0640},
        {"set-id bits are not carried over", true, 04755, 0755},
    };
    // A fresh file name per case keeps one case's target mode from becoming the next case's
    // starting mode.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir / "install" / ("file" + std::to_string(n++));
        if (c.before) {
            WriteAll(target, "old");
            // Worked case "program left unexecutable": the old file is 0600, and since a program
            // must be executable the result is 0755 rather than the kept 0600.
            fs::permissions(target, fs::perms(*c.before));
        }
        ASSERT_TRUE(CopyFileWithBackup(source, target, {}, nullptr, c.program));
        EXPECT_EQ(ReadAll(target), "new");
        // Worked case 0775 program: group and other write are dropped, giving 0755; the 0600
        // source mode never decides the result.
        EXPECT_EQ(ModeOf(target), c.after);
        if (c.program) {
            EXPECT_EQ(korvalis::platform::ProgramFileProblem(target), "");
        }
    }
}

// Every permission bit, set-id ones included.
unsigned FullModeOf(const fs::path& p) {
    // Zero-initialised, and returns 0 when stat fails, so a missing file reads as mode 0; the
    // 07777 mask keeps set-uid, set-gid and sticky bits.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// The kept copy of a replaced file is never set-id nor writable by others, not even for the
// moment between the copy and a chmod; a rollback puts back that safe copy.
TEST_F(UpdateInstallTest, BackupsAreNeverSetIdOrWritableByOthers) {
    const fs::path source = dir / "cache" / "package";
    WriteAll(source, "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* what;
        bool program;
        unsigned before;
        unsigned target_after;
        unsigned backup;
    } cases[] = {
        {"set-uid program writable by all", true, 04777, 0755, 0755},
        {"set-uid and set-gid program", true, 06755, 0755, 0755},
        {"program of the owner's group", true, 0750, 0750, 0750},
        {"data file writable by all", false, 0666, 0644, 0644},
        {"private data file", false, 0600, 0600, 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir / "bin" / ("tool" + std::to_string(n++));
        const fs::path backup = target.string() + ".bak";
        WriteAll(target, "old");
        fs::permissions(target, fs::perms(c.before));
        ASSERT_EQ(FullModeOf(target), c.before);
        // Starts with every bit set, so if the spy never sees the backup copy the set-id check
        // below fails instead of passing by default.
        unsigned copied_mode = 07777;  // what the backup held as the copy left it
        FileCopier spy = [&](const fs::path& from, ReplacementFile& to, std::string* error) {
            if (!CopyFileContent(from, to, error)) return false;
            // Reads the mode of the temporary file just after its content was written and before
            // any rename, catching a set-id or world-writable moment that a later chmod would
            // hide.
            if (to.Path() == backup) copied_mode = FullModeOf(to.TemporaryPath());
            return true;
        };
        ASSERT_TRUE(CopyFileWithBackup(source, target, spy, nullptr, c.program));
        EXPECT_EQ(ReadAll(backup), "old");
        EXPECT_EQ(FullModeOf(backup), c.backup);
        // Only set-uid, set-gid and other-write are required to be absent from the in-between
        // copy; std::oct prints the mode in octal on failure.
        EXPECT_EQ(copied_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u) << std::oct << copied_mode;
        // Worked case 04777 program: the set-uid bit and group and other write go, leaving 0755
        // for both the new file and its backup.
        EXPECT_EQ(FullModeOf(target), c.target_after);
    }

    // A program that does not verify is rolled back to the old one without its set-id bit.
    const fs::path target = dir / "bin" / "KorvalisService";
    WriteAll(target, "#!/bin/sh\nexit 1\n");
    fs::permissions(target, fs::perms(04777));
    std::string why;
    // The expected digest is one the source does not hold, so the check fails and the previous
    // file must be put back.
    EXPECT_FALSE(InstallVerifiedFile(source, target, std::string(64, '0'), true, {}, &why));
    EXPECT_EQ(ReadAll(target), "#!/bin/sh\nexit 1\n");
    // What comes back is the backup copy, which was already made 0755 from 04777, so the rollback
    // does not restore the set-uid bit.
    EXPECT_EQ(FullModeOf(target), 0755u);
    EXPECT_EQ(korvalis::platform::ProgramFileProblem(target), "");
}

// Whatever the old file's mode, nothing the updater puts in place is writable by group or others
// or set-id: single files of every kind and every entry of a replaced folder.
TEST_F(UpdateInstallTest, NothingInstalledIsSharedWritableOrSetId) {
    const fs::path source = dir / "cache" / "package";
    WriteAll(source, "#!/bin/sh\nexit 0\n");
    // A 0666 source shows the installed mode comes from InstalledFileMode, not from the download's
    // own bits.
    fs::permissions(source, fs::perms(0666));
    struct Case {
        const char* what;
        bool program;
        std::optional<unsigned> before;
        unsigned after;
    } cases[] = {
        {"library once set-uid and writable by all", false, 04777, 0755},
        {"program once set-uid and writable by all", true, 04777, 0755},
        {"set-gid library of the group", false, 02775, 0755},
        {"data file writable by all", false, 0666, 0644},
        {"data file writable by its group", false, 0664, 0644},
        {"private data file", false, 0600, 0600},
        {"new data file from a download writable by all", false, std::nullopt, 0644},
        {"new program", true, std::nullopt, 0755},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir / "lib" / ("libpart" + std::to_string(n++) + ".so");
        if (c.before) {
            WriteAll(target, "old");
            fs::permissions(target, fs::perms(*c.before));
            ASSERT_EQ(FullModeOf(target), *c.before);
        }
        ASSERT_TRUE(CopyFileWithBackup(source, target, {}, nullptr, c.program));
        // Worked case 02775 library: set-gid and group write are dropped, leaving 0755; the mode
        // is printed in octal on failure.
        EXPECT_EQ(FullModeOf(target), c.after) << std::oct << FullModeOf(target);
    }

    // A folder whose staged tree and old copy carry every bit.
    const fs::path target = dir / "ui";
    const fs::path staging = dir / "stage-ui";
    // Both trees get the same files, link and modes, so the checks after the swap cover the
    // installed tree and the moved-away backup alike.
    for (const fs::path& tree : {target, staging}) {
        WriteAll(tree / "index.html", "page");
        WriteAll(tree / "assets" / "app.js", "code");
        fs::create_symlink("index.html", tree / "home.html");
        fs::permissions(tree / "index.html", fs::perms(04777));
        fs::permissions(tree / "assets" / "app.js", fs::perms(0666));
        fs::permissions(tree / "assets", fs::perms(02777));
        // The root is sticky and writable by all (01777); after the swap both trees must read
        // 0755.
        fs::permissions(tree, fs::perms(01777));
    }
    std::string why;
    ASSERT_TRUE(ReplaceDirectoryWithBackup(staging, target, &why)) << why;
    // The expected modes keep execute bits as found: the 04777 file becomes 0755 and the 0666 file
    // 0644, while the relative link survives as a link.
    for (const fs::path& tree : {target, dir / "ui.bak"}) {
        SCOPED_TRACE(tree.string());
        EXPECT_EQ(FullModeOf(tree), 0755u);
        EXPECT_EQ(FullModeOf(tree / "assets"), 0755u);
        EXPECT_EQ(FullModeOf(tree / "index.html"), 0755u);
        EXPECT_EQ(FullModeOf(tree / "assets" / "app.js"), 0644u);
        EXPECT_TRUE(fs::is_symlink(tree / "home.html"));
    }
}

TEST_F(UpdateInstallTest, AnInstallThatDoesNotVerifyIsRolledBack) {
    const fs::path source = dir / "cache" / "KorvalisUpdater";
    WriteAll(source, "#!/bin/sh\nexit 0\n");
    // The digest of the unaltered source, so only the altered copies and the all-zero case can
    // fail the check.
    const std::string digest = korvalis::platform::Sha256FileHex(source);
    // Copies of the new content land altered (a bad disk, a racing writer).
    FileCopier alters = [](const fs::path& from, ReplacementFile& to, std::string* error) {
        if (!CopyFileContent(from, to, error)) return false;
        // Appends to every copy except the backup, so the old file is saved intact while the new
        // content lands with a different hash.
        if (to.Path().extension() != ".bak") to.Write("x");
        return true;
    };
    struct Case {
        const char* what;
        bool existing;
        FileCopier copier;
        std::string digest;
        const char* reason;
    } cases[] = {
        {"altered on its way, over an old file", true, alters, digest, "holds SHA-256"},
        {"altered on its way, a new file", false, alters, digest, "holds SHA-256"},
        {"not the expected digest", true, {}, std::string(64, '0'), "holds SHA-256"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir / "bin" / ("KorvalisUpdater" + std::to_string(n++));
        if (c.existing) {
            WriteAll(target, "old updater");
            fs::permissions(target, fs::perms(0750));
        }
        std::string why;
        EXPECT_FALSE(InstallVerifiedFile(source, target, c.digest, true, c.copier, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // A failed install over an old file restores it; a failed new install removes the file, so
        // the target exists exactly when it existed before.
        EXPECT_EQ(fs::exists(target), c.existing);
        if (c.existing) {
            EXPECT_EQ(ReadAll(target), "old updater");
            // The restored file keeps its 0750 mode, which the backup carried over.
            EXPECT_EQ(ModeOf(target), 0750u);
        }
        // Temporary files are removed on the failure path too.
        EXPECT_EQ(TemporaryFiles(target.parent_path()), "");
    }
    // A good copy is kept, executable.
    const fs::path target = dir / "bin" / "KorvalisUpdater";
    std::string why;
    ASSERT_TRUE(InstallVerifiedFile(source, target, digest, true, {}, &why)) << why;
    EXPECT_EQ(korvalis::platform::ProgramFileProblem(target), "");
}

// A link planted in the install folder under a name the updater once wrote through (its fixed
// temporary name) or keeps its backup under: nothing outside is written or has its mode changed,
// and the target ends up a regular file of its own whose check passes.
TEST_F(UpdateInstallTest, LinksPlantedBesideTheTargetAreNeverWrittenThrough) {
    const fs::path source = dir / "cache" / "package";
    WriteAll(source, "#!/bin/sh\necho new\n");
    const std::string digest = korvalis::platform::Sha256FileHex(source);
    struct Case {
        const char* what;
        const char* suffix;
        bool victim_exists;
    } cases[] = {
        {"link at <target>.tmp to a file outside", ".tmp", true},
        {"link at <target>.tmp to a missing file outside", ".tmp", false},
        {"link at <target>.bak to a file outside", ".bak", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own root, so a link planted for one case cannot affect the next.
        const fs::path root = dir / ("case" + std::to_string(n++));
        const fs::path victim = root / "outside" / "victim";
        fs::create_directories(victim.parent_path());
        if (c.victim_exists) {
            WriteAll(victim, "precious");
            fs::permissions(victim, fs::perms(0600));
        }
        const fs::path target = root / "install" / "bin" / "KorvalisService";
        WriteAll(target, "#!/bin/sh\necho old\n");
        fs::permissions(target, fs::perms(0755));
        // An absolute link next to the target; when the victim is missing it dangles, and
        // following it would create the victim.
        fs::create_symlink(victim, target.string() + c.suffix);

        std::string why;
        ASSERT_TRUE(InstallVerifiedFile(source, target, digest, true, {}, &why)) << why;
        // symlink_status does not follow links, so a target replaced by a link would be caught
        // here.
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
        EXPECT_EQ(ReadAll(target), "#!/bin/sh\necho new\n");
        EXPECT_EQ(ModeOf(target), 0755u);
        if (c.victim_exists) {
            EXPECT_EQ(ReadAll(victim), "precious");
            EXPECT_EQ(FullModeOf(victim), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(victim));
        }
        // The planted ".tmp" link stays and is listed, showing the updater's temporary file uses
        // another name; the ".bak" name ends up holding no ".tmp" entry.
        EXPECT_EQ(TemporaryFiles(target.parent_path()),
                  c.suffix == std::string(".tmp") ? "KorvalisService.tmp\n" : "");
    }
}

#if defined(__x86_64__)
// The order in which a forked child calls fsync or fdatasync ("F") and rename ("R") while it runs
// `body`, recorded through ptrace, with "!" at the end when `body` failed; nullopt where tracing
// is not allowed.
std::optional<std::string> FlushAndRenameOrder(const std::function<bool()>& body) {
    // The traced work runs in a child so its system calls can be watched from outside without
    // tracing the test process itself.
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // Exit code 90 marks that the child could not be traced; the SIGSTOP then holds the child
        // until the parent has set its options, so none of the body's calls are missed.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(90);
        ::raise(SIGSTOP);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    // The first stop must be that SIGSTOP; TRACESYSGOOD then marks system-call stops as
    // SIGTRAP|0x80 to tell them from real SIGTRAPs, and EXITKILL ends the child if the tracer
    // dies.
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return std::nullopt;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    std::string order;
    // The signal to hand back on the next resume: a stop for an ordinary signal must pass it on,
    // or the child would never receive it.
    int deliver = 0;
    for (;;) {
        // PTRACE_SYSCALL resumes until the next system-call entry or exit, so every call stops
        // twice.
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
        deliver = 0;
        // An exit or a fatal signal ends the loop with `status` kept for the verdict below.
        if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        // At a call's entry the kernel has not yet put a result in rax.
        if (regs.rax != static_cast<unsigned long long>(-ENOSYS)) continue;
        // orig_rax holds the call number; counting only at entry records each call once.
        switch (regs.orig_rax) {
            case SYS_fsync:
            case SYS_fdatasync:
                order += 'F';
                break;
            case SYS_rename:
            case SYS_renameat:
            case SYS_renameat2:
                order += 'R';
                break;
            default:
                break;
        }
    }
    // Only the child's own exit code 90 means tracing was refused; any other failure becomes a
    // trailing "!", which no expected pattern matches.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 90) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) order += '!';
    return order;
}

// Every file the updater puts in place reaches the disk before the rename that puts it there, and
// the rename itself is flushed with its folder: a power cut leaves the old or the new content,
// never an empty file.
TEST_F(UpdateInstallTest, ContentIsFlushedBeforeEachRenameAndTheFolderAfter) {
    const fs::path source = dir / "cache" / "package";
    WriteAll(source, "#!/bin/sh\nexit 0\n");
    const std::string digest = korvalis::platform::Sha256FileHex(source);
    // One folder holds everything, so each case's final folder flush is on the same directory; the
    // cases share these files and run in table order.
    const fs::path bin = dir / "install" / "bin";
    WriteAll(bin / "old-file", "old");
    for (const char* tree : {"ui", "stage"}) {
        WriteAll(bin / tree / "index.html", tree);
        WriteAll(bin / tree / "assets" / "app.js", tree);
    }
    struct Case {
        const char* what;
        std::function<bool()> body;
        const char* order;  // a regular expression over the "F" and "R" calls
    } cases[] = {
        {"a new file", [&] { return CopyFileWithBackup(source, bin / "new-file", {}, nullptr); }, "FRF"},
        // The backup is put in place the same way, before the new content.
        {"a file over an old one", [&] { return CopyFileWithBackup(source, bin / "old-file", {}, nullptr); },
         "FRFFRF"},
        {"a checked program",
         [&] { return InstallVerifiedFile(source, bin / "KorvalisService", digest, true, {}, nullptr); },
         "FRF"},
        {"a single-file package staged",
         [&] { return ExtractPackage(source, dir / "staged", {}, {}, nullptr); }, "FRF"},
        // The staged tree's two files and two folders, then the two moves, then their folder.
        {"a folder over an old one",
         [&] { return ReplaceDirectoryWithBackup(bin / "stage", bin / "ui", nullptr); }, "F{4}RRF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each body runs in a fresh child, but its file changes are real and persist for the cases
        // after it.
        const auto order = FlushAndRenameOrder(c.body);
        // A refused trace on the first case skips the whole test, as the machine would refuse
        // every case.
        if (!order) GTEST_SKIP() << "this machine does not let a test trace its child";
        EXPECT_TRUE(std::regex_match(*order, std::regex(c.order))) << *order;
    }
}
#endif

TEST_F(UpdateInstallTest, ReplaceDirectoryKeepsBackupAndUndoesAFailedMove) {
    const fs::path target = dir / "ui";
    for (const char* content : {"first", "second"}) {
        const fs::path staging = dir / (std::string("stage-") + content);
        WriteAll(staging / "index.html", content);
        // The first round has no target, so it only moves; the second moves "first" to "ui.bak".
        ASSERT_TRUE(ReplaceDirectoryWithBackup(staging, target, nullptr));
        // The staged folder is moved into place, not copied.
        EXPECT_FALSE(fs::exists(staging));
    }
    EXPECT_EQ(ReadAll(target / "index.html"), "second");
    EXPECT_EQ(ReadAll(dir / "ui.bak" / "index.html"), "first");
    // A staging folder that cannot be moved: the old folder comes back under its name.
    std::string why;
    // The move of the missing staging folder fails after the old folder was already moved aside,
    // exercising the step that moves the backup back.
    EXPECT_FALSE(ReplaceDirectoryWithBackup(dir / "no-such-staging", target, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(ReadAll(target / "index.html"), "second");
}

TEST_F(UpdateInstallTest, TargetsMustLieBelowTheInstallRoot) {
    const fs::path root = dir / "install";
    fs::create_directories(root / "bin");
    // A link inside the root that leads out of it, to show links are resolved before the
    // below-the-root check.
    fs::create_symlink("/etc", root / "escape");
    struct Case {
        std::string target;
        bool ok;
        fs::path expected;
    };
    // "" and "." resolve to the root itself, which is not strictly below it; the "install-other"
    // path shares the root's leading text but not its last path component, so the check works on
    // components rather than on text.
    const Case cases[] = {
        {"bin/tool", true, root / "bin" / "tool"},
        {"bin/ui/", true, root / "bin" / "ui"},
        {"./bin/../lib/x.so", true, root / "lib" / "x.so"},
        {(root / "bin" / "abs").string(), true, root / "bin" / "abs"},
        {"", false, {}},
        {".", false, {}},
        {"../outside", false, {}},
        {"bin/../../outside", false, {}},
        {"/etc/passwd", false, {}},
        {"escape/passwd", false, {}},  // a link out of the root is resolved first
        {(dir / "install-other" / "x").string(), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        fs::path resolved;
        std::string why;
        EXPECT_EQ(ResolveTargetUnderRoot(c.target, root, resolved, &why), c.ok) << why;
        if (c.ok) {
            // Compared with the weakly-canonical form because the result is resolved the same way,
            // so any link in the temporary root's own path appears in both.
            EXPECT_EQ(resolved, fs::weakly_canonical(c.expected));
        }
    }
}

TEST_F(UpdateInstallTest, ExtractsGoodPackagesOfEveryShape) {
    // An upper-case name, to show ".zip" is recognised in any case.
    const fs::path zip = dir / "UPDATE.ZIP";
    ASSERT_TRUE(
        korvalis::platform::fake::WriteTestZip(zip, {{"assets/", "", Kind::Directory},
                                                     {"assets/app.js", "js"},
                                                     {"index.html", "<html>"},
                                                     {"bin/smartctl", "#!/bin/sh\n", Kind::File, 0700}}));
    ASSERT_TRUE(ExtractPackage(zip, dir / "out-zip", {}, {}, nullptr));
    EXPECT_EQ(ReadAll(dir / "out-zip" / "assets" / "app.js"), "js");
    EXPECT_EQ(ReadAll(dir / "out-zip" / "index.html"), "<html>");
    // A program in the package stays one.
    EXPECT_EQ(ModeOf(dir / "out-zip" / "bin" / "smartctl"), 0755u);
    EXPECT_EQ(ModeOf(dir / "out-zip" / "index.html") & 0111u, 0u);

    WriteAll(dir / "x.dll", "dll");
    ASSERT_TRUE(ExtractPackage(dir / "x.dll", dir / "out-file", {}, {}, nullptr));
    EXPECT_EQ(ReadAll(dir / "out-file" / "x.dll"), "dll");
    // "update.zip.sig" is a file, not an archive.
    WriteAll(dir / "update.zip.sig", "sig");
    // Only the last extension counts: ".sig" is not ".zip", so the file is copied under its own
    // name.
    ASSERT_TRUE(ExtractPackage(dir / "update.zip.sig", dir / "out-file", {}, {}, nullptr));
    EXPECT_EQ(ReadAll(dir / "out-file" / "update.zip.sig"), "sig");

    WriteAll(dir / "pkg" / "a" / "b.txt", "b");
    WriteAll(dir / "out-dir" / "stale.txt", "stale");
    // Copying a folder first clears the destination, so a file left by an earlier run disappears.
    ASSERT_TRUE(ExtractPackage(dir / "pkg", dir / "out-dir", {}, {}, nullptr));
    EXPECT_EQ(ReadAll(dir / "out-dir" / "a" / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(dir / "out-dir" / "stale.txt"));
}

TEST_F(UpdateInstallTest, RefusesHostileArchives) {
    struct Case {
        const char* what;
        std::vector<TestArchiveMember> members;
        bool tar = false;
    };
    const std::vector<Case> cases = {
        {"parent reference", {{"ok.txt", "ok"}, {"../evil.txt", "evil"}}},
        {"nested parent reference", {{"a/../../evil.txt", "evil"}}},
        {"absolute member", {{"/tmp/kv-evil-abs.txt", "evil"}}},
        {"symbolic link", {{"link", "/etc", Kind::Symlink}, {"link/passwd", "evil"}}},
        {"hard link", {{"ok.txt", "ok"}, {"hard", "ok.txt", Kind::Hardlink}}, true},
        {"zip bomb", {{"zeros.bin", std::string(4u << 20, '\0')}}},
    };
    korvalis::platform::ArchiveLimits limits;
    // A 1 MiB total cap; the "zip bomb" member holds 4u << 20 = 4194304 bytes, four times the cap.
    limits.max_total_bytes = 1u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path zip = dir / "bad.zip";
        // Both the archive and the staging folder are removed each round, so one case's leftovers
        // cannot satisfy or break the next.
        fs::remove(zip);
        ASSERT_TRUE(korvalis::platform::fake::WriteTestZip(zip, c.members, c.tar));
        // The output sits two levels below `dir`, so a member climbing one level would land at
        // stage/evil.txt and one climbing two at dir/evil.txt; both are checked.
        const fs::path out = dir / "stage" / "inner";
        fs::remove_all(dir / "stage");
        std::string why;
        EXPECT_FALSE(ExtractPackage(zip, out, limits, {}, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_FALSE(fs::exists(dir / "stage" / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/kv-evil-abs.txt"));
        EXPECT_FALSE(fs::exists(out / "link"));
    }
    // Not an archive at all, and a truncated one.
    WriteAll(dir / "junk.zip", "PK\x03\x04 not really");
    EXPECT_FALSE(ExtractPackage(dir / "junk.zip", dir / "junk-out", limits, {}, nullptr));
    ASSERT_TRUE(
        korvalis::platform::fake::WriteTestZip(dir / "good.zip", {{"a.txt", std::string(5000, 'a')}}));
    std::string whole = ReadAll(dir / "good.zip");
    // The first half of a valid archive, to show a truncated one fails rather than unpacking part
    // of it.
    WriteAll(dir / "cut.zip", whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(ExtractPackage(dir / "cut.zip", dir / "cut-out", limits, {}, nullptr));
    // Found by fuzzing: a gzip stream that libarchive refuses without an error text.
    const std::string no_error_text(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\xd3\x41\x6b\x83\x30\x14\xc0\xf1\x9c\xfb\x29\xec\x17"
        "\xd0\x44\x6d\x7a\x09\x5e\xba\x1e\xc6\x0e\xf6\xd0\xcb\x8e\xae\x3a\x1a\x70\x0d\x68\x26\xdb\xb7\x9f"
        "\xda\xc2\xa0\x85\x95\x31\x6c\x19\xfc\x7f\x87\xbc\x84\x97\x90\x04\xde\xb3\x87\xb2\xfa\x08\xf7\xfe"
        "\xad\x16\x93\x91\x3d\x9d\xa6\x63\xec\x9d\x47\xa9\xe2\x44\xa8\x45\x22\x97\x5a\xc6\x49\xaa\x84\x54"
        "\x6a\x91\x6a\x11\xc8\xe9\x9e\xf4\xed\xbd\xf5\x45\x13\x04\xa2\x71\xce\xff\xb4\xef\x5a\xfe\x9f\x32"
        "\x4c\xfe\x9f\x32\x4c\x34\xe1\x17\x5e\x00\x00\x00\x00\x00\x00\x00\x7a\x00\x00\x00\x37\x00\x80\x3f"
        "\xf8\x02\x5b\x94\xcf\x5d",
        150);
    WriteAll(dir / "fuzzed.zip", no_error_text);
    std::string why;
    EXPECT_FALSE(ExtractPackage(dir / "fuzzed.zip", dir / "fuzzed-out", limits, {}, &why));
    // Even when the unpacking library gives no error text, ExtractPackage must still report a
    // non-empty reason.
    EXPECT_FALSE(why.empty());
}

TEST_F(UpdateInstallTest, StagingAndCleanupFolders) {
    std::string why;
    const fs::path a = MakeUniqueTempDirectory(dir / "parent", &why);
    // Two calls under the same parent must give two different folders.
    const fs::path b = MakeUniqueTempDirectory(dir / "parent", &why);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("[0-9a-f]{16}")));
    EXPECT_TRUE(fs::is_empty(a));
    WriteAll(dir / "file-not-folder", "x");
    // A regular file where the parent folder should be yields the empty path.
    EXPECT_TRUE(MakeUniqueTempDirectory(dir / "file-not-folder", &why).empty());

    // A missing folder counts zero removals rather than failing.
    EXPECT_EQ(RemoveUpdateSubfolders(dir / "missing"), 0);
    const fs::path updates = dir / "updates";
    WriteAll(updates / "cache" / "pkg.zip", "p");
    WriteAll(updates / "0123456789abcdef" / "x", "x");
    WriteAll(updates / "manifest.pb", "m");
    fs::create_symlink(dir / "parent", updates / "link");
    // Three go: the two folders and "manifest.pb"; the link is neither counted nor followed.
    EXPECT_EQ(RemoveUpdateSubfolders(updates), 3);
    EXPECT_TRUE(fs::exists(a));  // the link's target is left alone
}

}  // namespace
}  // namespace Korvalis
