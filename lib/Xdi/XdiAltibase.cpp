/*
 * Runs SQL on an Altibase server through the embedded-SQL runtime and returns result codes, counts
 * and texts. Many public calls only collect their printf arguments for a shared worker, which
 * builds the statement, picks gXdiConn's main connection or a named one, and sends it through
 * xdiEsqlRun and xdiEsqlDo. The outcome comes back in the runtime's sqlca, sqlcode and sqlstate,
 * so it must be read before the next statement is sent. Text buffers, pConnName and
 * gAutoCommitFlag are shared without a lock here, so calls must not overlap. Connect first; a
 * transaction is Begin, statements, then Commit or Rollback.
 */
#include "XdiAltibase.h"

#include "XdiInternal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Holds the text of the latest count; countOn leaves it empty when the statement would not fit.
xc8 sql_stmt[XDI_SQL_BUF_SIZE];
// Points into gExecBuf or gExecNamedBuf, whichever execOn filled last; it owns nothing, and the
// text changes with the next execution.
xc8* pSql_stmt = nullptr;
// The connection the latest call chose. Workers copy it to a local before running statements, so
// that one call keeps to one connection even if this global is set again meanwhile.
xc8* pConnName = nullptr;
// uFalse only between xdiAltibaseBegin and the end of the transaction. execOn sends this mode
// ahead of each statement, on named connections too, so it must match what the main session is
// meant to be in.
Boolean gAutoCommitFlag = uTrue;
xi16 _esqlopts[10] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0};

namespace {

// Each operation keeps its own formatting buffers.
xc8 gExecBuf[XDI_SQL_BUF_SIZE];
// Main and named executions format into separate buffers, so an execNamed call leaves the text of
// the last main execution intact.
xc8 gExecNamedBuf[XDI_SQL_BUF_SIZE];
xc8 gCountCond[XDI_SQL_BUF_SIZE];
xc8 gCountWhere[XDI_SQL_BUF_SIZE];
xc8 gCountNamedCond[XDI_SQL_BUF_SIZE];
xc8 gCountNamedWhere[XDI_SQL_BUF_SIZE];
xc8 gTextSql[XDI_SQL_BUF_SIZE];
// The longest text a row's column holds here (the location tables' 128).
const xsize_t XDI_TEXT_LEN = 256;

// The two marks are bound by position: table name first, then user name. existOn's host variable
// array follows the same order, after the output count.
const xc8* const kExistSql =
    "SELECT COUNT(*)             FROM SYSTEM_.SYS_TABLES_ A, SYSTEM_.SYS_USERS_ B WHERE "
    "A.TABLE_NAME = ?  AND B.USER_NAME = ?  AND A.USER_ID = B.USER_ID";
const xc8* const kNormalSql = "SELECT COUNT(*)             FROM DUAL";
const xc8* const kSgntrSql = "SELECT DB_SIGNATURE                 FROM V$DATABASE";
// Qualified with its owner, which is why countOn lets xdiIsSqlIdent accept a dot in table names.
const xc8* const kReplItems = "SYSTEM_.SYS_REPL_ITEMS_";

// The code that decisions are based on: 0 is success and 100 is no row. curCode, read from the
// separate sqlcode variable, only goes into log lines.
xi32 areaCode() {
    return ulpGetSqlca()->sqlcode;
}
xi32 curCode() {
    return *ulpGetSqlcode();
}
const xc8* errText() {
    return ulpGetSqlca()->sqlerrm.sqlerrmc;
}
// SQLSTATE class 08 is the standard's connection exception, so only the first two characters
// count: 08S01 means a lost link, 42000 does not. A null state counts as not lost.
bool isLostState(const xc8* state) {
    return state != nullptr && state[0] == '0' && state[1] == '8';
}

// printf into buf; false (with a line) when the text would not fit whole.
bool formatInto(const xc8* who, xc8* buf, xsize_t size, const xc8* fmt, va_list ap) {
    // vsnprintf returns the length the whole text would need, without the terminator. With a size
    // of 10, nine characters fit, while ten give n = 10 and are refused. The buffer is then
    // emptied so that a cut statement can never be run.
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0 || static_cast<xsize_t>(n) >= size) {
        buf[0] = '\0';
        XDILOG(LOG_CRIT, who, "SQL TOO LONG ERROR: len(%d) max(%zu): statement refused", n,
               size - 1);
        return false;
    }
    return true;
}

// A statement that failed, said; a connection whose link it found lost is
// closed.
XdiRtn stmtFailed(const xc8* who, const xc8* sql, xc8* name, bool main) {
    // The line is written before the close, because closing may run statements of its own and
    // replace the codes and the message being reported.
    XDILOG(LOG_CRIT, who, "EXEC SQL ERROR: SQL(%s) conn(%s) result(%d:%s)", sql, name, curCode(),
           errText());
    // The caller learns from xdiRtn_DISCONNECTED that it has to reconnect; other failures leave
    // the connection open and give xdiRtn_SQL_ERROR.
    if (isLostState(ulpGetSqlstate())) {
        if (main)
            gXdiConn.mCloseDbConn();
        else
            gXdiConn.mCloseConn(name);
        return xdiRtn_DISCONNECTED;
    }
    return xdiRtn_SQL_ERROR;
}

