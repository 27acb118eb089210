// The database stand-in's gathered log writes: a commit's frames go out in
// a few calls, and what another connection reads is what was committed,
// whether a commit's frames cannot be written or a rolled-back
// transaction's are left behind.
#include "DbFile.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Write calls this process has made so far.
long writeCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long v = 0;
    while (io >> key >> v)
        if (key == "syscw:")
            return v;
    return -1;
}

long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

bool exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string one(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "?";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// A file of kRows rows of 1 KB (some 300 pages), written through the
// gathered VFS; `plain` reads it through the system's.
struct LogFile : ::testing::Test {
    static constexpr int kRows = 1000;
    std::string dir, path;
    sqlite3* w = nullptr;
    sqlite3* plain = nullptr;

    void SetUp() override {
        ASSERT_NE(dbfile::gatheredLogVfs(), nullptr);
        char tmpl[] = "/tmp/dblogwritesXXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/host1.db";
        std::string why;
        w = dbfile::openToWrite(path, &why);
        ASSERT_NE(w, nullptr) << why;
        ASSERT_TRUE(exec(
            w, "PRAGMA journal_mode=WAL; CREATE TABLE T (id INTEGER PRIMARY KEY, v "
               "BLOB, tag INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
               "n WHERE i < " +
                   std::to_string(kRows) + ") INSERT INTO T SELECT i, zeroblob(1000), 0 FROM n"));
        ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_close(plain);
        sqlite3_close(w);
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // Every row's value rewritten, tagged with `tag`.
    static std::string rewriteAll(int tag) {
        return "UPDATE T SET v = randomblob(1000), tag = " + std::to_string(tag);
    }
    // The file as a connection opened now reads it (none of its pages
    // cached).
    std::string state() {
        sqlite3* db = nullptr;
        std::string out = "cannot open";
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK)
            out = one(db, "PRAGMA integrity_check") + " " +
                  one(db, "SELECT count(*) || ':' || group_concat(DISTINCT tag) FROM T");
        sqlite3_close(db);
        return out;
    }
    static std::string tagged(int tag) {
        return "ok " + std::to_string(kRows) + ":" + std::to_string(tag);
    }
};

TEST_F(LogFile, ACommitGoesOutInAFewCallsAndIsWhatAnotherConnectionReads) {
    ASSERT_TRUE(exec(w, "BEGIN IMMEDIATE; " + rewriteAll(1)));
    const long before = writeCalls();
    ASSERT_TRUE(exec(w, "COMMIT"));
    const long calls = writeCalls() - before;
    // Some 300 frames: two calls each when written one by one.
    EXPECT_LT(calls, 20) << "write calls for one commit";
    EXPECT_EQ(state(), tagged(1));
}

// A commit of one page whose frames cannot be written (the file size limit
// of the process), after a plain commit and after one that rewrote
// frames in place (a page changed again after the small page cache had
// already written it out, whose frames' checksums are then rewritten).
TEST_F(LogFile, ACommitWhoseFramesCannotBeWrittenFailsAndLeavesTheCommittedRows) {
    const std::string setups[] = {
        rewriteAll(2),
        "PRAGMA cache_size = 8; BEGIN IMMEDIATE; " + rewriteAll(2) +
            "; UPDATE T SET v = randomblob(1000) WHERE id IN (1, 2, 1000); COMMIT; PRAGMA "
            "cache_size = -16384",
    };
    for (const std::string& setup : setups) {
        SCOPED_TRACE(setup);
        ASSERT_TRUE(exec(w, setup));
        const std::string before = state();
        ASSERT_EQ(before, tagged(2));
        const long long wal = fileSize(path + "-wal");
        ASSERT_GT(wal, 0);
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*oldSig)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit low = old;
        low.rlim_cur = (rlim_t)(wal + 100);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        const bool committed = exec(w, "UPDATE T SET tag = 3 WHERE id = 500");
        const std::string err = sqlite3_errmsg(w);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldSig);
        EXPECT_FALSE(committed) << "a commit whose frames were not written said it was done";
        EXPECT_EQ(state(), before) << err;
        // The writer goes on.
        ASSERT_TRUE(exec(w, rewriteAll(4)));
        EXPECT_EQ(state(), tagged(4));
    }
}

// The log started afresh, then a transaction that wrote frames before its
// end rolled back: nothing read them back, and the next writer writes where
// they were.
TEST_F(LogFile, ARolledBackTransactionLeavesNothingOverTheNextWritersFrames) {
    ASSERT_TRUE(exec(w, rewriteAll(5) + "; PRAGMA wal_checkpoint(TRUNCATE)"));
    // A page cache of a few pages: the transaction writes frames before
    // its end.
    ASSERT_TRUE(
        exec(w, "PRAGMA cache_size = 8; BEGIN IMMEDIATE; " + rewriteAll(6) + " WHERE id <= 200"));
    ASSERT_TRUE(exec(w, "ROLLBACK"));
    ASSERT_TRUE(exec(plain, rewriteAll(7)));
    sqlite3_close(w);
    w = nullptr;
    EXPECT_EQ(state(), tagged(7));
}

} // namespace
