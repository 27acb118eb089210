// The location tables of a database for benchmarks, made through the
// embedded-SQL runtime and filled straight into the file.
#ifndef VORM_TEST_ESQLLOCDB_H
#define VORM_TEST_ESQLLOCDB_H

#include "EsqlClient.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace esqltest {

// The identity of row i: "sip:user%07d@example.com".
inline std::string locIdentity(int i) {
    char id[64];
    int n = std::snprintf(id, sizeof id, "sip:user%07d@example.com", i);
    return std::string(id, static_cast<size_t>(n));
}

const char* const kLocIdentityDdl =
    "CREATE TABLE SLD_SIPMSG_LDINFO_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mIdentity "
    "VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT SLD_UID_KEY PRIMARY "
    "KEY (VCID, mIdentity) )";
const char* const kLocWildcardDdl =
    "CREATE TABLE SLD_UID_WCARD_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mWCard "
    "VARCHAR(128), mVDN VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT "
    "SLD_UIDWC_KEY PRIMARY KEY (VCID, mWCard) )";

// Identity rows into the database file at `path`, stored in the order of
// `ids`: locIdentity(i) with row id i, cluster vcOf(i), spoke i % 4 and
// instance 1. False when a row is refused.
inline bool storeLocRows(const std::string& path, const std::vector<int>& ids, int (*vcOf)(int)) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                       "VALUES (?,?,?,?,?)",
                       -1, &st, nullptr);
    bool ok = true;
    for (int i : ids) {
        const std::string k = locIdentity(i);
        sqlite3_bind_int(st, 1, vcOf(i));
        sqlite3_bind_int(st, 2, i);
        sqlite3_bind_text(st, 3, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, i % 4);
        sqlite3_bind_int(st, 5, 1);
        ok = sqlite3_step(st) == SQLITE_DONE && ok;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
}

// A new instance in the directory in use (benchLocDb's, for a second
// one), reached by the host text `host` (an instance of its own when the
// directory's map names it nowhere), open on the connection `conn` (left
// open) with the identity table, and the wildcard table where asked; then
// the identity rows of `ids`, in that order: locIdentity(i) with row id i,
// cluster vcOf(i), spoke i % 4 and instance 1. The database file's path; a
// failed set-up ends the process.
inline std::string addLocDb(const char* conn, const char* host, const std::vector<int>& ids,
                            int (*vcOf)(int), bool wildcards) {
    if (connect(conn, host, 20300, "VORM", "VORMPW").sqlcode != 0 ||
        exec(conn, kLocIdentityDdl).sqlcode != 0 ||
        (wildcards && exec(conn, kLocWildcardDdl).sqlcode != 0)) {
        std::fprintf(stderr, "set-up failed: %s\n", ulpGetSqlca()->sqlerrm.sqlerrmc);
        std::exit(1);
    }
    std::string path = esqlCtlDir() + "/" + esqlCtlInstanceOf(host, 20300) + ".db";
    if (!storeLocRows(path, ids, vcOf)) {
        std::fprintf(stderr, "set-up failed: a row was refused\n");
        std::exit(1);
    }
    return path;
}

// Row ids first..first+rows-1, in that order.
inline std::vector<int> locIds(int first, int rows) {
    std::vector<int> ids((size_t)rows);
    for (int i = 0; i < rows; ++i)
        ids[(size_t)i] = first + i;
    return ids;
}

// A new instance directory from `dirTmpl` (kept) with the account
// VORM/VORMPW and recording off; the database benchdb open on the connection
// DB_C0 (left open) with the identity table, and the wildcard table where
// asked; then `rows` identity rows: locIdentity(i) with row id i, cluster
// vcOf(i), spoke i % 4 and instance 1. The database file's path; a failed
// set-up ends the process.
inline std::string benchLocDb(const char* dirTmpl, int rows, int (*vcOf)(int), bool wildcards) {
    std::string tmpl = dirTmpl;
    std::string dir = mkdtemp(&tmpl[0]);
    setenv("VORM_ESQL_DIR", dir.c_str(), 1);
    esqlCtlSetRecording(false);
    esqlCtlAddAccount("*", "VORM", "VORMPW");
    return addLocDb("DB_C0", "benchdb", locIds(0, rows), vcOf, wildcards);
}

} // namespace esqltest

#endif