// The execution on the main connection (conn null, main true) or a named one.
XdiRtn execOn(const xc8* who, bool main, xc8* conn, xc8* buf, const xc8* qry, va_list ap) {
    // The text is built before the connection is looked up, so a statement that is too long gives
    // xdiRtn_INVALID_VALUE even when there is no connection. The caller owns ap and ends it.
    if (!formatInto(who, buf, XDI_SQL_BUF_SIZE, qry, ap))
        return xdiRtn_INVALID_VALUE;
    pSql_stmt = buf;
    XDILOG(LOG_DEB1, who, "SQL(%s)", buf);
    pConnName = main ? gXdiConn.mGetDbConnName() : conn;
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR: SQL(%s)", buf);
        return xdiRtn_DISCONNECTED;
    }
    xc8* name = pConnName;
    // Brings the session to the mode in gAutoCommitFlag before the statement runs. Inside a
    // transaction this sends 0, so the statement stays part of it; outside it sends 1 and the
    // statement commits by itself.
    xdiEsqlRun(name, ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0,
               gAutoCommitFlag ? 1 : 0);
    xdiEsqlRun(name, ulpStmt_EXEC_IMMEDIATE, buf);
    // Read only now, so it is the outcome of the statement itself and not of the mode change sent
    // before it.
    xi32 code = areaCode();
    if (code == 0) {
        XDILOG(LOG_DEB1, who, "EXEC SQL SUCCESS: SQL(%s) conn(%s)", buf, name);
        return xdiRtn_SUCCESS;
    }
    // No row affected is neither success nor failure: callers that compare with xdiRtn_SUCCESS
    // alone will treat it as a failure, as repChange does.
    if (code == 100) {
        XDILOG(LOG_DEB1, who, "EXEC SQL SQL_NO_DATA: SQL(%s) conn(%s) result(%d:%s)", buf, name,
               curCode(), errText());
        return xdiRtn_NO_DATA;
    }
    return stmtFailed(who, buf, name, main);
}

// The format attribute lets the compiler check the arguments against the format, which matters
// here because the values become SQL text.
XdiRtn execNamed(xc8* conn, const xc8* qry, ...) __attribute__((format(printf, 2, 3)));
XdiRtn execNamed(xc8* conn, const xc8* qry, ...) {
    va_list ap;
    va_start(ap, qry);
    XdiRtn r = execOn("xdiAltibaseSQLExecute", false, conn, gExecNamedBuf, qry, ap);
    va_end(ap);
    return r;
}

// Counts the rows of a table through a prepared statement and a cursor. Returns the count, or
// XDI_COUNT_ERROR or XDI_COUNT_DISCONNECTED, both of which repChange tells from a count by their
// being negative. The caller supplies the cond and where buffers, each XDI_SQL_BUF_SIZE long, so
// that main and named counts do not share them.
xi32 countOn(const xc8* who, bool main, xc8* conn, const xc8* table, xui32 vcid, xc8* cond,
             xc8* where, const xc8* qry, va_list ap) {
    xi32 cnt = -1;
    // The table name becomes part of the statement text and cannot be bound as a value, so it has
    // to be a plain identifier. Null and empty names fail here too. The condition gets no such
    // check; its content is up to the caller.
    if (!xdiIsSqlIdent(table, XDI_REP_TBL_LEN - 1, uTrue)) {
        XDILOG(LOG_CRIT, who, "INVALID TABLE NAME ERROR: tablename(%.*s)", 128,
               table != nullptr ? table : "");
        return XDI_COUNT_ERROR;
    }
    if (!formatInto(who, cond, XDI_SQL_BUF_SIZE, qry, ap))
        return XDI_COUNT_ERROR;
    where[0] = '\0';
    // An empty condition adds no WHERE and counts the whole table. Otherwise the prefix takes
    // seven more characters, so a condition that fitted its own buffer can still be refused here.
    if (cond[0] != '\0' &&
        snprintf(where, XDI_SQL_BUF_SIZE, " WHERE %s", cond) >= XDI_SQL_BUF_SIZE) {
        XDILOG(LOG_CRIT, who, "SQL TOO LONG ERROR: WHERE clause: statement refused");
        return XDI_COUNT_ERROR;
    }
    // A vcid of 0 means the table has no numbered suffix. Table T with vcid 7 and condition A = 1
    // gives SELECT COUNT(*) FROM T_7 WHERE A = 1; with vcid 0 it reads from T.
    int n = vcid != 0
                ? snprintf(sql_stmt, sizeof sql_stmt, "SELECT COUNT(*) FROM %s_%u%s", table, vcid,
                           where)
                : snprintf(sql_stmt, sizeof sql_stmt, "SELECT COUNT(*) FROM %s%s", table, where);
    if (n < 0 || n >= static_cast<int>(sizeof sql_stmt)) {
        sql_stmt[0] = '\0';
        XDILOG(LOG_CRIT, who, "SQL TOO LONG ERROR: len(%d) max(%zu): statement refused", n,
               sizeof sql_stmt - 1);
        return XDI_COUNT_ERROR;
    }
    pConnName = main ? gXdiConn.mGetDbConnName() : conn;
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR: SQL(%s)", sql_stmt);
        return XDI_COUNT_DISCONNECTED;
    }
    xc8* name = pConnName;
    XDILOG(LOG_DEB1, who, "SQL(%s)", sql_stmt);
    // The main connection and the named ones use different statement and cursor names; the FETCH
    // below must use the same curName that was declared and opened here.
    const xc8* stmtName = main ? "STMT_COUNT" : "S";
    const xc8* curName = main ? "CUR_COUNT" : "C";
    // A statement that fails before the FETCH ends the count: what a FETCH
    // would answer then is an earlier count's.
    struct Step {
        xi32 kind;
        const xc8* stmt;
        const xc8* stmtName;
        const xc8* curName;
    } steps[] = {{ulpStmt_PREPARE, sql_stmt, stmtName, nullptr},
                 {ulpStmt_DECLARE_CURSOR, nullptr, stmtName, curName},
                 {ulpStmt_OPEN, nullptr, nullptr, curName}};
    // The order is fixed: the cursor is declared on the prepared statement's name, and OPEN needs
    // the declared cursor. The first step with a nonzero code ends the call.
    for (const Step& st : steps) {
        xdiEsqlRun(name, st.kind, st.stmt, st.stmtName, st.curName);
        if (areaCode() == 0)
            continue;
        XDILOG(LOG_CRIT, who, "EXEC SQL ERROR: SQL(%s) conn(%s) result(%d:%s)", sql_stmt, name,
               curCode(), errText());
        if (isLostState(ulpGetSqlstate())) {
            gXdiConn.mCloseConn(name);
            return XDI_COUNT_DISCONNECTED;
        }
        return XDI_COUNT_ERROR;
    }
    // The FETCH writes through this pointer into cnt, so cnt must stay in scope until the call
    // returns. It starts at -1, and is handed back only when the FETCH gave code 0.
    ulpHostVar hv = xdiHvOutInt(&cnt);
    xdiEsqlRun(name, ulpStmt_FETCH, nullptr, nullptr, curName, &hv, 1);
    // The FETCH decides: its codes are kept before the CLOSE overwrites them.
    xi32 code = areaCode();
    xi32 cur = curCode();
    // Five characters of SQLSTATE and the terminator.
    xc8 state[6];
    snprintf(state, sizeof state, "%s", ulpGetSqlstate());
    xc8 msg[sizeof(ulpSqlca::sqlerrm.sqlerrmc)];
    snprintf(msg, sizeof msg, "%s", errText());
    if (main)
        xdiEsqlRun(name, ulpStmt_CLOSE, nullptr, nullptr, curName);
    // COUNT(*) yields one row even for an empty table, so code 100 is no normal answer here and is
    // handled as an error like the rest.
    if (code != 0) {
        if (main)
            XDILOG(LOG_CRIT, who,
                   "EXEC SQL ERROR & CLOSE CUR_COUNT: SQL(%s) conn(%s) result(%d:%s)", sql_stmt,
                   name, cur, msg);
        else
            XDILOG(LOG_CRIT, who, "EXEC SQL ERROR: SQL(%s) conn(%s) result(%d:%s)", sql_stmt, name,
                   cur, msg);
        // Tests the saved copy, since on the main connection the runtime's own state now belongs
        // to the CLOSE.
        if (isLostState(state)) {
            gXdiConn.mCloseConn(name);
            return XDI_COUNT_DISCONNECTED;
        }
        return XDI_COUNT_ERROR;
    }
    XDILOG(LOG_DEB1, who, "EXEC SQL SUCCESS: SQL(%s) conn(%s)", sql_stmt, name);
    return cnt;
}

