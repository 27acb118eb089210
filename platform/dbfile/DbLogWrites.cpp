// Write-ahead log writes gathered into few system calls. SQLite writes a
// commit's log one frame at a time, its 24-byte header and its page in two
// calls each: a commit of a few thousand pages costs several thousand
// pwrite calls, and on a virtual machine the calls, not the copying, are
// most of the commit. The files opened through this VFS keep the writes
// that extend a log in a buffer of their own and write it in a few calls.
//
// What must hold is that no other connection, in any process, reads a
// frame before it is in the file, and that a commit whose frames cannot be
// written fails. A commit's frames are published (the log's new length in
// the shared index) after its commit frame, the last it appends: the
// buffer is written out with that frame's page, in that call, whose
// failure, or that of any earlier write out of the transaction, is then
// the commit's. Written through at once, with their own result: a write
// over bytes the transaction already wrote (a page or a checksum rewritten
// in place), anything after the commit frame until the write lock is
// released, and what does not fit the buffer. The buffer is also written
// out before anything reads, syncs, sizes or truncates the log, at its
// database's shared-memory barrier, when its write lock is released (a
// transaction rolled back leaves its frames where the next writer writes),
// and on close.
#include "DbFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <sqlite3.h>
#include <vector>

namespace dbfile {

namespace {

const size_t kGather = 1 << 20; // bytes a log keeps before it writes them
// SQLite's own write takes at most 128 KB less one byte a call.
const size_t kChunk = 31 * 4096;
const int kFrameHeader = 24;

struct Gathered {
    sqlite3_file base;     // first: SQLite sees this
    sqlite3_file* real;    // the system VFS's file, right after this one
    bool isLog;            // a write-ahead log: its appends are gathered
    const char* db;        // the database's name, the log's own or its file's
    std::mutex mu;         // all below: a flush may come from any thread
    std::vector<char> buf; // appends not written yet, from `at`
    sqlite3_int64 at = 0;
    // Where the writes of the write lock's holder end (-1: none yet).
    sqlite3_int64 end = -1;
    bool commitNext = false;  // the last write was a commit frame's header
    bool afterCommit = false; // the commit frame is written
    bool lost = false;        // a write out failed: the transaction cannot commit
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;

// Every open log of the process.
std::mutex gLogsMu;
std::set<Gathered*>& logs() {
    static auto* s = new std::set<Gathered*>;
    return *s;
}

size_t ownSize() {
    return (sizeof(Gathered) + 15) & ~(size_t)15;
}

Gathered* asG(sqlite3_file* f) {
    return reinterpret_cast<Gathered*>(f);
}

int flushLocked(Gathered* g) {
    const size_t n = g->buf.size();
    int rc = SQLITE_OK;
    for (size_t at = 0; at < n && rc == SQLITE_OK; at += kChunk)
        rc = g->real->pMethods->xWrite(g->real, g->buf.data() + at, (int)std::min(kChunk, n - at),
                                       g->at + (sqlite3_int64)at);
    g->buf.clear();
    if (rc != SQLITE_OK) {
        g->lost = true;
        fprintf(stderr, "write-ahead log %s: %zu gathered bytes not written (%d)\n", g->db, n, rc);
    }
    return rc;
}

int flush(Gathered* g) {
    if (!g->isLog)
        return SQLITE_OK;
    std::lock_guard<std::mutex> l(g->mu);
    return flushLocked(g);
}

// The logs of one database written out; `released`: its write lock is,
// and the next write starts a transaction of its own.
void flushLogsOf(const char* db, bool released) {
    std::lock_guard<std::mutex> d(gLogsMu);
    for (Gathered* g : logs()) {
        if (strcmp(g->db, db) != 0)
            continue;
        std::lock_guard<std::mutex> l(g->mu);
        flushLocked(g);
        if (released) {
            g->end = -1;
            g->commitNext = g->afterCommit = g->lost = false;
        }
    }
}

int xClose(sqlite3_file* f) {
    Gathered* g = asG(f);
    if (g->isLog) {
        std::lock_guard<std::mutex> d(gLogsMu);
        logs().erase(g);
    }
    const int frc = flush(g);
    const int rc = g->real->pMethods != nullptr ? g->real->pMethods->xClose(g->real) : SQLITE_OK;
    g->~Gathered();
    return rc != SQLITE_OK ? rc : frc;
}

int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    Gathered* g = asG(f);
    const int rc = flush(g);
    return rc != SQLITE_OK ? rc : g->real->pMethods->xRead(g->real, p, n, off);
}

int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    Gathered* g = asG(f);
    if (!g->isLog)
        return g->real->pMethods->xWrite(g->real, p, n, off);
    std::lock_guard<std::mutex> l(g->mu);
    const bool commitPage = g->commitNext && off == g->end;
    g->commitNext = false;
    bool room = n > 0 && (size_t)n <= kGather && !g->afterCommit &&
                (g->end < 0 || off >= g->end || off == 0);
    if (room && g->buf.capacity() < kGather) {
        try {
            g->buf.reserve(kGather);
        } catch (const std::bad_alloc&) {
            room = false;
        }
    }
    if (!room) {
        int rc = flushLocked(g);
        if (rc == SQLITE_OK)
            rc = g->real->pMethods->xWrite(g->real, p, n, off);
        if (rc == SQLITE_OK && n > 0)
            g->end = std::max(g->end, off + n);
        return rc;
    }
    // Kept when it extends the buffer; anything else writes the buffer out
    // first, so that writes land in the order made.
    if (off != g->end || g->buf.size() + (size_t)n > kGather) {
        const int rc = flushLocked(g);
        if (rc != SQLITE_OK)
            return rc;
    }
    if (g->buf.empty())
        g->at = off;
    g->buf.insert(g->buf.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    g->end = off + n;
    if (commitPage) {
        g->afterCommit = true;
        const bool before = g->lost;
        const int rc = flushLocked(g);
        g->lost = false;
        return rc != SQLITE_OK ? rc : before ? SQLITE_IOERR_WRITE : SQLITE_OK;
    }
    // A frame header is 24 bytes; a commit frame's gives the database's
    // size after it (bytes 4-7), every other frame's zero.
    const unsigned char* h = static_cast<const unsigned char*>(p);
    g->commitNext = n == kFrameHeader && (h[4] | h[5] | h[6] | h[7]) != 0;
    return SQLITE_OK;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    Gathered* g = asG(f);
    const int rc = flush(g);
    return rc != SQLITE_OK ? rc : g->real->pMethods->xTruncate(g->real, size);
}

int xSync(sqlite3_file* f, int flags) {
    Gathered* g = asG(f);
    const int rc = flush(g);
    return rc != SQLITE_OK ? rc : g->real->pMethods->xSync(g->real, flags);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    Gathered* g = asG(f);
    const int rc = flush(g);
    return rc != SQLITE_OK ? rc : g->real->pMethods->xFileSize(g->real, size);
}

int xLock(sqlite3_file* f, int l) {
    return asG(f)->real->pMethods->xLock(asG(f)->real, l);
}

int xUnlock(sqlite3_file* f, int l) {
    return asG(f)->real->pMethods->xUnlock(asG(f)->real, l);
}

int xCheckReservedLock(sqlite3_file* f, int* out) {
    return asG(f)->real->pMethods->xCheckReservedLock(asG(f)->real, out);
}

int xFileControl(sqlite3_file* f, int op, void* arg) {
    Gathered* g = asG(f);
    const int rc = flush(g);
    return rc != SQLITE_OK ? rc : g->real->pMethods->xFileControl(g->real, op, arg);
}

int xSectorSize(sqlite3_file* f) {
    return asG(f)->real->pMethods->xSectorSize(asG(f)->real);
}

int xDeviceCharacteristics(sqlite3_file* f) {
    return asG(f)->real->pMethods->xDeviceCharacteristics(asG(f)->real);
}

int xShmMap(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** p) {
    return asG(f)->real->pMethods->xShmMap(asG(f)->real, pg, pgsz, extend, p);
}

int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    // The first lock is the log's write lock: whatever its holder left
    // gathered (a transaction rolled back) is written before another
    // writer writes there. Only its holder writes the log, so every log of
    // the database starts afresh.
    if ((flags & SQLITE_SHM_UNLOCK) && offset == 0 && n > 0)
        flushLogsOf(asG(f)->db, true);
    return asG(f)->real->pMethods->xShmLock(asG(f)->real, offset, n, flags);
}

void xShmBarrier(sqlite3_file* f) {
    flushLogsOf(asG(f)->db, false);
    asG(f)->real->pMethods->xShmBarrier(asG(f)->real);
}

int xShmUnmap(sqlite3_file* f, int del) {
    return asG(f)->real->pMethods->xShmUnmap(asG(f)->real, del);
}

int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
    return asG(f)->real->pMethods->xFetch(asG(f)->real, off, n, p);
}

