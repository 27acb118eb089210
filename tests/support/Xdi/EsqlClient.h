// A small client of the embedded-SQL runtime for tests: builds statement
// records and host-variable descriptors as the database layer does, and an
// instance directory with accounts and a host map.
#ifndef VORM_TEST_ESQLCLIENT_H
#define VORM_TEST_ESQLCLIENT_H

#include "EsqlControl.h"
#include "XdiEsql.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace esqltest {

inline int16_t* esqlOpts() {
    static int16_t opts[10] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    return opts;
}

inline ulpHostVar hvNum(void* p, int16_t type, int32_t size, bool isUnsigned, int16_t inOut) {
    ulpHostVar h;
    std::memset(&h, 0, sizeof h);
    h.mHostVar = p;
    h.mSizeof = size;
    h.mType = type;
    h.mInOut = inOut;
    h.mUnsign = isUnsigned ? 1 : 0;
    return h;
}
inline ulpHostVar outI32(int32_t* p) {
    return hvNum(p, ulpHv_INT, 4, false, ulpHv_OUT);
}
inline ulpHostVar inU32(uint32_t* p) {
    return hvNum(p, ulpHv_INT, 4, true, ulpHv_IN);
}
inline ulpHostVar outU32(uint32_t* p) {
    return hvNum(p, ulpHv_INT, 4, true, ulpHv_OUT);
}
inline ulpHostVar inU16(uint16_t* p) {
    return hvNum(p, ulpHv_SHORT, 2, true, ulpHv_IN);
}
inline ulpHostVar outU16(uint16_t* p) {
    return hvNum(p, ulpHv_SHORT, 2, true, ulpHv_OUT);
}
inline ulpHostVar inU64(uint64_t* p) {
    return hvNum(p, ulpHv_LONG, 8, true, ulpHv_IN);
}
inline ulpHostVar outU64(uint64_t* p) {
    return hvNum(p, ulpHv_LONG, 8, true, ulpHv_OUT);
}
inline ulpHostVar inF32(float* p) {
    return hvNum(p, ulpHv_FLOAT, 4, false, ulpHv_IN);
}
inline ulpHostVar outF32(float* p) {
    return hvNum(p, ulpHv_FLOAT, 4, false, ulpHv_OUT);
}

inline ulpHostVar text(char* arr, int32_t n, int16_t inOut) {
    ulpHostVar h;
    std::memset(&h, 0, sizeof h);
    h.mHostVar = arr;
    h.mLen = n;
    h.mMaxlen = n;
    h.mType = ulpHv_CHAR;
    h.mInOut = inOut;
    return h;
}
inline ulpHostVar inText(char* arr, int32_t n) {
    return text(arr, n, ulpHv_IN);
}
inline ulpHostVar outText(char* arr, int32_t n) {
    return text(arr, n, ulpHv_OUT);
}
inline ulpHostVar inTextPtr(char* p) {
    ulpHostVar h = text(p, ulpHv_DYN_TEXT_LEN, ulpHv_IN);
    h.mIsDynAlloc = 1;
    return h;
}

// A VARCHAR host variable: a length followed by its characters.
struct VarChar {
    int32_t len = 0;
    char arr[129] = {};
    void set(const char* s) {
        std::snprintf(arr, sizeof arr, "%s", s);
        len = static_cast<int32_t>(std::strlen(arr));
    }
};
inline ulpHostVar varchar(VarChar* v, int16_t inOut) {
    ulpHostVar h;
    std::memset(&h, 0, sizeof h);
    h.mHostVar = v->arr;
    h.mHostInd = &v->len;
    h.mLen = sizeof v->arr;
    h.mMaxlen = sizeof v->arr;
    h.mType = ulpHv_VARCHAR;
    h.mInOut = inOut;
    return h;
}

struct Result {
    int32_t sqlcode;
    std::string state;
    std::string msg;
};