// Variadic front of countOn for use within this namespace; it shares its buffers with the public
// named xdiAltibaseGetCount.
xi32 countNamed(xc8* conn, const xc8* table, xui32 vcid, const xc8* qry, ...)
    __attribute__((format(printf, 4, 5)));
xi32 countNamed(xc8* conn, const xc8* table, xui32 vcid, const xc8* qry, ...) {
    va_list ap;
    va_start(ap, qry);
    xi32 r = countOn("xdiAltibaseGetCount", false, conn, table, vcid, gCountNamedCond,
                     gCountNamedWhere, qry, ap);
    va_end(ap);
    return r;
}

// Looks the table up in the system catalog under the configured user, whichever connection is
// used. The checks run in a set order: a named connection first, then the table name, then the
// user, and the main connection last. A bad name on the main connection thus gives
// xdiRtn_INVALID_VALUE even when it is down.
XdiRtn existOn(const xc8* who, bool main, xc8* conn, const xc8* table, xui32 vcid) {
    if (!main) {
        pConnName = conn;
        if (pConnName == nullptr) {
            XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR");
            return xdiRtn_DISCONNECTED;
        }
    }
    xi32 cnt = 0;
    xc8 tbl[XDI_EXIST_TBL_LEN];
    // A null table is turned into -1 so that it takes the same refusal as a name that does not
    // fit. Table T with vcid 7 is looked up as T_7. The name is bound as a value, not spliced in,
    // so only its length is checked.
    int n = table == nullptr ? -1
            : vcid != 0      ? snprintf(tbl, sizeof tbl, "%s_%u", table, vcid)
                             : snprintf(tbl, sizeof tbl, "%s", table);
    if (n < 0 || n >= static_cast<int>(sizeof tbl)) {
        XDILOG(LOG_CRIT, who, "INVALID TABLE NAME ERROR: tableName(%.*s) vcid(%u) max(%zu)", 128,
               table != nullptr ? table : "", vcid, sizeof tbl - 1);
        return xdiRtn_INVALID_VALUE;
    }
    // Without a configured user the lookup has no owner to search under, so it is refused before
    // anything is sent.
    xc8* user = gXdiConn.mConnScfg.mUserId;
    if (user[0] == '\0')
        return xdiRtn_INVALID_VALUE;
    if (main) {
        pConnName = gXdiConn.mGetDbConnName();
        if (pConnName == nullptr) {
            XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR");
            return xdiRtn_DISCONNECTED;
        }
    }
    xc8* name = pConnName;
    // Order matters: the output count comes first, then the inputs for the two marks of kExistSql.
    // The user is passed as a pointer because its array size is not used here, whereas tbl is a
    // local array of known size.
    ulpHostVar hv[3] = {xdiHvOutInt(&cnt), xdiHvInText(tbl, sizeof tbl), xdiHvInTextPtr(user)};
    xdiEsqlRun(name, ulpStmt_DIRECT, kExistSql, nullptr, nullptr, hv, 3);
    if (areaCode() != 0) {
        XDILOG(LOG_CRIT, who, "EXEC SQL ERROR: conn(%s) result(%d:%s)", name, curCode(), errText());
        if (isLostState(ulpGetSqlstate())) {
            gXdiConn.mCloseConn(name);
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    }
    XDILOG(LOG_DEB1, who,
           "EXEC SQL SUCCESS: conn(%s) SELECT COUNT(*) INTO :s_cnt(%d) FROM SYSTEM_.SYS_TABLES_ A, "
           "SYSTEM_.SYS_USERS_ B WHERE A.TABLE_NAME = '%s' AND B.USER_NAME = '%s' AND A.USER_ID = "
           "B.USER_ID",
           name, cnt, tbl, user);
    // Any count other than 0 means the table exists; callers get xdiRtn_EXIST or xdiRtn_NOT_EXIST
    // here, not xdiRtn_SUCCESS.
    return cnt != 0 ? xdiRtn_EXIST : xdiRtn_NOT_EXIST;
}

// Adds (add) or drops the table as an item of the replication on both hosts.
XdiRtn repChange(const xc8* who, bool add, const xc8* tableName, xui32 vcid) {
    XdiConn& g = gXdiConn;
    XdiConnScfg& c = g.mConnScfg;
    // Unless exactly XDI_REP_HOST_NUM hosts are configured there is no pair to replicate between,
    // and the call reports success without checking the name or connecting.
    if (g.mRepCnt != XDI_REP_HOST_NUM)
        return xdiRtn_SUCCESS;

    xc8 tbl[XDI_REP_TBL_LEN];
    int n = tableName == nullptr ? -1
            : vcid != 0          ? snprintf(tbl, sizeof tbl, "%s_%u", tableName, vcid)
                                 : snprintf(tbl, sizeof tbl, "%s", tableName);
    // These names are spliced into the statements: only plain identifiers.
    if (n < 0 || n >= static_cast<int>(sizeof tbl) || !xdiIsSqlIdent(tbl, sizeof tbl - 1, uFalse)) {
        XDILOG(LOG_CRIT, who, "INVALID TABLE NAME ERROR: tableName(%.*s) vcid(%u)", 128,
               tableName != nullptr ? tableName : "", vcid);
        return xdiRtn_INVALID_VALUE;
    }
    // The user is written in front of the table as user.table, so neither part may hold a dot of
    // its own; hence the unqualified check for all three names.
    if (!xdiIsSqlIdent(c.mRepName, XDI_CONF_LEN - 1, uFalse) ||
        !xdiIsSqlIdent(c.mUserId, XDI_CONF_LEN - 1, uFalse)) {
        XDILOG(LOG_CRIT, who, "INVALID NAME ERROR: repName(%s) userId(%s)", c.mRepName, c.mUserId);
        return xdiRtn_INVALID_VALUE;
    }

    xi32 connCnt = g.mEstablishRepConn(1);
    // Adding needs a connection to each configured host, so that an item is not created on one
    // side alone. Dropping goes on with at least one connection.
    if (add && (connCnt == 0 || connCnt != g.mRepCnt)) {
        XDILOG(LOG_CRIT, who,
               "mEstablishRepConn ERROR: connection not exist connCnt(%d) mRepCnt(%d) ", connCnt,
               g.mRepCnt);
        return xdiRtn_DISCONNECTED;
    }
    if (!add && connCnt == 0) {
        XDILOG(LOG_CRIT, who, "mEstablishRepConn ERROR: connection not exist: connCnt(%d)", 0);
        return xdiRtn_SQL_ERROR;
    }

    xi32 sum = 0;
    XdiRtn countFail = xdiRtn_SUCCESS;
    for (xi32 i = 0; i < XDI_REP_HOST_NUM; ++i) {
        xc8* name = g.mGetRepConnName(i);
        if (name == nullptr) {
            XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR");
            continue;
        }
        // The user and table appear as both local and remote, because the two hosts replicate the
        // same table under the same owner.
        xi32 r = countNamed(name, kReplItems, 0,
                            "REPLICATION_NAME = '%s' AND LOCAL_USER_NAME = '%s' AND "
                            "LOCAL_TABLE_NAME = '%s' AND REMOTE_USER_NAME = '%s' AND "
                            "REMOTE_TABLE_NAME = '%s'",
                            c.mRepName, c.mUserId, tbl, c.mUserId, tbl);
        // A lost link outranks other errors in either order: an SQL error on the first host
        // followed by a disconnect on the second ends as xdiRtn_DISCONNECTED, and a later SQL
        // error does not replace it.
        if (r < 0) {
            // A failed count says nothing about the items: change nothing.
            if (r == XDI_COUNT_DISCONNECTED || countFail == xdiRtn_SUCCESS)
                countFail = r == XDI_COUNT_DISCONNECTED ? xdiRtn_DISCONNECTED : xdiRtn_SQL_ERROR;
        } else {
            sum += r;
        }
        XDILOG(LOG_DEB1, who,
               "COUNT SYSTEM_.SYS_REPL_ITEMS_: connName(%s) repCnt(%d) repName(%s) userId(%s) "
               "tblName(%s)",
               name, sum, c.mRepName, c.mUserId, tbl);
    }
    if (countFail != xdiRtn_SUCCESS) {
        g.mCloseRepConn();
        XDILOG(LOG_CRIT, who, "ALTER REPLICATION REFUSED: COUNT SYSTEM_.SYS_REPL_ITEMS_ FAILED(%d)",
               countFail);
        return countFail;
    }
    // Skips the STOP and START when the hosts are already as wanted. With one item on each of two
    // hosts sum is 2: an add is done, while a drop goes on. With sum 0 it is the other way round.
    if ((add && sum == g.mRepCnt) || (!add && sum <= 0)) {
        g.mCloseRepConn();
        XDILOG(LOG_CRIT, who, "ALTER REPLICATION SUCCEED: failCnt(%d)", 0);
        return xdiRtn_SUCCESS;
    }

    xi32 failCnt = 0;
    // Each pass covers both hosts before the next begins: replication is stopped on both, then the
    // item is changed on both, then it is started on both. Swapping the loops would restart one
    // host before the other had been changed.
    for (int pass = 0; pass < 3; ++pass) {
        for (xi32 i = 0; i < XDI_REP_HOST_NUM; ++i) {
            xc8* name = g.mGetRepConnName(i);
            if (name == nullptr) {
                // Counted in each pass, so a host without a connection throughout adds 3. A drop
                // can therefore take effect on the reachable host and still return
                // xdiRtn_SQL_ERROR.
                ++failCnt;
                XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR: failCnt(%d)", failCnt);
                continue;
            }
            if (pass == 0) {
                // The result is not counted in failCnt: a STOP that fails is logged by execOn, and
                // whether the change worked is judged by the next pass.
                execNamed(name, "ALTER REPLICATION %s STOP", c.mRepName);
                XDILOG(LOG_MAJ, who, "ALTER REPLICATION %s STOP: connName(%s)", c.mRepName, name);
            } else if (pass == 1) {
                XdiRtn r =
                    add ? execNamed(name, "ALTER REPLICATION %s ADD TABLE FROM %s.%s TO %s.%s",
                                    c.mRepName, c.mUserId, tbl, c.mUserId, tbl)
                        : execNamed(name, "ALTER REPLICATION %s DROP TABLE FROM %s.%s TO %s.%s",
                                    c.mRepName, c.mUserId, tbl, c.mUserId, tbl);
                if (r != xdiRtn_SUCCESS)
                    ++failCnt;
                XDILOG(LOG_MAJ, who, "ALTER REPLICATION %s %s: connName(%s) failCnt(%d)",
                       c.mRepName, add ? "ADD" : "DROP", name, failCnt);
            } else {
                // Runs even when the ADD or DROP failed, so that a failed change does not leave
                // the replication stopped.
                if (execNamed(name, "ALTER REPLICATION %s START", c.mRepName) != xdiRtn_SUCCESS)
                    ++failCnt;
                XDILOG(LOG_MAJ, who, "ALTER REPLICATION %s START: connName(%s) failCnt(%d)",
                       c.mRepName, name, failCnt);
            }
        }
    }
    g.mCloseRepConn();
    if (failCnt != 0) {
        XDILOG(LOG_CRIT, who, "ALTER REPLICATION FAILED: failCnt(%d)", failCnt);
        return xdiRtn_SQL_ERROR;
    }
    XDILOG(LOG_CRIT, who, "ALTER REPLICATION SUCCEED: failCnt(%d)", 0);
    return xdiRtn_SUCCESS;
}

// Ends the transaction opened by xdiAltibaseBegin on the main connection. Apart from the refusal
// when none is open, each way out leaves gAutoCommitFlag at uTrue, so that a new Begin is accepted
// after a failure as well.
XdiRtn endTran(const xc8* who, bool commit) {
    const xc8* what = commit ? "COMMIT" : "ROLLBACK";
    if (gAutoCommitFlag) {
        if (commit)
            XDILOG(LOG_MAJ, who, "TRANSACTION COMMIT ERROR: EXPECTED BEGIN AUTOCOMMIT(%d)",
                   gAutoCommitFlag);
        else
            XDILOG(LOG_WARN, who, "TRANSACTION ROLLBACK ERROR: EXPECTED BEGIN AUTOCOMMIT(%d)",
                   gAutoCommitFlag);
        return xdiRtn_INVALID_VALUE;
    }
    pConnName = gXdiConn.mGetDbConnName();
    if (pConnName == nullptr) {
        // With the connection gone there is no transaction left to end; without this reset the
        // next Begin would be refused as nested.
        gAutoCommitFlag = uTrue;
        XDILOG(LOG_MAJ, who, "CONNECTION NOT EXIST ERROR: AUTOCOMMIT(%d)", gAutoCommitFlag);
        return xdiRtn_DISCONNECTED;
    }
    xc8* name = pConnName;
    // The sqlinfo slot carries the choice between commit and rollback here, as it carries the on
    // or off value for ulpStmt_AUTOCOMMIT.
    xdiEsqlRun(name, ulpStmt_END_TRAN, nullptr, nullptr, nullptr, nullptr, 0,
               commit ? ulpEndTran_COMMIT : ulpEndTran_ROLLBACK);
    if (areaCode() != 0) {
        gAutoCommitFlag = uTrue;
        if (commit)
            XDILOG(LOG_CRIT, who, "EXEC SQL COMMIT ERROR: conn(%s) ressult(%d:%s) AUTOCOMMIT(%d)",
                   name, curCode(), errText(), gAutoCommitFlag);
        else
            XDILOG(LOG_CRIT, who, "EXEC SQL ROLLBACK ERROR: conn(%s) result(%d:%s) AUTOCOMMIT(%d)",
                   name, curCode(), errText(), gAutoCommitFlag);
        if (isLostState(ulpGetSqlstate())) {
            gXdiConn.mCloseDbConn();
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    }
    // Sent only after END_TRAN succeeded, so that the commit or rollback asked for settles the
    // pending work, not the change of mode.
    xdiEsqlRun(name, ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, 1);
    gAutoCommitFlag = uTrue;
    XDILOG(LOG_DEB1, who, "EXEC SQL %s SUCCESS: conn(%s) AUTOCOMMIT(%d)", what, name,
           gAutoCommitFlag);
    return xdiRtn_SUCCESS;
}

} // namespace

// ------------------------------------------------------------ statement helpers

void xdiEsqlRun(xc8* conn, xi32 kind, const xc8* stmt, const xc8* stmtName, const xc8* curName,
                ulpHostVar* hv, xi32 hvCnt, xi32 sqlinfo) {
    ulpSqlstmt s;
    // Fields that a statement kind does not use have to be zero or null, since the runtime gets
    // the whole structure; callers simply leave those arguments out.
    memset(&s, 0, sizeof s);
    s.stmttype = kind;
    s.stmt = const_cast<xc8*>(stmt);
    s.stmtname = const_cast<xc8*>(stmtName);
    s.curname = const_cast<xc8*>(curName);
    s.hostvalue = hv;
    s.numofhostvar = hvCnt;
    s.sqlinfo = sqlinfo;
    xdiEsqlDo(conn, &s);
}

// Last step before the runtime. It points the statement's result fields at the areas that
// areaCode, curCode, errText and ulpGetSqlstate read, so a statement sent without it would leave
// those showing an earlier outcome.
void xdiEsqlDo(xc8* connName, ulpSqlstmt* s) {
    s->cursorsensitivity =
        (s->stmttype == ulpStmt_CONNECT || s->stmttype == ulpStmt_DISCONNECT) ? 0 : 1;
    s->esqlopts = _esqlopts;
    s->sqlcaerr = ulpGetSqlca();
    s->sqlcodeerr = ulpGetSqlcode();
    s->sqlstateerr = ulpGetSqlstate();
    ulpDoEmsql(connName, s, nullptr);
}

// The host variable keeps only the pointer: value must outlive the statement. mSizeof is the four
// bytes of an xi32.
ulpHostVar xdiHvOutInt(xi32* value) {
    ulpHostVar h;
    memset(&h, 0, sizeof h);
    h.mHostVar = value;
    h.mSizeof = 4;
    h.mType = ulpHv_INT;
    h.mInOut = ulpHv_OUT;
    return h;
}

// size is the size of the whole array with its terminator, not the length of the text in it;
// callers pass sizeof.
ulpHostVar xdiHvInText(xc8* text, xi32 size) {
    ulpHostVar h;
    memset(&h, 0, sizeof h);
    h.mHostVar = text;
    h.mLen = size;
    h.mMaxlen = size;
    h.mType = ulpHv_CHAR;
    h.mInOut = ulpHv_IN;
    return h;
}

// For text known only by pointer: the length is the ulpHv_DYN_TEXT_LEN marker instead of an array
// size, and mIsDynAlloc tells the runtime so. The text must be null-terminated.
ulpHostVar xdiHvInTextPtr(xc8* text) {
    ulpHostVar h = xdiHvInText(text, ulpHv_DYN_TEXT_LEN);
    h.mIsDynAlloc = 1;
    return h;
}

// Same layout as the input form with the direction reversed; the runtime writes into text, so the
// buffer must really be size bytes long.
ulpHostVar xdiHvOutText(xc8* text, xi32 size) {
    ulpHostVar h = xdiHvInText(text, size);
    h.mInOut = ulpHv_OUT;
    return h;
}

// Accepts letters, digits, underscore and dollar sign, up to maxLen characters. This is what keeps
// quotes, spaces and semicolons out of names spliced into SQL. With qualified set, dots may
// separate parts but no part may be empty: A.B passes, while .A, A..B and A. are refused.
Boolean xdiIsSqlIdent(const xc8* name, xsize_t maxLen, Boolean qualified) {
    if (name == nullptr || name[0] == '\0')
        return uFalse;
    xsize_t n = 0;
    bool partEmpty = true;
    for (const xc8* p = name; *p != '\0'; ++p, ++n) {
        // Tested before the character is looked at, so a name of exactly maxLen characters passes
        // and one more is refused; a very long string is not read to its end.
        if (n >= maxLen)
            return uFalse;
        xc8 ch = *p;
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '$';
        if (ok) {
            partEmpty = false;
            continue;
        }
        if (ch == '.' && qualified && !partEmpty) {
            partEmpty = true;
            continue;
        }
        return uFalse;
    }
    // Catches a trailing dot: after A. the last part is still empty.
    return partEmpty ? uFalse : uTrue;
}

// Only sends the statement. It does not touch the records in gXdiConn, unlike the close methods of
// that object.
void xdiSendDisconnect(const xc8* connName) {
    xdiEsqlRun(const_cast<xc8*>(connName), ulpStmt_DISCONNECT);
}

// ------------------------------------------------------------ connections

XdiRtn xdiAltibaseConnect(const xc8* connName, const xc8* hostname, xui16 port, const xc8* userid,
                          const xc8* passwd, Boolean iteration) {
    const xc8* who = "xdiAltibaseConnect";
    (void)iteration;
    XDILOG(LOG_DEB1, who, "called by (%s, %s, %u, %s, %s)", connName != nullptr ? connName : "",
           hostname != nullptr ? hostname : "", port, userid != nullptr ? userid : "",
           XDI_PASSWD_MASK);
    // The runtime takes a non-const name, hence the cast.
    pConnName = const_cast<xc8*>(connName);
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "INVAIL CONNECTION NAME ERROR");
        return xdiRtn_INVALID_VALUE;
    }
    xc8* name = pConnName;
    xc8 user[XDI_CONF_LEN], pass[XDI_CONF_LEN], attrs[128];
    snprintf(user, sizeof user, "%s", userid != nullptr ? userid : "");
    snprintf(pass, sizeof pass, "%s", passwd != nullptr ? passwd : "");
    const xc8* host = hostname != nullptr ? hostname : "";
    // The host text must not add keys of its own to the attribute string.
    int n = strpbrk(host, ";=") != nullptr
                ? -1
                : snprintf(attrs, sizeof attrs,
                           "DSN=%s;CONNTYPE=%u;PORT_NO=%u;TIMEOUT=1;CONNECTION_TIMEOUT=2", host, 1u,
                           static_cast<unsigned>(port));
    if (n < 0 || n >= static_cast<int>(sizeof attrs)) {
        XDILOG(LOG_CRIT, who, "INVALID HOST ERROR: conn(%s) host(%.*s)", name, 64, host);
        return xdiRtn_INVALID_VALUE;
    }
    XDILOG(LOG_DEB1, who, "CONNECT STR:%s", attrs);
    ulpHostVar hv[3];
    memset(hv, 0, sizeof hv);
    // CONNECT takes its three values by position: user, password, attribute string.
    hv[0].mHostVar = user;
    hv[1].mHostVar = pass;
    hv[2].mHostVar = attrs;
    xdiEsqlRun(name, ulpStmt_CONNECT, nullptr, nullptr, nullptr, hv, 3);
    memset(pass, 0, sizeof pass);
    if (areaCode() != 0) {
        XDILOG(LOG_CRIT, who, "DB CONNECT ERROR(%d): conn(%s) result(%d:%s)", areaCode(), name,
               curCode(), errText());
        return xdiRtn_SQL_ERROR;
    }
    XDILOG(LOG_MAJ, who, "DB CONNECT SUCCESS: conn(%s)", name);
    // The session and gAutoCommitFlag are set to the same mode. The flag is shared by all
    // connections, so connecting under any name resets it; do so before a transaction is begun,
    // not within one.
    xdiEsqlRun(name, ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, 1);
    gAutoCommitFlag = uTrue;
    return xdiRtn_SUCCESS;
}

