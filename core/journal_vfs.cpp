#include "core/journal_vfs.h"

#include <cstddef>
#include <new>
#include <vector>

#include <sqlite3.h>

namespace kavrel {

namespace {

// The largest write the gathering makes: large enough that the calls cost little beside the
// copying (64 KiB writes take about as long as 1 MiB ones), and below the 128 KiB that SQLite's
// POSIX VFS takes in one call (it drops the higher bits of a write's length).
constexpr std::size_t GATHERED_BYTES = 64 << 10;

// A write-ahead log as SQLite sees it: the platform's file, and the writes not yet made in it.
struct Gathering {
    sqlite3_file* real;
    std::vector<char> pending;
    sqlite3_int64 pending_at = 0;
};

struct GatheredFile {
    sqlite3_file base;  // first: all that SQLite knows of the file
    Gathering* gathering;
};

// The platform's file lives in the same allocation, right after ours.
constexpr int REAL_FILE_OFFSET =
    static_cast<int>((sizeof(GatheredFile) + alignof(std::max_align_t) - 1) /
                     alignof(std::max_align_t) * alignof(std::max_align_t));

Gathering& gathering_of(sqlite3_file* file) {
    return *reinterpret_cast<GatheredFile*>(file)->gathering;
}

sqlite3_file* real_of(sqlite3_file* file) {
    return gathering_of(file).real;
}

// Makes the pending writes in one call. Whatever happens, nothing stays pending: after a failed
// write SQLite gives up the transaction and writes again what it still needs.
int flush(Gathering& gathering) {
    if (gathering.pending.empty()) {
        return SQLITE_OK;
    }
    const int rc = gathering.real->pMethods->xWrite(gathering.real, gathering.pending.data(),
                                                    static_cast<int>(gathering.pending.size()),
                                                    gathering.pending_at);
    gathering.pending.clear();
    return rc;
}

// Makes the pending writes, then `call` on the platform's file: for every call that reads the
// file, or changes or asks what is in it.
template <class Call>
int after_flush(sqlite3_file* file, Call call) {
    Gathering& gathering = gathering_of(file);
    const int rc = flush(gathering);
    return rc != SQLITE_OK ? rc : call(gathering.real);
}

int gathered_close(sqlite3_file* file) {
    Gathering* gathering = &gathering_of(file);
    const int flushed = flush(*gathering);
    const int closed = gathering->real->pMethods->xClose(gathering->real);
    delete gathering;
    return flushed != SQLITE_OK ? flushed : closed;
}

int gathered_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return after_flush(file, [&](sqlite3_file* real) {
        return real->pMethods->xRead(real, buffer, amount, offset);
    });
}

int gathered_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    Gathering& gathering = gathering_of(file);
    const auto size = static_cast<std::size_t>(amount);
    const sqlite3_int64 pending_end =
        gathering.pending_at + static_cast<sqlite3_int64>(gathering.pending.size());
    if (!gathering.pending.empty() &&
        (offset != pending_end || gathering.pending.size() + size > GATHERED_BYTES)) {
        if (const int rc = flush(gathering); rc != SQLITE_OK) {
            return rc;
        }
    }
    if (size >= GATHERED_BYTES) {
        return gathering.real->pMethods->xWrite(gathering.real, data, amount, offset);
    }
    try {
        if (gathering.pending.empty()) {
            gathering.pending.reserve(GATHERED_BYTES);
            gathering.pending_at = offset;
        }
        const char* bytes = static_cast<const char*>(data);
        gathering.pending.insert(gathering.pending.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

int gathered_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return after_flush(file,
                       [&](sqlite3_file* real) { return real->pMethods->xTruncate(real, size); });
}

// The end of a commit: the gathered writes are made, then synced, and their memory given back.
int gathered_sync(sqlite3_file* file, int flags) {
    const int rc =
        after_flush(file, [&](sqlite3_file* real) { return real->pMethods->xSync(real, flags); });
    gathering_of(file).pending = {};
    return rc;
}

int gathered_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return after_flush(file,
                       [&](sqlite3_file* real) { return real->pMethods->xFileSize(real, size); });
}

// A file control may look at the file as it stands on disk.
int gathered_file_control(sqlite3_file* file, int operation, void* argument) {
    return after_flush(file, [&](sqlite3_file* real) {
        return real->pMethods->xFileControl(real, operation, argument);
    });
}

int gathered_lock(sqlite3_file* file, int level) {
    return real_of(file)->pMethods->xLock(real_of(file), level);
}

int gathered_unlock(sqlite3_file* file, int level) {
    return real_of(file)->pMethods->xUnlock(real_of(file), level);
}

int gathered_check_reserved_lock(sqlite3_file* file, int* reserved) {
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), reserved);
}