int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return asG(f)->real->pMethods->xUnfetch(asG(f)->real, off, p);
}

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    Gathered* g = new (f) Gathered;
    g->base.pMethods = nullptr;
    g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + ownSize());
    g->isLog = (flags & SQLITE_OPEN_WAL) != 0;
    g->db = name == nullptr ? "" : g->isLog ? sqlite3_filename_database(name) : name;
    const int rc = gReal->xOpen(gReal, name, g->real, flags, outFlags);
    if (g->real->pMethods == nullptr || g->real->pMethods->iVersion < 3) {
        // The system VFS's files have every method of version 3: a file
        // without them is not opened here.
        if (g->real->pMethods != nullptr) {
            g->real->pMethods->xClose(g->real);
            g->real->pMethods = nullptr;
        }
        g->~Gathered();
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    g->base.pMethods = &gMethods;
    if (g->isLog) {
        std::lock_guard<std::mutex> d(gLogsMu);
        logs().insert(g);
    }
    return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return gReal->xDelete(gReal, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return gReal->xAccess(gReal, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return gReal->xFullPathname(gReal, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) {
    return gReal->xDlOpen(gReal, name);
}
void xDlError(sqlite3_vfs*, int n, char* out) {
    gReal->xDlError(gReal, n, out);
}
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
    return gReal->xDlSym(gReal, h, sym);
}
void xDlClose(sqlite3_vfs*, void* h) {
    gReal->xDlClose(gReal, h);
}
int xRandomness(sqlite3_vfs*, int n, char* out) {
    return gReal->xRandomness(gReal, n, out);
}
int xSleep(sqlite3_vfs*, int us) {
    return gReal->xSleep(gReal, us);
}
int xCurrentTime(sqlite3_vfs*, double* t) {
    return gReal->xCurrentTime(gReal, t);
}
int xGetLastError(sqlite3_vfs*, int n, char* out) {
    return gReal->xGetLastError(gReal, n, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
    return gReal->xCurrentTimeInt64(gReal, t);
}

const char* registerOnce() {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr || real->iVersion < 2 || real->xCurrentTimeInt64 == nullptr)
        return nullptr;
    gReal = real;
    gMethods = sqlite3_io_methods{3,
                                  xClose,
                                  xRead,
                                  xWrite,
                                  xTruncate,
                                  xSync,
                                  xFileSize,
                                  xLock,
                                  xUnlock,
                                  xCheckReservedLock,
                                  xFileControl,
                                  xSectorSize,
                                  xDeviceCharacteristics,
                                  xShmMap,
                                  xShmLock,
                                  xShmBarrier,
                                  xShmUnmap,
                                  xFetch,
                                  xUnfetch};
    gVfs = sqlite3_vfs{};
    gVfs.iVersion = 2;
    gVfs.szOsFile = (int)(ownSize() + (size_t)real->szOsFile);
    gVfs.mxPathname = real->mxPathname;
    gVfs.zName = "vorm-gathered";
    gVfs.xOpen = xOpen;
    gVfs.xDelete = xDelete;
    gVfs.xAccess = xAccess;
    gVfs.xFullPathname = xFullPathname;
    gVfs.xDlOpen = xDlOpen;
    gVfs.xDlError = xDlError;
    gVfs.xDlSym = xDlSym;
    gVfs.xDlClose = xDlClose;
    gVfs.xRandomness = xRandomness;
    gVfs.xSleep = xSleep;
    gVfs.xCurrentTime = xCurrentTime;
    gVfs.xGetLastError = xGetLastError;
    gVfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK ? gVfs.zName : nullptr;
}

} // namespace

const char* gatheredLogVfs() {
    static const char* name = registerOnce();
    return name;
}

} // namespace dbfile