// Opens the main connection from the configuration. mSetup has to succeed first, since
// mEstablishDbConn works on what gXdiConn holds; a result of 0 means no connection was made.
XdiRtn xdiAltibaseConnect(Boolean iteration) {
    const xc8* who = "xdiAltibaseConnect";
    if (!gXdiConn.mSetup()) {
        XDILOG(LOG_CRIT, who, "mSetup ERROR");
        return xdiRtn_SQL_ERROR;
    }
    XDILOG(LOG_DEB1, who, "iteration(%d)", iteration);
    if (gXdiConn.mEstablishDbConn(iteration) == 0) {
        XDILOG(LOG_CRIT, who, "mEstablishDbConn ERROR: connection not exist connCnt(%d)", 0);
        return xdiRtn_SQL_ERROR;
    }
    return xdiRtn_SUCCESS;
}

// Reopens the main connection without running mSetup again, so it needs a gXdiConn that is already
// valid.
XdiRtn xdiAltibaseReconnect(Boolean iteration) {
    const xc8* who = "xdiAltibaseReconnect";
    if (!gXdiConn.mIsValid) {
        XDILOG(LOG_CRIT, who, "DB RECONNECT ERROR: gXdiConn is invalid");
        return xdiRtn_INVALID_VALUE;
    }
    // The recorded status decides and no statement is sent to test the link. To find out whether
    // the server still answers, xdiAltibaseNormal must be called.
    if (gXdiConn.mDbConn.mConnStatus != 0) {
        XDILOG(LOG_DEB1, who, "DB RECONNECT SUCCESS: gXdiConn is already exist connName(%s)",
               gXdiConn.mDbConn.mConnName);
        return xdiRtn_SUCCESS;
    }
    XDILOG(LOG_DEB1, who, "iteration(%d). DbHostIdx(%d)", iteration, gXdiConn.mConnScfg.mDbHostIdx);
    if (gXdiConn.mEstablishDbConn(iteration) == 0) {
        XDILOG(LOG_CRIT, who, "mEstablishDbConn ERROR: connection not exist connCnt(%d)", 0);
        return xdiRtn_SQL_ERROR;
    }
    XDILOG(LOG_MAJ, who, "DB RECONNECT SUCCESS");
    return xdiRtn_SUCCESS;
}

