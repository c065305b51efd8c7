// Test helper: SQLite's default file system with a disk that can fill up and a count of syncs. While full, a
// write that would make a file longer fails with SQLITE_FULL, as on a full disk; writes within a file's
// present length still succeed. Registered as the default for the helper's lifetime, so it covers connections
// opened meanwhile; close them before the helper ends.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace Korvalis::Database::testing {

class FullDiskVfs {
  public:
    FullDiskVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.zName = "korvalis-full-disk";
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FullDiskVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

    void SetFull(bool full) { full_ = full; }
    // Syncs asked of any file so far (each one an fsync or fdatasync of the real file system).
    int Syncs() const { return syncs_.load(); }

  private:
    struct File {
        sqlite3_file base;
        FullDiskVfs* owner;
        sqlite3_file* real;  // follows this record in the same allocation
    };

    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out, int flags, int* out_flags) {
        auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
        auto* file = reinterpret_cast<File*>(out);
        std::memset(file, 0, sizeof(File));
        file->owner = self;
        file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(out) + sizeof(File));
        int rc = self->real_->xOpen(self->real_, name, file->real, flags, out_flags);
        file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
        return rc;
    }

    static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
    static int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
        return Real(f)->pMethods->xRead(Real(f), buf, n, at);
    }
    static int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
        if (reinterpret_cast<File*>(f)->owner->full_.load()) {
            sqlite3_int64 size = 0;
            if (Real(f)->pMethods->xFileSize(Real(f), &size) != SQLITE_OK || at + n > size)
                return SQLITE_FULL;
        }
        return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
    }
    static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
        return Real(f)->pMethods->xTruncate(Real(f), size);
    }
    static int Sync(sqlite3_file* f, int flags) {
        ++reinterpret_cast<File*>(f)->owner->syncs_;
        return Real(f)->pMethods->xSync(Real(f), flags);
    }
    static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
        return Real(f)->pMethods->xFileSize(Real(f), size);
    }
    static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
    static int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
    static int CheckReservedLock(sqlite3_file* f, int* out) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    }
    static int FileControl(sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    }
    static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
    static int DeviceCharacteristics(sqlite3_file* f) {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    }
    static int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
    }
    static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    }
    static void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
    static int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
    // No memory-mapped reads: every page goes through Read, and no write bypasses Write.
    static int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
    }
    static int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    static constexpr sqlite3_io_methods kMethods = {
        3,
        &Close,
        &Read,
        &Write,
        &Truncate,
        &Sync,
        &FileSize,
        &Lock,
        &Unlock,
        &CheckReservedLock,
        &FileControl,
        &SectorSize,
        &DeviceCharacteristics,
        &ShmMap,
        &ShmLock,
        &ShmBarrier,
        &ShmUnmap,
        &Fetch,
        &Unfetch,
    };

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    std::atomic<bool> full_{false};
    std::atomic<int> syncs_{0};
};

}  // namespace Korvalis::Database::testing