// One statement, the record zero-filled and filled as the database layer
// fills it.
inline Result run(const char* conn, int32_t kind, const char* stmt = nullptr,
                  const char* stmtName = nullptr, const char* cur = nullptr,
                  std::vector<ulpHostVar> hv = {}, int32_t sqlinfo = 0) {
    ulpSqlstmt s;
    std::memset(&s, 0, sizeof s);
    s.stmttype = kind;
    s.stmt = const_cast<char*>(stmt);
    s.stmtname = const_cast<char*>(stmtName);
    s.curname = const_cast<char*>(cur);
    s.hostvalue = hv.empty() ? nullptr : hv.data();
    s.numofhostvar = static_cast<int32_t>(hv.size());
    s.sqlinfo = sqlinfo;
    s.cursorsensitivity = (kind == ulpStmt_CONNECT || kind == ulpStmt_DISCONNECT) ? 0 : 1;
    s.esqlopts = esqlOpts();
    s.sqlcaerr = ulpGetSqlca();
    s.sqlcodeerr = ulpGetSqlcode();
    s.sqlstateerr = ulpGetSqlstate();
    ulpDoEmsql(const_cast<char*>(conn), &s, nullptr);
    return {ulpGetSqlca()->sqlcode, ulpGetSqlstate(), ulpGetSqlca()->sqlerrm.sqlerrmc};
}

// CONNECT as the database layer sends it: three bare value pointers.
inline Result connect(const char* conn, const char* host, unsigned port, const char* user,
                      const char* pass) {
    char u[64], p[64], attrs[128];
    std::snprintf(u, sizeof u, "%s", user);
    std::snprintf(p, sizeof p, "%s", pass);
    std::snprintf(attrs, sizeof attrs,
                  "DSN=%s;CONNTYPE=%u;PORT_NO=%u;TIMEOUT=1;CONNECTION_TIMEOUT=2", host, 1u, port);
    std::vector<ulpHostVar> hv(3);
    std::memset(hv.data(), 0, sizeof(ulpHostVar) * 3);
    hv[0].mHostVar = u;
    hv[1].mHostVar = p;
    hv[2].mHostVar = attrs;
    return run(conn, ulpStmt_CONNECT, nullptr, nullptr, nullptr, hv);
}

inline Result exec(const char* conn, const char* sql) {
    return run(conn, ulpStmt_EXEC_IMMEDIATE, sql);
}

// The count as the database layer asks it: PREPARE, DECLARE, OPEN, FETCH,
// CLOSE; -1 when the FETCH failed.
inline int32_t count(const char* conn, const char* sql) {
    int32_t n = -1;
    run(conn, ulpStmt_PREPARE, sql, "STMT_COUNT");
    run(conn, ulpStmt_DECLARE_CURSOR, nullptr, "STMT_COUNT", "CUR_COUNT");
    run(conn, ulpStmt_OPEN, nullptr, nullptr, "CUR_COUNT");
    Result r = run(conn, ulpStmt_FETCH, nullptr, nullptr, "CUR_COUNT", {outI32(&n)});
    run(conn, ulpStmt_CLOSE, nullptr, nullptr, "CUR_COUNT");
    return r.sqlcode == 0 ? n : -1;
}

// A fresh instance directory (removed again by the destructor) with the
// accounts VORM/VORMPW and SYS/MANAGER and two hosts, each reached by a main
// and a replication host text.
struct EsqlDir {
    std::string path;
    EsqlDir() {
        char tmpl[] = "/tmp/esqltestXXXXXX";
        path = mkdtemp(tmpl);
        setenv("VORM_ESQL_DIR", path.c_str(), 1);
        esqlCtlAddAccount("*", "VORM", "VORMPW");
        esqlCtlAddAccount("*", "SYS", "MANAGER");
        esqlCtlAddMapping("db1", 20300, "inst1");
        esqlCtlAddMapping("db1-rep", 20300, "inst1");
        esqlCtlAddMapping("db2", 20300, "inst2");
        esqlCtlAddMapping("db2-rep", 0, "inst2");
    }
    ~EsqlDir() {
        esqlCtlReset();
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
};

} // namespace esqltest

#endif