void xdiAltibaseDisconnect() {
    gXdiConn.mCloseConn();
}

// Disconnects one connection by name, bypassing gXdiConn; a null name is only logged.
void xdiAltibaseDisconnect(const xc8* connName) {
    pConnName = const_cast<xc8*>(connName);
    if (pConnName == nullptr) {
        XDILOG(LOG_INFO, "xdiAltibaseDisconnect", "CONNECTION NOT EXIST: just return");
        return;
    }
    xdiSendDisconnect(pConnName);
}

void xdiAltibaseImmediDisconnect() {
    gXdiConn.mCloseImmediConn();
}

// ------------------------------------------------------------ operations

XdiRtn xdiAltibaseSQLExecute(const xc8* qry, ...) {
    va_list ap;
    va_start(ap, qry);
    XdiRtn r = execOn(__func__, true, nullptr, gExecBuf, qry, ap);
    va_end(ap);
    return r;
}

// Chosen over the form above when the first argument is a non-const name. A null name gives
// xdiRtn_DISCONNECTED and does not fall back to the main connection.
XdiRtn xdiAltibaseSQLExecute(xc8* connName, const xc8* qry, ...) {
    va_list ap;
    va_start(ap, qry);
    XdiRtn r = execOn(__func__, false, connName, gExecNamedBuf, qry, ap);
    va_end(ap);
    return r;
}