int gathered_sector_size(sqlite3_file* file) {
    return real_of(file)->pMethods->xSectorSize(real_of(file));
}

int gathered_device_characteristics(sqlite3_file* file) {
    return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

// A log has no shared memory and no mapping of its own (both belong to the database file): these
// only pass the calls on, to a platform file that has them.
int gathered_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** at) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmMap(real, region, size, extend, at)
                                         : SQLITE_IOERR_SHMMAP;
}

int gathered_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmLock(real, offset, count, flags)
                                         : SQLITE_IOERR_SHMLOCK;
}

void gathered_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    if (real->pMethods->iVersion >= 2) {
        real->pMethods->xShmBarrier(real);
    }
}

int gathered_shm_unmap(sqlite3_file* file, int remove) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmUnmap(real, remove) : SQLITE_OK;
}

int gathered_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** at) {
    *at = nullptr;
    return after_flush(file, [&](sqlite3_file* real) {
        return real->pMethods->iVersion >= 3 ? real->pMethods->xFetch(real, offset, amount, at)
                                             : SQLITE_OK;
    });
}

int gathered_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* at) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->iVersion >= 3 ? real->pMethods->xUnfetch(real, offset, at) : SQLITE_OK;
}

constexpr sqlite3_io_methods GATHERED_METHODS = {
    3,
    gathered_close,
    gathered_read,
    gathered_write,
    gathered_truncate,
    gathered_sync,
    gathered_file_size,
    gathered_lock,
    gathered_unlock,
    gathered_check_reserved_lock,
    gathered_file_control,
    gathered_sector_size,
    gathered_device_characteristics,
    gathered_shm_map,
    gathered_shm_lock,
    gathered_shm_barrier,
    gathered_shm_unmap,
    gathered_fetch,
    gathered_unfetch,
};

sqlite3_vfs* platform_vfs = nullptr;

// Every file but a write-ahead log is the platform's own, unwrapped; a log is wrapped.
int gathered_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    if ((flags & SQLITE_OPEN_WAL) == 0) {
        return platform_vfs->xOpen(platform_vfs, name, file, flags, out_flags);
    }
    auto* gathered = reinterpret_cast<GatheredFile*>(file);
    gathered->base.pMethods = nullptr;
    auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + REAL_FILE_OFFSET);
    const int rc = platform_vfs->xOpen(platform_vfs, name, real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // A failed open may still have to be closed.
        if (real->pMethods) {
            real->pMethods->xClose(real);
        }
        return rc;
    }
    gathered->gathering = new (std::nothrow) Gathering{real, {}};
    if (!gathered->gathering) {
        real->pMethods->xClose(real);
        return SQLITE_NOMEM;
    }
    gathered->base.pMethods = &GATHERED_METHODS;
    return SQLITE_OK;
}

sqlite3_vfs* register_journal_vfs() {
    platform_vfs = sqlite3_vfs_find(nullptr);
    // The platform's own in everything else, its application data included, which its other
    // methods read from the VFS they are given.
    static sqlite3_vfs vfs = *platform_vfs;
    vfs.szOsFile = REAL_FILE_OFFSET + platform_vfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = "kavrel-journal";
    vfs.xOpen = gathered_open;
    sqlite3_vfs_register(&vfs, 0);
    return &vfs;
}

}  // namespace

const char* journal_vfs() {
    static const sqlite3_vfs* vfs = register_journal_vfs();
    return vfs->zName;
}

}  // namespace kavrel
