// The stand-ins' replication catching a returning database host up
// (platform/dbfile): what a file misses while its host is marked down is
// kept in its backlog and applied, in order, when setDown clears the mark,
// whoever wrote it and whenever the mark is cleared.
#include "DbBacklog.h"
#include "DbFile.h"
#include "DbReplicas.h"
#include "SqliteRows.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using dbfile::FileOutcome;
using dbfile::Value;
using dbfile::Write;

Value intV(int64_t i) {
    Value v;
    v.kind = Value::Int;
    v.i = i;
    return v;
}
Value textV(const std::string& s, Value::Kind kind = Value::Text) {
    Value v;
    v.kind = kind;
    v.s = s;
    return v;
}
Value realV(double d) {
    Value v;
    v.kind = Value::Real;
    v.d = d;
    return v;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

using esqltest::query;

// What a call wrote on standard error.
std::string stderrOf(const std::function<void()>& call) {
    char tmpl[] = "/tmp/dbbacklog-errXXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    call();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(tmpl);
    std::stringstream text;
    text << in.rdbuf();
    unlink(tmpl);
    return text.str();
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A database file with its tables, in a directory of its own, and the
// replicas a writer of this process holds it through.
struct Host {
    std::string dir, db;
    dbfile::Replicas files;

    explicit Host(const std::string& ddl) {
        char tmpl[] = "/tmp/dbbacklogXXXXXX";
        dir = mkdtemp(tmpl);
        db = dir + "/host1.db";
        EXPECT_TRUE(exec(db, "PRAGMA journal_mode=WAL; " + ddl));
    }
    ~Host() {
        files.clear();
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    static bool exec(const std::string& path, const std::string& sql) {
        sqlite3* h = nullptr;
        bool ok = sqlite3_open(path.c_str(), &h) == SQLITE_OK &&
                  sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(h);
        return ok;
    }
    // Held by this process's replicas, as a writer holds it.
    void hold(const std::string& path) {
        std::string why;
        sqlite3* h = dbfile::openToWrite(path, &why);
        ASSERT_NE(h, nullptr) << why;
        files.add(path, h);
    }
    FileOutcome::State apply(const std::vector<Write>& writes) {
        return files.applyTo(db, writes, dbfile::Replicas::Skip).state;
    }
    std::vector<std::string> rows() const {
        return query(db, "SELECT id, typeof(v), hex(v) FROM T ORDER BY id");
    }
};

// Text and blob of the same bytes, the text with what a record's own lines
// look like.
const char kTrickyBytes[] = "a\nchange 3\nend\n\0z";
const std::string kTricky(kTrickyBytes, sizeof kTrickyBytes - 1);

// Changes missed while down arrive in order when the host comes back, each
// write of each change as it was made: an insert, an update of a row the
// host had, the delete of another one it had, a row changed twice in one
// change and again in the next, values of every kind bound exactly. A write
// that fails there is left out and reported, and the rest of its change
// stays. A second down-and-up cycle brings only its own changes, never the
// first backlog's again.
TEST(DbBacklog, MissedChangesArriveInOrderBeforeTheHostIsUp) {
    Host h("CREATE TABLE T (id INTEGER PRIMARY KEY, v);"
           "INSERT INTO T VALUES (1, 'a'), (2, 'b');");
    h.hold(h.db);
    const std::vector<std::string> before = h.rows();
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    const std::vector<std::vector<Write>> changes = {
        {{"INSERT INTO T VALUES (?, ?)", {intV(3), textV("c")}}},
        {{"UPDATE T SET v = ? WHERE id = ?", {textV("a2"), intV(1)}}},
        {{"DELETE FROM T WHERE id = ?", {intV(2)}}},
        {{"INSERT INTO T VALUES (4, 'x')", {}}, {"UPDATE T SET v = v || 'y' WHERE id = 4", {}}},
        {{"UPDATE T SET v = v || 'z' WHERE id = 4", {}}},
        {{"INSERT INTO T VALUES (?, ?)", {intV(1), textV("dup")}},
         {"INSERT INTO T VALUES (5, ?)", {textV(kTricky)}},
         {"INSERT INTO T VALUES (6, ?)", {textV(kTricky, Value::Blob)}},
         {"INSERT INTO T VALUES (7, ?)", {realV(1.0 / 3)}},
         {"INSERT INTO T VALUES (8, ?)", {Value()}},
         {"INSERT INTO T VALUES (9, ?)", {intV(INT64_MIN)}}},
    };
    for (const auto& c : changes)
        EXPECT_EQ(h.apply(c), FileOutcome::Down);
    EXPECT_EQ(h.rows(), before) << "a file marked down was written";
    EXPECT_TRUE(exists(dbfile::backlogOf(h.db)));

    const std::string err = stderrOf([&] { EXPECT_TRUE(dbfile::setDown(h.db, false)); });
    EXPECT_FALSE(dbfile::isDown(h.db));
    EXPECT_FALSE(exists(dbfile::backlogOf(h.db)));
    EXPECT_EQ(h.rows(),
              (std::vector<std::string>{
                  "1:text:6132",
                  "3:text:63",
                  "4:text:78797A",
                  "5:text:610A6368616E676520330A656E640A007A",
                  "6:blob:610A6368616E676520330A656E640A007A",
                  "7:real:" + query(h.db, "SELECT hex(1.0/3)").at(0),
                  "8:null:",
                  "9:integer:" + query(h.db, "SELECT hex(-9223372036854775807 - 1)").at(0),
              }));
    EXPECT_EQ(query(h.db, "SELECT COUNT(*) FROM T WHERE id = 7 AND v = 1.0/3"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(countOf(err, "write skipped: INSERT INTO T VALUES (?, ?)"), 1u) << err;
    EXPECT_NE(err.find("UNIQUE"), std::string::npos) << err;

    // Up: written directly. Down again: only the new change comes back.
    EXPECT_EQ(h.apply({{"DELETE FROM T WHERE id >= 3", {}}}), FileOutcome::Applied);
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    EXPECT_EQ(h.apply({{"INSERT INTO T VALUES (10, 'j')", {}}}), FileOutcome::Down);
    ASSERT_TRUE(dbfile::setDown(h.db, false));
    EXPECT_EQ(h.rows(), (std::vector<std::string>{"1:text:6132", "10:text:6A"}));
    // Up twice: nothing more to take.
    ASSERT_TRUE(dbfile::setDown(h.db, false));
    EXPECT_EQ(h.rows().size(), 2u);
}

// A write whose conflict clause makes the database roll back the whole
// catch-up's transaction: it is left out, reported once, and every other
// change, before it and after it, is still taken.
TEST(DbBacklog, AWriteThatRollsTheCatchUpBackIsLeftOutAndTheRestTaken) {
    Host h("CREATE TABLE T (id INTEGER PRIMARY KEY ON CONFLICT ROLLBACK, v);"
           "INSERT INTO T VALUES (1, 'a');");
    h.hold(h.db);
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    for (const char* sql : {"INSERT INTO T VALUES (2, 'b')", "INSERT INTO T VALUES (1, 'dup')",
                            "UPDATE T SET v = v || 'c' WHERE id = 2"})
        EXPECT_EQ(h.apply({{sql, {}}}), FileOutcome::Down);
    const std::string err = stderrOf([&] { EXPECT_TRUE(dbfile::setDown(h.db, false)); });
    EXPECT_EQ(query(h.db, "SELECT id, v FROM T ORDER BY id"),
              (std::vector<std::string>{"1:a", "2:bc"}));
    EXPECT_EQ(countOf(err, "write skipped"), 1u) << err;
    EXPECT_FALSE(dbfile::isDown(h.db));
}

// A change begun beside its sender's commit (beginChange) whose write makes
// the database roll the file's transaction back itself: ended as the
// sender's commit ended, the file holds nothing of it when the sender rolled
// back, and takes each write once when it committed.
TEST(DbBacklog, AChangeBegunBesideTheCommitAndRolledBackByAWriteWritesNothingBeforeItsEnd) {
    struct Case {
        const char* what;
        bool commit;
    };
    for (const Case& c : {Case{"sender rolled back", false}, Case{"sender committed", true}}) {
        Host h("CREATE TABLE T (id INTEGER PRIMARY KEY ON CONFLICT ROLLBACK, v);"
               "INSERT INTO T VALUES (1, 'a');");
        h.hold(h.db);
        const FileOutcome begun = h.files.beginChange(h.db,
                                                      {{"INSERT INTO T VALUES (2, 'b')", {}},
                                                       {"INSERT INTO T VALUES (1, 'dup')", {}},
                                                       {"INSERT INTO T VALUES (3, 'c')", {}}},
                                                      true);
        // Before its end, another reader sees none of it.
        EXPECT_EQ(query(h.db, "SELECT id, v FROM T ORDER BY id"), (std::vector<std::string>{"1:a"}))
            << c.what << ": written before the sender's commit ended (" << begun.state << ")";
        if (begun.state == FileOutcome::Applied)
            h.files.endChange(h.db, c.commit);
        if (!c.commit) {
            EXPECT_EQ(query(h.db, "SELECT id, v FROM T ORDER BY id"),
                      (std::vector<std::string>{"1:a"}))
                << c.what;
        }
    }
}

// A batch that met a file down at its first change and goes on after the
// file came back: the changes before are in the backlog and applied, the
// ones after go to the file itself, and none lands in a backlog already
// applied. The file that stayed up takes every change, and both end alike.
TEST(DbBacklog, ABatchBegunWhileDownLosesNothingWhenTheHostComesBackMeanwhile) {
    Host h("CREATE TABLE T (id INTEGER PRIMARY KEY, v);");
    const std::string other = h.dir + "/host2.db";
    ASSERT_TRUE(Host::exec(other, "CREATE TABLE T (id INTEGER PRIMARY KEY, v);"));
    h.hold(other);
    h.hold(h.db);
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    dbfile::Batch b(h.files);
    const std::vector<std::vector<Write>> changes = {
        {{"INSERT INTO T VALUES (1, 'a')", {}}},
        {{"UPDATE T SET v = v || 'b' WHERE id = 1", {}}},
        {{"UPDATE T SET v = v || 'c' WHERE id = 1", {}}},
        {{"INSERT INTO T VALUES (2, 'd')", {}}},
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        if (i == 2) {
            ASSERT_TRUE(dbfile::setDown(h.db, false));
        }
        EXPECT_EQ(b.applyTo(other, changes[i], i).state, FileOutcome::Applied) << i;
        EXPECT_EQ(b.applyTo(h.db, changes[i], i).state,
                  i < 2 ? FileOutcome::Down : FileOutcome::Applied)
            << i;
    }
    EXPECT_TRUE(b.commit().empty());
    EXPECT_FALSE(exists(dbfile::backlogOf(h.db))) << "a change kept after the catch-up";
    for (const std::string& db : {other, h.db})
        EXPECT_EQ(query(db, "SELECT id, v FROM T ORDER BY id"),
                  (std::vector<std::string>{"1:abc", "2:d"}))
            << db;
}

// Two writers in processes of their own, one change after another (the
// replay's way and a batch's way), while this process brings the host up
// and down again as long as they write: every change of each writer is on
// the file, in order (each one moves its writer's counter on only from the
// value the one before left), and no backlog is left.
TEST(DbBacklog, WritersInOtherProcessesLoseNothingWhileAThirdBringsTheHostUp) {
    Host h("CREATE TABLE T (w INTEGER, i INTEGER);"
           "CREATE TABLE L (w INTEGER PRIMARY KEY, i INTEGER);"
           "INSERT INTO L VALUES (0, -1), (1, -1);");
    const int kChanges = 3000;
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    auto change = [](int w, int i) {
        return std::vector<Write>{
            {"INSERT INTO T VALUES (?, ?)", {intV(w), intV(i)}},
            {"UPDATE L SET i = ? WHERE w = ? AND i = ?", {intV(i), intV(w), intV(i - 1)}}};
    };
    // Exits 0 when every change was taken or kept.
    auto writer = [&](int w) {
        dbfile::Replicas files;
        std::string why;
        sqlite3* db = dbfile::openToWrite(h.db, &why);
        if (db == nullptr)
            _exit(2);
        files.add(h.db, db);
        if (w == 0) {
            for (int i = 0; i < kChanges; ++i) {
                const FileOutcome o = files.applyTo(h.db, change(w, i), dbfile::Replicas::Skip);
                if (o.state != FileOutcome::Applied && o.state != FileOutcome::Down)
                    _exit(3);
            }
            _exit(0);
        }
        for (int i = 0; i < kChanges;) {
            dbfile::Batch b(files);
            for (int end = std::min(kChanges, i + 16); i < end; ++i) {
                const FileOutcome o = b.applyTo(h.db, change(w, i), (size_t)i);
                if (o.state != FileOutcome::Applied && o.state != FileOutcome::Down)
                    _exit(3);
            }
            if (!b.commit().empty())
                _exit(4);
        }
        _exit(0);
    };
    std::map<pid_t, int> writers; // pid: exit status, -1 while running
    for (int w : {0, 1}) {
        const pid_t pid = fork();
        if (pid == 0)
            writer(w);
        ASSERT_GT(pid, 0);
        writers[pid] = -1;
    }
    auto writing = [&] {
        bool any = false;
        for (auto& e : writers)
            if (e.second == -1 && waitpid(e.first, &e.second, WNOHANG) != e.first) {
                e.second = -1;
                any = true;
            }
        return any;
    };
    // Until the writers kept something since the mark was set, or are done.
    auto keptOrDone = [&] {
        struct stat st;
        while (writing() && !(stat(dbfile::backlogOf(h.db).c_str(), &st) == 0 && st.st_size > 0))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    keptOrDone();
    int cycles = 0;
    for (; writing(); ++cycles) {
        ASSERT_TRUE(dbfile::setDown(h.db, false));
        ASSERT_TRUE(dbfile::setDown(h.db, true));
        keptOrDone();
    }
    ASSERT_TRUE(dbfile::setDown(h.db, false));
    for (auto& e : writers) {
        if (e.second == -1) {
            ASSERT_EQ(waitpid(e.first, &e.second, 0), e.first);
        }
        EXPECT_TRUE(WIFEXITED(e.second) && WEXITSTATUS(e.second) == 0) << e.second;
    }
    RecordProperty("down_up_cycles_while_writing", cycles);
    EXPECT_FALSE(dbfile::isDown(h.db));
    EXPECT_FALSE(exists(dbfile::backlogOf(h.db)));
    const std::string all = std::to_string(kChanges);
    EXPECT_EQ(query(h.db, "SELECT w, COUNT(*), COUNT(DISTINCT i) FROM T GROUP BY w ORDER BY w"),
              (std::vector<std::string>{"0:" + all + ":" + all, "1:" + all + ":" + all}));
    const std::string last = std::to_string(kChanges - 1);
    EXPECT_EQ(query(h.db, "SELECT w, i FROM L ORDER BY w"),
              (std::vector<std::string>{"0:" + last, "1:" + last}));
}

// A backlog with a record cut short in the middle (its writer died while
// writing it, and the next one's record follows it directly) and one cut
// short at the end: each is reported and left out, every whole record is
// applied, and the host comes up.
TEST(DbBacklog, ARecordCutShortIsLeftOutAndTheOthersApplied) {
    Host h("CREATE TABLE T (id INTEGER PRIMARY KEY, v);");
    h.hold(h.db);
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    const std::string log = dbfile::backlogOf(h.db);
    std::vector<std::string> records;
    auto text = [&] {
        std::ifstream in(log, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    for (int id = 1; id <= 4; ++id) {
        const size_t from = text().size();
        ASSERT_EQ(h.apply({{"INSERT INTO T VALUES (?, ?)", {intV(id), textV(kTricky)}}}),
                  FileOutcome::Down);
        records.push_back(text().substr(from));
    }
    {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out << records[0] << records[1].substr(0, records[1].size() / 2) << records[2]
            << records[3].substr(0, records[3].size() - 2);
    }
    const std::string err = stderrOf([&] { EXPECT_TRUE(dbfile::setDown(h.db, false)); });
    EXPECT_EQ(query(h.db, "SELECT id FROM T ORDER BY id"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(countOf(err, "hold no whole change"), 2u) << err;
    EXPECT_FALSE(dbfile::isDown(h.db));
    EXPECT_FALSE(exists(log));
}

// A mark removed by other means than setDown brings the host back without
// its missed changes; the file is written directly since, so the backlog
// left behind is not its to take: the next setDown drops it (reported), and
// the next cycle brings only its own changes.
TEST(DbBacklog, AMarkRemovedByOtherMeansIsNotCaughtUpAndItsBacklogIsDropped) {
    Host h("CREATE TABLE T (id INTEGER PRIMARY KEY, v);");
    h.hold(h.db);
    ASSERT_TRUE(dbfile::setDown(h.db, true));
    EXPECT_EQ(h.apply({{"INSERT INTO T VALUES (1, 'a')", {}}}), FileOutcome::Down);
    ASSERT_EQ(unlink(dbfile::downMarkOf(h.db).c_str()), 0);
    EXPECT_EQ(h.apply({{"INSERT INTO T VALUES (2, 'b')", {}}}), FileOutcome::Applied);
    const std::string err = stderrOf([&] { EXPECT_TRUE(dbfile::setDown(h.db, true)); });
    EXPECT_NE(err.find("backlog left without its down mark"), std::string::npos) << err;
    EXPECT_EQ(h.apply({{"INSERT INTO T VALUES (3, 'c')", {}}}), FileOutcome::Down);
    ASSERT_TRUE(dbfile::setDown(h.db, false));
    EXPECT_EQ(query(h.db, "SELECT id FROM T ORDER BY id"), (std::vector<std::string>{"2", "3"}));
}

} // namespace