// qry is the condition without the word WHERE; an empty one counts the whole table. A negative
// result is an error code, so test for it before using the count.
xi32 xdiAltibaseGetCount(const xc8* tablename, xui32 vcid, const xc8* qry, ...) {
    va_list ap;
    va_start(ap, qry);
    xi32 r = countOn(__func__, true, nullptr, tablename, vcid, gCountCond, gCountWhere, qry, ap);
    va_end(ap);
    return r;
}

xi32 xdiAltibaseGetCount(xc8* connName, const xc8* tablename, xui32 vcid, const xc8* qry, ...) {
    va_list ap;
    va_start(ap, qry);
    xi32 r = countOn(__func__, false, connName, tablename, vcid, gCountNamedCond, gCountNamedWhere,
                     qry, ap);
    va_end(ap);
    return r;
}

// Reads one text column of a single row. A null connName means the main connection here, unlike in
// the named forms of the other calls. out is emptied first, so it holds an empty string on every
// failure and when no row is found.
XdiRtn xdiAltibaseGetText(xc8* connName, xc8* out, xsize_t size, const xc8* qry, ...) {
    const xc8* who = __func__;
    if (out == nullptr || size == 0)
        return xdiRtn_INVALID_VALUE;
    out[0] = '\0';
    va_list ap;
    va_start(ap, qry);
    const bool fits = formatInto(who, gTextSql, XDI_SQL_BUF_SIZE, qry, ap);
    va_end(ap);
    if (!fits)
        return xdiRtn_INVALID_VALUE;
    const bool main = connName == nullptr;
    pConnName = main ? gXdiConn.mGetDbConnName() : connName;
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR: SQL(%s)", gTextSql);
        return xdiRtn_DISCONNECTED;
    }
    xc8* name = pConnName;
    XDILOG(LOG_DEB1, who, "SQL(%s)", gTextSql);
    // One byte more than the caller's: a longer text is cut, not refused.
    xc8 text[XDI_TEXT_LEN + 1];
    memset(text, 0, sizeof text);
    ulpHostVar hv = xdiHvOutText(text, sizeof text);
    xdiEsqlRun(name, ulpStmt_DIRECT, gTextSql, nullptr, nullptr, &hv, 1);
    const xi32 code = areaCode();
    if (code == 100) {
        XDILOG(LOG_DEB1, who, "EXEC SQL SQL_NO_DATA: SQL(%s) conn(%s)", gTextSql, name);
        return xdiRtn_NO_DATA;
    }
    // Code 1 is success with information, the answer when a value had to be cut to fit text, so it
    // is accepted beside 0.
    if (code != 0 && code != 1) {
        return stmtFailed(who, gTextSql, name, main);
    }
    text[sizeof text - 1] = '\0';
    // Cuts once more to the caller's size: with size 10, a text of 12 characters gives the first 9
    // and the terminator, still with xdiRtn_SUCCESS.
    snprintf(out, size, "%s", text);
    XDILOG(LOG_DEB1, who, "EXEC SQL SUCCESS: SQL(%s) conn(%s)", gTextSql, name);
    return xdiRtn_SUCCESS;
}

