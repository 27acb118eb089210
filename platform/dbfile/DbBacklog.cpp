#include "DbBacklog.h"

#include "DbFile.h"
#include "DbReplLog.h"
#include "ULog.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dbfile {

namespace {

// A catch-up waits this long for a writer that still holds the file: a
// batch that began before the mark was set goes on writing it.
const int kCatchUpBusyMs = 10000;
// Statements a catch-up keeps prepared; past it they are all finalized.
const size_t kStmtsMax = 64;

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "dbfile: %s\n", buf);
}

std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The file's lock, held while alive (flock on a descriptor of its own, so
// two holders in one process exclude each other as well).
class FileLock {
  public:
    explicit FileLock(const std::string& path) {
        const std::string p = lockOf(path);
        mFd = uLogCreateOpen(p.c_str(), O_RDWR | O_CLOEXEC);
        if (mFd < 0) {
            mWhy = errnoText("cannot open", p);
            return;
        }
        int rc;
        while ((rc = flock(mFd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            mWhy = errnoText("cannot lock", p);
            close(mFd);
            mFd = -1;
        }
    }
    ~FileLock() {
        if (mFd >= 0)
            close(mFd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return mFd >= 0; }
    const std::string& why() const { return mWhy; }

  private:
    int mFd = -1;
    std::string mWhy;
};

// ---- the records

std::string record(const std::vector<Write>& writes) {
    std::string body;
    for (const Write& w : writes) {
        body += "write " + std::to_string(w.sql.size()) + " " + std::to_string(w.binds.size()) +
                "\n" + w.sql + "\n";
        for (const Value& v : w.binds) {
            uint64_t bits = 0;
            switch (v.kind) {
            case Value::Null:
                body += "null\n";
                break;
            case Value::Int:
                body += "int " + std::to_string(static_cast<uint64_t>(v.i)) + "\n";
                break;
            case Value::Real:
                std::memcpy(&bits, &v.d, sizeof bits);
                body += "real " + std::to_string(bits) + "\n";
                break;
            case Value::Text:
            case Value::Blob:
                body += (v.kind == Value::Text ? "text " : "blob ") + std::to_string(v.s.size()) +
                        "\n" + v.s + "\n";
                break;
            }
        }
    }
    return "change " + std::to_string(body.size()) + "\n" + body + "end\n";
}

// The text `t` at p: p moved past it.
bool literal(const char*& p, const char* end, const char* t) {
    const size_t n = std::strlen(t);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, t, n) != 0)
        return false;
    p += n;
    return true;
}

// An unsigned decimal of at most 64 bits at p.
bool number(const char*& p, const char* end, uint64_t* out) {
    const char* q = p;
    uint64_t v = 0;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        const unsigned d = static_cast<unsigned>(*q - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (q == p)
        return false;
    p = q;
    *out = v;
    return true;
}

// n bytes and a newline at p.
bool bytes(const char*& p, const char* end, uint64_t n, std::string* out) {
    if (static_cast<uint64_t>(end - p) <= n || p[n] != '\n')
        return false;
    out->assign(p, static_cast<size_t>(n));
    p += n + 1;
    return true;
}

bool readValue(const char*& p, const char* end, Value* v) {
    uint64_t n = 0;
    if (literal(p, end, "null\n")) {
        v->kind = Value::Null;
        return true;
    }
    if (literal(p, end, "int ")) {
        v->kind = Value::Int;
        if (!number(p, end, &n) || !literal(p, end, "\n"))
            return false;
        v->i = static_cast<int64_t>(n);
        return true;
    }
    if (literal(p, end, "real ")) {
        v->kind = Value::Real;
        if (!number(p, end, &n) || !literal(p, end, "\n"))
            return false;
        std::memcpy(&v->d, &n, sizeof n);
        return true;
    }
    if (literal(p, end, "text "))
        v->kind = Value::Text;
    else if (literal(p, end, "blob "))
        v->kind = Value::Blob;
    else
        return false;
    return number(p, end, &n) && literal(p, end, "\n") && bytes(p, end, n, &v->s);
}

bool readWrites(const char* p, const char* end, std::vector<Write>* out) {
    out->clear();
    while (p < end) {
        Write w;
        uint64_t sqlLen = 0, values = 0;
        if (!literal(p, end, "write ") || !number(p, end, &sqlLen) || !literal(p, end, " ") ||
            !number(p, end, &values) || !literal(p, end, "\n") || !bytes(p, end, sqlLen, &w.sql))
            return false;
        for (uint64_t i = 0; i < values; ++i) {
            Value v;
            if (!readValue(p, end, &v))
                return false;
            w.binds.push_back(std::move(v));
        }
        out->push_back(std::move(w));
    }
    return true;
}

// The changes of a backlog's bytes, in order. Bytes that hold no record
// that can be read are told to `bad` (from, to, why), one stretch at a time,
// and passed over: reading goes on at the next "change " that starts a whole
// record (one cut short by its writer's death ends anywhere, and the next
// writer's record follows it directly).
class Records {
  public:
    using BadFn = std::function<void(size_t from, size_t to, const char* why)>;
    Records(const char* data, size_t size) : mData(data), mP(data), mEnd(data + size) {}

    bool next(std::vector<Write>* writes, size_t* at, const BadFn& bad) {
        const char* badFrom = nullptr;
        const char* badWhy = nullptr;
        while (mP < mEnd) {
            const char* start = mP;
            const char* p = mP;
            uint64_t n = 0;
            const char* why = nullptr;
            if (!literal(p, mEnd, "change ") || !number(p, mEnd, &n) || !literal(p, mEnd, "\n"))
                why = "no record starts there";
            else if (static_cast<uint64_t>(mEnd - p) < n)
                why = "cut short";
            else {
                const char* body = p;
                p += n;
                if (!literal(p, mEnd, "end\n"))
                    why = "cut short or overrun";
                else if (!readWrites(body, body + n, writes))
                    why = "a write that cannot be read";
            }
            if (why == nullptr) {
                if (badFrom != nullptr)
                    bad(offset(badFrom), offset(start), badWhy);
                mP = p;
                *at = offset(start);
                return true;
            }
            if (badFrom == nullptr) {
                badFrom = start;
                badWhy = why;
            }
            const void* again =
                memmem(start + 1, static_cast<size_t>(mEnd - start - 1), "change ", 7);
            mP = again != nullptr ? static_cast<const char*>(again) : mEnd;
        }
        if (badFrom != nullptr)
            bad(offset(badFrom), offset(mEnd), badWhy);
        return false;
    }

  private:
    size_t offset(const char* p) const { return static_cast<size_t>(p - mData); }

    const char* mData;
    const char* mP;
    const char* mEnd;
};

// A backlog applied to its file in one transaction, each change in a
// savepoint of its own: the file is caught up all at once or not at all.
// A write that fails is left out, as the replication's replay leaves it
// out; one that makes the database end the transaction itself (a conflict
// clause that rolls back) is left out of a new pass from the start.
class CatchUp {
  public:
    CatchUp(const std::string& path, sqlite3* db, const char* data, size_t size)
        : mName(nameOf(path)), mDb(db), mData(data), mSize(size) {}
    ~CatchUp() { finalize(); }
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;

    bool run(std::string* why) {
        for (;;) {
            const Pass p = pass(why);
            if (p == Again)
                continue;
            if (p == Failed && sqlite3_get_autocommit(mDb) == 0) {
                std::string ignored;
                execText(mDb, "ROLLBACK;", &ignored);
            }
            return p == Done;
        }
    }

  private:
    enum Pass { Done, Again, Failed };

    Pass pass(std::string* why) {
        if (!execText(mDb, "BEGIN IMMEDIATE;", why))
            return Failed;
        Records records(mData, mSize);
        std::vector<Write> writes;
        size_t at = 0;
        const auto bad = [&](size_t from, size_t to, const char* what) {
            if (mBad.insert(from).second)
                report("backlog of %s: bytes %zu to %zu hold no whole change (%s); left out",
                       mName.c_str(), from, to, what);
        };
        while (records.next(&writes, &at, bad)) {
            if (!execText(mDb, "SAVEPOINT change;", why))
                return Failed;
            for (size_t i = 0; i < writes.size(); ++i) {
                if (mSkip.count({at, i}) != 0)
                    continue;
                std::string err;
                int rc = SQLITE_OK;
                if (step(writes[i], &err, &rc))
                    continue;
                mSkip.insert({at, i});
                report("catch-up of %s: change at byte %zu: %s; write skipped: %s", mName.c_str(),
                       at, err.c_str(), writes[i].sql.c_str());
                if (sqlite3_get_autocommit(mDb) == 0)
                    continue;
                // The database ended the transaction: every change taken in
                // this pass is gone with it.
                if ((rc & 0xff) == SQLITE_CONSTRAINT)
                    return Again;
                *why = err;
                return Failed;
            }
            if (!execText(mDb, "RELEASE change;", why))
                return Failed;
        }
        return execText(mDb, "COMMIT;", why) ? Done : Failed;
    }

    bool step(const Write& w, std::string* why, int* rc) {
        sqlite3_stmt* st = prepared(w.sql, why);
        if (st == nullptr) {
            *rc = sqlite3_errcode(mDb);
            return false;
        }
        for (size_t i = 0; i < w.binds.size(); ++i)
            bindValue(st, static_cast<int>(i + 1), w.binds[i]);
        while ((*rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        if (*rc != SQLITE_DONE)
            *why = sqlite3_errmsg(mDb);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return *rc == SQLITE_DONE;
    }

    sqlite3_stmt* prepared(const std::string& sql, std::string* why) {
        auto it = mStmts.find(sql);
        if (it != mStmts.end())
            return it->second;
        if (mStmts.size() >= kStmtsMax)
            finalize();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(mDb, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK) {
            *why = std::string("prepare failed: ") + sqlite3_errmsg(mDb);
            sqlite3_finalize(st);
            return nullptr;
        }
        mStmts[sql] = st;
        return st;
    }

    void finalize() {
        for (auto& s : mStmts)
            sqlite3_finalize(s.second);
        mStmts.clear();
    }

    const std::string mName;
    sqlite3* const mDb;
    const char* const mData;
    const size_t mSize;
    std::set<std::pair<size_t, size_t>> mSkip; // (record offset, write): left out
    std::set<size_t> mBad;                     // unreadable stretches, told once
    std::map<std::string, sqlite3_stmt*> mStmts;
};

// Applies the file's backlog, when there is one; false with why, the file as
// it was.
bool catchUp(const std::string& path, std::string* why) {
    const std::string log = backlogOf(path);
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *why = errnoText("cannot open", log);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = errnoText("cannot look at", log);
        close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* m = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    close(fd);
    if (m == MAP_FAILED) {
        *why = errnoText("cannot map", log);
        return false;
    }
    if (size == 0)
        return true;
    bool ok = false;
    if (sqlite3* db = openToWrite(path, why)) {
        sqlite3_busy_timeout(db, kCatchUpBusyMs);
        {
            CatchUp c(path, db, static_cast<const char*>(m), size);
            ok = c.run(why);
        }
        sqlite3_close(db);
    }
    munmap(m, size);
    return ok;
}

// A backlog without its mark was left by a mark removed by other means: its
// file was written since without it, so it is no longer the file's to take.
void dropStale(const std::string& path) {
    const std::string log = backlogOf(path);
    if (unlink(log.c_str()) == 0)
        report("%s: backlog left without its down mark (removed by other means), dropped",
               nameOf(path).c_str());
}

} // namespace

std::string backlogOf(const std::string& path) {
    return besideOf(path, ".backlog");
}

std::string lockOf(const std::string& path) {
    return besideOf(path, ".lock");
}

Kept keepWhileDown(const std::string& path, const std::vector<Write>& writes, std::string* why) {
    FileLock lock(path);
    if (!lock.held()) {
        *why = lock.why();
        report("%s: change not kept for the host's return: %s", nameOf(path).c_str(), why->c_str());
        return Kept::Failed;
    }
    if (!isDown(path))
        return Kept::Up;
    if (writes.empty())
        return Kept::Kept;
    const std::string rec = record(writes);
    const std::string log = backlogOf(path);
    const int fd = uLogCreateOpen(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        *why = errnoText("cannot open", log);
        report("%s: change not kept for the host's return: %s", nameOf(path).c_str(), why->c_str());
        return Kept::Failed;
    }
    struct stat st;
    const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    for (size_t done = 0; done < rec.size();) {
        const ssize_t n = ::write(fd, rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = errnoText("cannot write", log);
            // No record cut short for the next one to follow.
            if (before >= 0 && ftruncate(fd, before) != 0)
                *why += " (and cannot cut it back)";
            close(fd);
            report("%s: change not kept for the host's return: %s", nameOf(path).c_str(),
                   why->c_str());
            return Kept::Failed;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return Kept::Kept;
}

bool setDown(const std::string& path, bool down) {
    const std::string mark = downMarkOf(path);
    FileLock lock(path);
    if (!lock.held()) {
        report("%s: %s", nameOf(path).c_str(), lock.why().c_str());
        return false;
    }
    const bool wasDown = isDown(path);
    if (!wasDown)
        dropStale(path);
    if (down) {
        const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        close(fd);
    } else if (wasDown) {
        // Caught up first and only then up: nothing meets it half caught up.
        std::string why;
        if (!catchUp(path, &why)) {
            report("%s: not caught up, so still down: %s", nameOf(path).c_str(), why.c_str());
            return false;
        }
        // And with what the replications' logs hold for it (what can go
        // now; a sender catches it up with the rest once it can).
        std::string inst = nameOf(path);
        if (inst.size() > 3 && inst.compare(inst.size() - 3, 3, ".db") == 0)
            inst.resize(inst.size() - 3);
        LogShipper logs(dirOf(path));
        ShipOptions opt;
        opt.ignoreDown = true;
        opt.skipped = [&](const std::string& tag, const std::string& sql, const std::string& w) {
            report("%s: replication %s: %s; change skipped: %s", nameOf(path).c_str(), tag.c_str(),
                   w.c_str(), sql.c_str());
        };
        if (!logs.shipAllTo(inst, opt, &why))
            report("%s: replication not caught up yet: %s", nameOf(path).c_str(), why.c_str());
        const std::string log = backlogOf(path);
        if (unlink(log.c_str()) != 0 && errno != ENOENT) {
            report("%s: caught up, but %s", nameOf(path).c_str(),
                   errnoText("cannot remove", log).c_str());
            return false;
        }
        if (unlink(mark.c_str()) != 0 && errno != ENOENT)
            return false;
    }
    return bumpChanges(dirOf(mark));
}

} // namespace dbfile
