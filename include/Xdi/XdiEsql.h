// The database client's embedded-SQL runtime, as the database layer calls it.
//
// Every statement is one call ulpDoEmsql(connection name, statement record,
// null). The call's own return value carries nothing the layer relies on:
// the outcome is read afterwards from the status areas that ulpGetSqlca,
// ulpGetSqlcode and ulpGetSqlstate answer (sqlcode 0 success, 100 no data,
// anything else an error; an SQLSTATE of class "08" means the connection is
// gone). The records are zero-filled before each statement and only the
// fields a statement kind needs are set.
//
// The runtime is the database client's library, linked in as the vendor's
// would be; the build option VORM_ESQL_RUNTIME names the target that plays it.
#ifndef VORM_XDIESQL_H
#define VORM_XDIESQL_H

#include <cstdint>

// Statement kinds (ulpSqlstmt::stmttype).
enum ulpStmtType : int32_t {
    ulpStmt_CONNECT = 1,         // three host variables: user, password, attribute string
    ulpStmt_DISCONNECT = 2,      // none
    ulpStmt_DIRECT = 4,          // stmt with "?" marks; outputs first, then the inputs
    ulpStmt_EXEC_IMMEDIATE = 8,  // stmt
    ulpStmt_PREPARE = 9,         // stmtname, stmt
    ulpStmt_EXECUTE = 10,        // stmtname, input host variables
    ulpStmt_DECLARE_CURSOR = 12, // stmtname, curname
    ulpStmt_OPEN = 13,           // curname (input host variables, if the query has marks)
    ulpStmt_FETCH = 14,          // curname, output host variables
    ulpStmt_CLOSE = 15,          // curname
    ulpStmt_AUTOCOMMIT = 18,     // sqlinfo: 1 on, 0 off
    ulpStmt_END_TRAN = 19        // sqlinfo: 0 COMMIT, 2 ROLLBACK
};

// sqlinfo of ulpStmt_END_TRAN.
enum ulpEndTran : int32_t { ulpEndTran_COMMIT = 0, ulpEndTran_ROLLBACK = 2 };

// Host-variable types (ulpHostVar::mType).
enum ulpHostVarType : int16_t {
    ulpHv_INT = 2,     // 32-bit integer
    ulpHv_LONG = 3,    // 64-bit integer
    ulpHv_SHORT = 5,   // 16-bit integer
    ulpHv_CHAR = 6,    // NUL-terminated text; mLen/mMaxlen its capacity
    ulpHv_VARCHAR = 7, // characters at mHostVar, the 32-bit length at mHostInd
    ulpHv_FLOAT = 13   // 32-bit float (mSizeof 8: a double)
};

// Direction (ulpHostVar::mInOut).
enum ulpHostVarDir : int16_t { ulpHv_IN = 0, ulpHv_OUT = 1 };

// mIsDynAlloc 1 with mLen 65001: an input text handed by pointer, read up to
// its NUL.
const int32_t ulpHv_DYN_TEXT_LEN = 65001;

// One host-variable descriptor. A numeric variable's indicator (mHostInd,
// a 32-bit value) gets -1 for a NULL column; for a VARCHAR the indicator is
// its length field.
struct ulpHostVar {
    void* mHostVar;  // the value (for texts: the characters)
    void* mHostInd;  // the indicator, or null
    void* mVcInd;    // unused here, null
    void* mFileopt;  // file option of large objects, null
    int32_t mSizeof; // 2, 4 or 8 for numbers, 0 for texts
    int32_t mLen;    // text capacity in bytes
    int32_t mMaxlen; // text capacity in bytes
    int16_t mType;   // ulpHostVarType
    int16_t mInOut;  // ulpHostVarDir
    int16_t mIsDynAlloc;
    int16_t mUnsign; // 1: an unsigned number
};

// The SQL communication area.
struct ulpSqlca {
    char sqlcaid[8];
    int32_t sqlcabc;
    int32_t sqlcode;
    struct {
        int16_t sqlerrml;
        char sqlerrmc[2048];
    } sqlerrm;
    char sqlerrp[8];
    int32_t sqlerrd[6]; // [2]: rows processed by the last statement
    char sqlwarn[8];
    char sqlext[8];
};

// One statement.
struct ulpSqlstmt {
    char* stmtname;
    char* stmt;
    char* curname;
    ulpHostVar* hostvalue;
    ulpSqlca* sqlcaerr;  // the status areas as ulpGetSqlca, ulpGetSqlcode
    int32_t* sqlcodeerr; // and ulpGetSqlstate answered before the call
    char* sqlstateerr;
    int16_t* esqlopts; // the option array, ten 16-bit values
    int32_t stmttype;  // ulpStmtType
    int32_t numofhostvar;
    int32_t sqlinfo;
    int32_t cursorsensitivity;
    int32_t reserved[8]; // zero
};

extern "C" {
int ulpDoEmsql(char* aConnName, ulpSqlstmt* aSqlstmt, void* aReserved);
ulpSqlca* ulpGetSqlca();
int32_t* ulpGetSqlcode();
char* ulpGetSqlstate(); // five characters and a NUL
}

#endif