XdiRtn xdiAltibaseExistTable(const xc8* tablename, xui32 vcid) {
    return existOn(__func__, true, nullptr, tablename, vcid);
}

XdiRtn xdiAltibaseExistTable(xc8* connName, const xc8* tableName, xui32 vcid) {
    return existOn(__func__, false, connName, tableName, vcid);
}

// Same lookup as xdiAltibaseExistTable on the main connection, with a line of its own for the
// result. It does not look at the replication items.
XdiRtn xdiAltibaseExistRepTable(const xc8* tableName, xui32 vcid) {
    XdiRtn r = existOn("xdiAltibaseExistTable", true, nullptr, tableName, vcid);
    if (r == xdiRtn_EXIST)
        XDILOG(LOG_DEB0, __func__, "tableName(%s) vcid(%u) exist", tableName, vcid);
    else
        XDILOG(LOG_DEB0, __func__, "xdiAltibaseExistTable result(%d): tableName(%s) vcid(%u)", r,
               tableName != nullptr ? tableName : "", vcid);
    return r;
}

XdiRtn xdiAddReplication(const xc8* tableName, xui32 vcid) {
    return repChange(__func__, true, tableName, vcid);
}

XdiRtn xdiDelReplication(const xc8* tablename, xui32 vcid) {
    return repChange(__func__, false, tablename, vcid);
}

