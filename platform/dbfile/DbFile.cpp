#include "DbFile.h"

#include "ULog.h"

#include <sqlite3.h>

#include <cctype>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dbfile {

namespace {

const int kBusyMs = 2000;

const char* const kChangesFile = "/esql.changes";

// The counter's word mapped, the file made and sized when missing and
// allowed; null when it cannot be. Two processes that make it at once both
// size it to one word, which changes nothing for the second.
uint64_t* mapChanges(const std::string& dir, bool forWriting) {
    const std::string path = dir + kChangesFile;
    bool writable = true;
    int fd = uLogCreateOpen(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && !forWriting) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool sized = fstat(fd, &st) == 0 && (st.st_size >= (off_t)sizeof(uint64_t) ||
                                         (writable && ftruncate(fd, sizeof(uint64_t)) == 0));
    void* p = sized ? mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

} // namespace

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Changes::Changes(const std::string& dir) : mWord(mapChanges(dir, false)) {}

Changes::~Changes() {
    if (mWord != nullptr)
        munmap(mWord, sizeof(uint64_t));
}

uint64_t Changes::value() const {
    return mWord != nullptr ? __atomic_load_n(mWord, __ATOMIC_ACQUIRE) : 0;
}

bool bumpChanges(const std::string& dir) {
    uint64_t* w = mapChanges(dir, true);
    if (w == nullptr)
        return false;
    __atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
    munmap(w, sizeof(uint64_t));
    return true;
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string besideOf(const std::string& path, const char* suffix) {
    const size_t dot = path.rfind(".db");
    return (dot != std::string::npos && dot + 3 == path.size() ? path.substr(0, dot) : path) +
           suffix;
}

std::string downMarkOf(const std::string& path) {
    return besideOf(path, ".down");
}

bool isDown(const std::string& path) {
    return access(downMarkOf(path).c_str(), F_OK) == 0;
}

// setDown: DbBacklog.cpp, with the catch-up it starts.

bool execText(sqlite3* db, const char* sql, std::string* why) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return true;
    *why = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return false;
}

sqlite3* openToWrite(const std::string& path, std::string* why) {
    // An in-memory database has no file to make.
    const int made = path == ":memory:" ? -1 : uLogCreateOpen(path.c_str(), O_RDWR | O_CLOEXEC);
    if (made >= 0)
        ::close(made);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        *why = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    return db;
}

bool plainName(const std::string& name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_')
            return false;
    return true;
}

Reader::Reader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(mDb);
        mDb = nullptr;
        return;
    }
    sqlite3_busy_timeout(mDb, kBusyMs);
}

Reader::~Reader() {
    sqlite3_close(mDb);
}

long Reader::rows(const std::string& table) const {
    if (mDb == nullptr || !plainName(table))
        return -1;
    long n = -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

std::vector<std::string> Reader::column(const std::string& table, const std::string& column) const {
    std::vector<std::string> values;
    if (mDb == nullptr || !plainName(table) || !plainName(column))
        return values;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT \"" + column + "\" FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* v = sqlite3_column_text(st, 0);
            values.push_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
        }
    sqlite3_finalize(st);
    return values;
}

long Reader::present(const std::string& table, const std::string& column,
                     const std::vector<std::string>& values) const {
    if (mDb == nullptr || !plainName(table) || !plainName(column))
        return -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"" + column + "\" = ?1";
    long n = -1;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        n = 0;
        for (const std::string& v : values) {
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_ROW) {
                n = -1;
                break;
            }
            n += sqlite3_column_int64(st, 0) > 0 ? 1 : 0;
        }
    }
    sqlite3_finalize(st);
    return n;
}

} // namespace dbfile
