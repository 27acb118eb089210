// SQL over the database connections: executions that callers format, row
// counts, table existence, replication of a table between the two
// replication hosts, transactions through the autocommit mode, a health
// query, the database signature and a query time-out.
//
// The outcome rule: sqlcode 0 success; 100 xdiRtn_NO_DATA for executions;
// any other error closes the connection when the SQLSTATE's class is "08"
// (xdiRtn_DISCONNECTED, -6 for a count), else xdiRtn_SQL_ERROR (-4).
//
// Formats are the callers' literal texts (printf rules, checked by the
// compiler). A formatted statement that does not fit its buffer is refused
// with a log line, never run cut short; identifiers spliced into SQL (table,
// user and replication names) must be made of [A-Za-z0-9_$] and fit their
// field. The buffers and pointers below are process globals: no call is
// re-entrant, a text stays valid until the next call.
#ifndef VORM_XDIALTIBASE_H
#define VORM_XDIALTIBASE_H

#include "XdiConn.h"
#include "XdiEsql.h"

#include <cstddef>
#include <type_traits>

#define XDI_SQL_BUF_SIZE 65536
#define XDI_EXIST_TBL_LEN 41 // table text of an existence test (40 characters)
#define XDI_REP_TBL_LEN 128  // table text of a replication change (127 characters)
#define XDI_SGNTR_LEN 513    // database signature with its NUL
#define XDI_SGNTR_COPY 512   // what reaches the caller
#define XDI_COUNT_ERROR (-4)
#define XDI_COUNT_DISCONNECTED (-6)

extern xc8 sql_stmt[XDI_SQL_BUF_SIZE]; // the count statement
extern xc8* pSql_stmt;                 // the statement text under way
extern xc8* pConnName;                 // the connection of the statement under way
extern Boolean gAutoCommitFlag;        // uTrue: autocommit; uFalse: a transaction is open
extern xi16 _esqlopts[10];             // the statement option array

// Execute on the main connection. The format is a literal (a connection
// name in a non-const xc8* selects the named form below).
XdiRtn xdiAltibaseSQLExecute(const xc8* qry, ...) __attribute__((format(printf, 1, 2)));
XdiRtn xdiAltibaseSQLExecute(xc8* connName, const xc8* qry, ...)
    __attribute__((format(printf, 2, 3)));
// A string literal as the first argument always selects the main connection:
// a compiler that lets a literal turn into xc8* would otherwise find the
// named form as good a match and run the format as a connection name.
template <class T, size_t N, class... A,
          typename std::enable_if<std::is_same<T, const xc8>::value, int>::type = 0>
inline XdiRtn xdiAltibaseSQLExecute(T (&qry)[N], A... args) {
    return xdiAltibaseSQLExecute(static_cast<const xc8*>(qry), args...);
}
// Rows of tablename (tablename_vcid for a nonzero vcid) that meet the
// formatted condition (none when empty); -6 lost or missing connection,
// -4 another error.
xi32 xdiAltibaseGetCount(const xc8* tablename, xui32 vcid, const xc8* qry, ...)
    __attribute__((format(printf, 3, 4)));
xi32 xdiAltibaseGetCount(xc8* connName, const xc8* tablename, xui32 vcid, const xc8* qry, ...)
    __attribute__((format(printf, 4, 5)));
// The text of the one row a formatted query of one text column selects
// (SELECT col FROM ... WHERE ...), cut to size - 1 characters and always
// terminated, on the main connection (connName null) or the named one:
// xdiRtn_NO_DATA without a row (out empty), else the outcome rule above.
XdiRtn xdiAltibaseGetText(xc8* connName, xc8* out, xsize_t size, const xc8* qry, ...)
    __attribute__((format(printf, 4, 5)));
XdiRtn xdiAltibaseExistTable(const xc8* tablename, xui32 vcid);
XdiRtn xdiAltibaseExistTable(xc8* connName, const xc8* tableName, xui32 vcid);
XdiRtn xdiAltibaseExistRepTable(const xc8* tableName, xui32 vcid);
// A failed count fails the change (xdiRtn_SQL_ERROR, or xdiRtn_DISCONNECTED
// for a lost link) before any ALTER is sent.
XdiRtn xdiAddReplication(const xc8* tableName, xui32 vcid);
XdiRtn xdiDelReplication(const xc8* tablename, xui32 vcid);
XdiRtn xdiAltibaseBegin();
XdiRtn xdiAltibaseCommit();
XdiRtn xdiAltibaseRollback();
XdiRtn xdiAltibaseNormal();
// Writes at most XDI_SGNTR_COPY bytes into dbSgntr, NUL-padded and always
// terminated (a longer signature is cut to 511 characters).
XdiRtn xdiAltibaseDbSgntr(xc8* dbSgntr);
XdiRtn xdiAltibaseSetQueryTimeout(xui32 timeout);

// Statement helpers for this layer and the table classes: the record is
// zero-filled by the caller and given its kind's fields; xdiEsqlDo adds the
// common ones (cursor sensitivity, option array, status areas) and hands it
// to the runtime on connName.
void xdiEsqlDo(xc8* connName, ulpSqlstmt* stmt);
ulpHostVar xdiHvOutInt(xi32* value);
ulpHostVar xdiHvInText(xc8* text, xi32 size);
ulpHostVar xdiHvInTextPtr(xc8* text);
ulpHostVar xdiHvOutText(xc8* text, xi32 size);
// A name made only of [A-Za-z0-9_$], 1 to maxLen characters; with
// qualified, dot-separated parts of such names.
Boolean xdiIsSqlIdent(const xc8* name, xsize_t maxLen, Boolean qualified);

#endif