// Opens a transaction by turning autocommit off. Transactions do not nest: a second Begin before
// Commit or Rollback is refused and leaves the open one as it was.
XdiRtn xdiAltibaseBegin() {
    const xc8* who = __func__;
    if (!gAutoCommitFlag) {
        XDILOG(LOG_MAJ, who, "TRANSACTION BEGIN ERROR: EXPECTED COMMIT OR ROLLBACK AUTOCOMMIT(%d)",
               gAutoCommitFlag);
        return xdiRtn_INVALID_VALUE;
    }
    pConnName = gXdiConn.mGetDbConnName();
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR");
        return xdiRtn_DISCONNECTED;
    }
    xdiEsqlRun(pConnName, ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, 0);
    // From here on execOn repeats mode 0 ahead of each statement, which keeps them in the
    // transaction until endTran sets the flag back.
    gAutoCommitFlag = uFalse;
    return xdiRtn_SUCCESS;
}

XdiRtn xdiAltibaseCommit() {
    return endTran(__func__, true);
}

XdiRtn xdiAltibaseRollback() {
    return endTran(__func__, false);
}

// Probes the main connection with a trivial query. Only the outcome code matters; the count is
// merely logged. A lost link is closed here, so that a reconnect can follow.
XdiRtn xdiAltibaseNormal() {
    const xc8* who = __func__;
    pConnName = gXdiConn.mGetDbConnName();
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR");
        return xdiRtn_DISCONNECTED;
    }
    xc8* name = pConnName;
    xi32 cnt = 0;
    ulpHostVar hv = xdiHvOutInt(&cnt);
    xdiEsqlRun(name, ulpStmt_DIRECT, kNormalSql, nullptr, nullptr, &hv, 1);
    if (areaCode() != 0) {
        XDILOG(LOG_CRIT, who, "EXEC SQL ERROR: conn(%s) reslt(%d:%s)", name, curCode(), errText());
        if (isLostState(ulpGetSqlstate())) {
            gXdiConn.mCloseDbConn();
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    }
    XDILOG(LOG_DEB1, who, "EXEC SQL SUCCESS: conn(%s) SELECT COUNT(*) INTO :s_cnt(%d) FROM DUAL",
           name, cnt);
    return xdiRtn_SUCCESS;
}

// Fetches the database signature. dbSgntr may be null, and the value is then only logged;
// otherwise it must have room for XDI_SGNTR_COPY bytes.
XdiRtn xdiAltibaseDbSgntr(xc8* dbSgntr) {
    const xc8* who = __func__;
    pConnName = gXdiConn.mGetDbConnName();
    if (pConnName == nullptr) {
        XDILOG(LOG_CRIT, who, "CONNECTION NOT EXIST ERROR");
        return xdiRtn_DISCONNECTED;
    }
    xc8* name = pConnName;
    xc8 sgntr[XDI_SGNTR_LEN];
    memset(sgntr, 0, sizeof sgntr);
    ulpHostVar hv = xdiHvOutText(sgntr, sizeof sgntr);
    xdiEsqlRun(name, ulpStmt_DIRECT, kSgntrSql, nullptr, nullptr, &hv, 1);
    if (areaCode() != 0) {
        XDILOG(LOG_CRIT, who, "EXEC SQL ERROR: conn(%s) reslt(%d:%s)", name, curCode(), errText());
        if (isLostState(ulpGetSqlstate())) {
            gXdiConn.mCloseDbConn();
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    }
    sgntr[XDI_SGNTR_LEN - 1] = '\0';
    // At most 512 bytes reach the caller, always with their terminator.
    if (dbSgntr != nullptr) {
        // strncpy adds no terminator when the source fills the space, so the last byte is set
        // separately.
        strncpy(dbSgntr, sgntr, XDI_SGNTR_COPY - 1);
        dbSgntr[XDI_SGNTR_COPY - 1] = '\0';
    }
    XDILOG(LOG_DEB1, who,
           "EXEC SQL SUCCESS: conn(%s) SELECT DB_SIGNATURE INTO :s_dbSgntr(%s) FROM V$DATABASE",
           name, sgntr);
    return xdiRtn_SUCCESS;
}

// Sets the limit for the current session of the main connection, so it has to be set again after a
// reconnect.
XdiRtn xdiAltibaseSetQueryTimeout(xui32 timeout) {
    const xc8* who = __func__;
    if (gXdiConn.mDbConn.mConnStatus == 0) {
        XDILOG(LOG_MAJ, who, "CONNECTION NOT EXIST ERROR: QUERY_TIMEOUT(%d)", timeout);
        return xdiRtn_DISCONNECTED;
    }
    // Goes through execNamed with the main connection's name, so the text is built in
    // gExecNamedBuf, and a lost link is closed by name through mCloseConn.
    XdiRtn r =
        execNamed(gXdiConn.mDbConn.mConnName, "ALTER SESSION SET QUERY_TIMEOUT = %u", timeout);
    if (r != xdiRtn_SUCCESS)
        XDILOG(LOG_CRIT, who, "EXEC SQL ALTER SESSION QUERY_TIMEOUT. ERROR: xdiRtn(%d) timeout(%d)",
               r, timeout);
    else
        XDILOG(LOG_DEB1, who,
               "EXEC SQL ALTER SESSION QUERY_TIMEOUT SUCCESS: xdiRtn(%d) timeout(%d)", r, timeout);
    return r;
}
