// The location tables of the database. Both classes share one engine: a
// descriptor per class names its table, statements, host variables and
// shadow layout, and the row operations work through references to the
// members of the object at hand.
#include "T_SIPMSGLD.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiApp.h"
#include "XdiConn.h"
#include "XdiString.h"
#include "XdiUtil.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

// A VARCHAR host variable: the length, then the characters.
struct SldVarchar {
    xi32 len;
    xc8 arr[SLD_LOC_TEXT_SIZE];
};

// The process-wide host variables, one per column.
xui16 SLD_SIPMSG_LDINFO_TBL_VCID;
xui32 SLD_SIPMSG_LDINFO_TBL_mRowId;
SldVarchar SLD_SIPMSG_LDINFO_TBL_mIdentity;
xui32 SLD_SIPMSG_LDINFO_TBL_mVCID;
xui32 SLD_SIPMSG_LDINFO_TBL_mInst;
xui16 SLD_UID_WCARD_TBL_VCID;
xui32 SLD_UID_WCARD_TBL_mRowId;
SldVarchar SLD_UID_WCARD_TBL_mWCard;
SldVarchar SLD_UID_WCARD_TBL_mVDN;
xui32 SLD_UID_WCARD_TBL_mVCID;
xui32 SLD_UID_WCARD_TBL_mInst;

SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW;
SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY;
SLD_UID_WCARD_TBL_SHADOW_TYPE SLD_UID_WCARD_TBL_SHADOW;
SLD_UID_WCARD_TBL_SHADOW_KEY_TYPE SLD_UID_WCARD_TBL_SHADOW_KEY;

namespace {

#define SLD_COND_SIZE 65537
xc8 expr[SLD_COND_SIZE];
xc8 where[SLD_COND_SIZE];

xc8 stmtLd[] = "STMT_SLD_SIPMSG_LDINFO_TBL";
xc8 curLd[] = "CUR_SLD_SIPMSG_LDINFO_TBL";
xc8 stmtWc[] = "STMT_SLD_UID_WCARD_TBL";
xc8 curWc[] = "CUR_SLD_UID_WCARD_TBL";

XdiColMeta colsLd[] = {
    {"VCID", XDI_CT_XUI8, 1, 0, XDI_COL_KEY_SHADOW},
    {"mRowId", XDI_CT_XUI32, 4, 4, 0},
    {"mIdentity", XDI_CT_XC8, 128, 8, XDI_COL_KEY_SHADOW | XDI_COL_KEY_PRIMARY},
    {"mVCID", XDI_CT_XUI32, 4, 136, 0},
    {"mInst", XDI_CT_XUI32, 4, 140, 0},
};
XdiColMeta colsWc[] = {
    {"VCID", XDI_CT_XUI8, 1, 0, XDI_COL_KEY_SHADOW},
    {"mRowId", XDI_CT_XUI32, 4, 4, 0},
    {"mWCard", XDI_CT_XC8, 128, 8, XDI_COL_KEY_SHADOW | XDI_COL_KEY_PRIMARY},
    {"mVDN", XDI_CT_XC8, 128, 136, 0},
    {"mVCID", XDI_CT_XUI32, 4, 264, 0},
    {"mInst", XDI_CT_XUI32, 4, 268, 0},
};

// What differs between the two classes.
struct LocTbl {
    const xc8* name;
    xc8* stmtName;
    xc8* curName;
    xui16* hvVcid;
    xui32* hvRowId;
    SldVarchar* hvKey;
    SldVarchar* hvVdn; // null for identities
    xui32* hvVcidLoc;
    xui32* hvInst;
    XdiColMeta* cols;
    xi32 colCnt;
    xi32 rowSize;
    const xc8* insertSql;
};

const LocTbl kLd = {"SLD_SIPMSG_LDINFO_TBL",
                    stmtLd,
                    curLd,
                    &SLD_SIPMSG_LDINFO_TBL_VCID,
                    &SLD_SIPMSG_LDINFO_TBL_mRowId,
                    &SLD_SIPMSG_LDINFO_TBL_mIdentity,
                    nullptr,
                    &SLD_SIPMSG_LDINFO_TBL_mVCID,
                    &SLD_SIPMSG_LDINFO_TBL_mInst,
                    colsLd,
                    5,
                    144,
                    "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES "
                    "(?,?,?,?,?)"};
const LocTbl kWc = {"SLD_UID_WCARD_TBL",
                    stmtWc,
                    curWc,
                    &SLD_UID_WCARD_TBL_VCID,
                    &SLD_UID_WCARD_TBL_mRowId,
                    &SLD_UID_WCARD_TBL_mWCard,
                    &SLD_UID_WCARD_TBL_mVDN,
                    &SLD_UID_WCARD_TBL_mVCID,
                    &SLD_UID_WCARD_TBL_mInst,
                    colsWc,
                    6,
                    272,
                    "INSERT INTO SLD_UID_WCARD_TBL (VCID,mRowId,mWCard,mVDN,mVCID,mInst) VALUES "
                    "(?,?,?,?,?,?)"};

// The members of one row object.
struct RowRef {
    xui8* vcid;
    xui32* rowId;
    xc8* key;
    xc8* vdn; // null for identities
    xui32* vcidLoc;
    xui32* inst;
};

// ------------------------------------------------------------ texts

// Copies a member text (at most 128 characters, NUL or not) into a VARCHAR.
void toVarchar(SldVarchar* v, const xc8* text) {
    xsize_t n = strnlen(text, SLD_LOC_TEXT_LEN);
    memcpy(v->arr, text, n);
    v->arr[n] = '\0';
    v->len = static_cast<xi32>(n);
}

// Copies a fetched VARCHAR into a member, its length held to the column's.
void fromVarchar(xc8* text, const SldVarchar* v) {
    xi32 n = v->len;
    if (n < 0)
        n = 0;
    if (n > SLD_LOC_TEXT_LEN)
        n = SLD_LOC_TEXT_LEN;
    memcpy(text, v->arr, static_cast<xsize_t>(n));
    text[n] = '\0';
}

// A text into a 128-byte field: zero-padded, no NUL when it has 128 characters.
void toField(xc8* field, const xc8* text) {
    xsize_t n = strnlen(text, SLD_LOC_TEXT_LEN);
    memcpy(field, text, n);
    memset(field + n, 0, SLD_LOC_TEXT_LEN - n);
}

// Appends text with its single quotes doubled; false when it does not fit.
bool putQuoted(xc8* out, xsize_t cap, xsize_t* pos, const xc8* s, xsize_t n) {
    for (xsize_t i = 0; i < n; ++i) {
        xsize_t need = s[i] == '\'' ? 2 : 1;
        if (*pos + need >= cap)
            return false;
        out[(*pos)++] = s[i];
        if (need == 2)
            out[(*pos)++] = '\'';
    }
    out[*pos] = '\0';
    return true;
}

// Formats a condition into out: printf rules for the usual conversions, and
// every %s argument with its single quotes doubled, so that a value from a
// user cannot end an SQL literal. False when the result does not fit or the
// format has a conversion this does not take (%n, '*' widths).
bool formatCond(xc8* out, xsize_t cap, const xc8* fmt, va_list ap) {
    xsize_t pos = 0;
    out[0] = '\0';
    for (const xc8* p = fmt; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '%') {
            if (*p == '%')
                ++p;
            if (pos + 1 >= cap)
                return false;
            out[pos++] = *p;
            out[pos] = '\0';
            continue;
        }
        xc8 cvt[32];
        xsize_t sl = 0;
        cvt[sl++] = *p++;
        bool left = false;
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr && sl < 8) {
            left = left || *p == '-';
            cvt[sl++] = *p++;
        }
        long width = 0;
        while (*p >= '0' && *p <= '9' && sl < 16) {
            width = width * 10 + (*p - '0');
            cvt[sl++] = *p++;
        }
        long prec = -1;
        if (*p == '.') {
            cvt[sl++] = *p++;
            prec = 0;
            while (*p >= '0' && *p <= '9' && sl < 24) {
                prec = prec * 10 + (*p - '0');
                cvt[sl++] = *p++;
            }
        }
        int lng = 0; // 1 l, 2 ll, -1 h or hh, 3 z
        while (*p != '\0' && strchr("hlzjt", *p) != nullptr && sl < 28) {
            lng = *p == 'h' ? -1 : *p == 'l' ? lng + 1 : 3;
            cvt[sl++] = *p++;
        }
        xc8 conv = *p;
        if (conv == '\0' || sl >= 30)
            return false;
        cvt[sl++] = conv;
        cvt[sl] = '\0';
        int n = -1;
        xc8* dst = out + pos;
        xsize_t room = cap - pos;
        switch (conv) {
        case 'd':
        case 'i':
            if (lng >= 3)
                n = snprintf(dst, room, cvt, va_arg(ap, long long));
            else if (lng == 2)
                n = snprintf(dst, room, cvt, va_arg(ap, long long));
            else if (lng == 1)
                n = snprintf(dst, room, cvt, va_arg(ap, long));
            else
                n = snprintf(dst, room, cvt, va_arg(ap, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (lng >= 2)
                n = snprintf(dst, room, cvt, va_arg(ap, unsigned long long));
            else if (lng == 1)
                n = snprintf(dst, room, cvt, va_arg(ap, unsigned long));
            else
                n = snprintf(dst, room, cvt, va_arg(ap, unsigned int));
            break;
        case 'c': {
            // A character is text too: a quote is doubled.
            xc8 ch = (xc8)va_arg(ap, int);
            if (!putQuoted(out, cap, &pos, &ch, 1))
                return false;
            continue;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            n = snprintf(dst, room, cvt, va_arg(ap, double));
            break;
        case 's': {
            const xc8* s = va_arg(ap, const xc8*);
            if (s == nullptr)
                s = "(null)";
            xsize_t len = prec >= 0 ? strnlen(s, static_cast<xsize_t>(prec)) : strlen(s);
            xsize_t padN = width > 0 && static_cast<xsize_t>(width) > len
                               ? static_cast<xsize_t>(width) - len
                               : 0;
            if (!left)
                for (xsize_t i = 0; i < padN; ++i)
                    if (!putQuoted(out, cap, &pos, " ", 1))
                        return false;
            if (!putQuoted(out, cap, &pos, s, len))
                return false;
            if (left)
                for (xsize_t i = 0; i < padN; ++i)
                    if (!putQuoted(out, cap, &pos, " ", 1))
                        return false;
            continue;
        }
        default:
            return false;
        }
        if (n < 0 || static_cast<xsize_t>(n) >= room)
            return false;
        pos += static_cast<xsize_t>(n);
    }
    return true;
}

// The condition into expr and the clause into where (empty for all rows).
bool buildWhere(const xc8* who, const xc8* whereCond, va_list ap) {
    expr[0] = '\0';
    where[0] = '\0';
    if (whereCond == nullptr || !formatCond(expr, sizeof expr, whereCond, ap)) {
        DLOG(LOG_MAJ, "%s> FAIL: condition refused (too long or not understood)", who);
        return false;
    }
    if (expr[0] != '\0') {
        int n = snprintf(where, sizeof where, " WHERE %s", expr);
        if (n < 0 || static_cast<xsize_t>(n) >= sizeof where) {
            DLOG(LOG_MAJ, "%s> FAIL: condition refused (too long or not understood)", who);
            return false;
        }
    }
    return true;
}

// The statement into sql_stmt, whole or not at all.
bool putStmt(const xc8* who, int n) {
    if (n < 0 || n >= XDI_SQL_BUF_SIZE) {
        sql_stmt[0] = '\0';
        DLOG(LOG_MAJ, "%s> FAIL: statement does not fit the statement buffer", who);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ row statements

enum class Op { Insert, Exec, Select, Next };

ulpHostVar hvNum(void* v, xi32 size, ulpHostVarType type, ulpHostVarDir dir) {
    ulpHostVar h;
    memset(&h, 0, sizeof h);
    h.mHostVar = v;
    h.mSizeof = size;
    h.mType = type;
    h.mInOut = dir;
    h.mUnsign = 1;
    return h;
}

ulpHostVar hvText(SldVarchar* v, ulpHostVarDir dir) {
    ulpHostVar h;
    memset(&h, 0, sizeof h);
    h.mHostVar = v->arr;
    h.mHostInd = &v->len;
    h.mLen = SLD_LOC_TEXT_SIZE;
    h.mMaxlen = SLD_LOC_TEXT_SIZE;
    h.mType = ulpHv_VARCHAR;
    h.mInOut = dir;
    return h;
}

xi32 hostVars(const LocTbl& t, ulpHostVar* hv, ulpHostVarDir dir) {
    xi32 n = 0;
    hv[n++] = hvNum(t.hvVcid, 2, ulpHv_SHORT, dir);
    hv[n++] = hvNum(t.hvRowId, 4, ulpHv_INT, dir);
    hv[n++] = hvText(t.hvKey, dir);
    if (t.hvVdn != nullptr)
        hv[n++] = hvText(t.hvVdn, dir);
    hv[n++] = hvNum(t.hvVcidLoc, 4, ulpHv_INT, dir);
    hv[n++] = hvNum(t.hvInst, 4, ulpHv_INT, dir);
    return n;
}

void hostVarZero(const LocTbl& t) {
    *t.hvVcid = 0;
    *t.hvRowId = 0;
    memset(t.hvKey, 0, sizeof *t.hvKey);
    if (t.hvVdn != nullptr)
        memset(t.hvVdn, 0, sizeof *t.hvVdn);
    *t.hvVcidLoc = 0;
    *t.hvInst = 0;
}

void doStmt(ulpStmtType kind, xc8* stmtName, xc8* text, xc8* cur, ulpHostVar* hv, xi32 hvN,
            xi32 info) {
    ulpSqlstmt s;
    memset(&s, 0, sizeof s);
    s.stmttype = kind;
    s.stmtname = stmtName;
    s.stmt = text;
    s.curname = cur;
    s.hostvalue = hv;
    s.numofhostvar = hvN;
    s.sqlinfo = info;
    xdiEsqlDo(pConnName, &s);
}

SldLocSqlResult gLastResult = {0, {'0', '0', '0', '0', '0', '\0'}};

XdiRtn runRow(const LocTbl& t, const xc8* who, Op op, const RowRef& row) {
    xc8* conn = gXdiConn.mGetDbConnName();
    if (conn == nullptr) {
        pConnName = nullptr;
        return xdiRtn_INVAILD_HANDLE;
    }
    pConnName = conn;
    DLOG(LOG_DEB3, "%s> conn(%s)", who, pConnName);

    ulpHostVar hv[6];
    xi32 autoOn = gAutoCommitFlag ? 1 : 0;
    switch (op) {
    case Op::Insert: {
        xi32 n = hostVars(t, hv, ulpHv_IN);
        doStmt(ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, autoOn);
        doStmt(ulpStmt_PREPARE, t.stmtName, sql_stmt, nullptr, nullptr, 0, 0);
        doStmt(ulpStmt_EXECUTE, t.stmtName, nullptr, nullptr, hv, n, 0);
        break;
    }
    case Op::Exec:
        doStmt(ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, autoOn);
        doStmt(ulpStmt_EXEC_IMMEDIATE, nullptr, sql_stmt, nullptr, nullptr, 0, 0);
        break;
    case Op::Select: {
        xi32 n = hostVars(t, hv, ulpHv_OUT);
        doStmt(ulpStmt_CLOSE, nullptr, nullptr, t.curName, nullptr, 0, 0);
        doStmt(ulpStmt_PREPARE, t.stmtName, sql_stmt, nullptr, nullptr, 0, 0);
        doStmt(ulpStmt_DECLARE_CURSOR, t.stmtName, nullptr, t.curName, nullptr, 0, 0);
        doStmt(ulpStmt_OPEN, nullptr, nullptr, t.curName, nullptr, 0, 0);
        doStmt(ulpStmt_FETCH, nullptr, nullptr, t.curName, hv, n, 0);
        break;
    }
    case Op::Next: {
        xi32 n = hostVars(t, hv, ulpHv_OUT);
        doStmt(ulpStmt_FETCH, nullptr, nullptr, t.curName, hv, n, 0);
        break;
    }
    }

    ulpSqlca* ca = ulpGetSqlca();
    xi32 code = ca->sqlcode;
    xc8 state[6];
    memcpy(state, ulpGetSqlstate(), 5);
    state[5] = '\0';
    gLastResult.sqlcode = code;
    memcpy(gLastResult.sqlstate, state, sizeof state);
    // The error text only for the lines of a failure: a fetch loop's rows
    // need none of it.
    xc8 msg[sizeof ca->sqlerrm.sqlerrmc + 1];
    msg[0] = '\0';
    if (code != 0) {
        memcpy(msg, ca->sqlerrm.sqlerrmc, sizeof ca->sqlerrm.sqlerrmc);
        msg[sizeof ca->sqlerrm.sqlerrmc] = '\0';
    }
    switch (code) {
    case 0:
        if (op == Op::Select || op == Op::Next) {
            *row.vcid = static_cast<xui8>(*t.hvVcid & 0xFF);
            *row.rowId = *t.hvRowId;
            fromVarchar(row.key, t.hvKey);
            if (row.vdn != nullptr)
                fromVarchar(row.vdn, t.hvVdn);
            *row.vcidLoc = *t.hvVcidLoc;
            *row.inst = *t.hvInst;
        }
        return xdiRtn_SUCCESS;
    case -1:
    case 1:
    case -2:
        DLOG(LOG_MAJ, "%s> FAIL: [%d:%s] str(%s) SQL(%s)", who, code, state, msg, sql_stmt);
        if (state[0] == '0' && state[1] == '8') {
            gXdiConn.mCloseDbConn();
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    case 100:
        DLOG(LOG_DEB0, "%s> [%d:%s] str(%s) SQL(%s)", who, code, state, msg, sql_stmt);
        return xdiRtn_NO_DATA;
    default:
        DLOG(LOG_MAJ, "%s> FAIL: unknown sqlcode(%d) SQLSTATE(%s)", who, code, state);
        return xdiRtn_SQL_ERROR;
    }
}

XdiRtn insertRow(const LocTbl& t, const RowRef& row) {
    *t.hvVcid = *row.vcid;
    *t.hvRowId = *row.rowId;
    toVarchar(t.hvKey, row.key);
    if (row.vdn != nullptr)
        toVarchar(t.hvVdn, row.vdn);
    *t.hvVcidLoc = *row.vcidLoc;
    *t.hvInst = *row.inst;
    snprintf(sql_stmt, XDI_SQL_BUF_SIZE, "%s", t.insertSql);
    return runRow(t, "mInsert", Op::Insert, row);
}

XdiRtn updateRow(const LocTbl& t, const RowRef& row, const xc8* cond, va_list ap) {
    const xc8* who = "mUpdate";
    if (!buildWhere(who, cond, ap))
        return xdiRtn_INVALID_VALUE;
    int n;
    if (row.vdn == nullptr) {
        n = snprintf(sql_stmt, XDI_SQL_BUF_SIZE,
                     "UPDATE SLD_SIPMSG_LDINFO_TBL SET VCID = %d, mRowId = %u, mVCID = %u, "
                     "mInst = %u %s",
                     *row.vcid, *row.rowId, *row.vcidLoc, *row.inst, where);
    } else {
        xc8 vdn[2 * SLD_LOC_TEXT_LEN + 1];
        xsize_t pos = 0;
        putQuoted(vdn, sizeof vdn, &pos, row.vdn, strnlen(row.vdn, SLD_LOC_TEXT_LEN));
        n = snprintf(sql_stmt, XDI_SQL_BUF_SIZE,
                     "UPDATE SLD_UID_WCARD_TBL SET VCID = %d, mRowId = %u, mVDN = '%s', "
                     "mVCID = %u, mInst = %u %s",
                     *row.vcid, *row.rowId, vdn, *row.vcidLoc, *row.inst, where);
    }
    if (!putStmt(who, n))
        return xdiRtn_INVALID_VALUE;
    return runRow(t, who, Op::Exec, row);
}

XdiRtn deleteRow(const LocTbl& t, const RowRef& row, const xc8* cond, va_list ap) {
    const xc8* who = "mDelete";
    if (!buildWhere(who, cond, ap))
        return xdiRtn_INVALID_VALUE;
    int n = snprintf(sql_stmt, XDI_SQL_BUF_SIZE, "DELETE FROM %s%s", t.name, where);
    if (!putStmt(who, n))
        return xdiRtn_INVALID_VALUE;
    return runRow(t, who, Op::Exec, row);
}

XdiRtn selectRow(const LocTbl& t, const RowRef& row, const xc8* cond, va_list ap) {
    const xc8* who = "mSelect";
    if (!buildWhere(who, cond, ap))
        return xdiRtn_INVALID_VALUE;
    int n = row.vdn == nullptr ? snprintf(sql_stmt, XDI_SQL_BUF_SIZE,
                                          "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM "
                                          "SLD_SIPMSG_LDINFO_TBL%s",
                                          where)
                               : snprintf(sql_stmt, XDI_SQL_BUF_SIZE,
                                          "SELECT VCID, mRowId, mWCard, mVDN, mVCID, mInst FROM "
                                          "SLD_UID_WCARD_TBL%s",
                                          where);
    if (!putStmt(who, n))
        return xdiRtn_INVALID_VALUE;
    hostVarZero(t);
    return runRow(t, who, Op::Select, row);
}

XdiRtn selectNextRow(const LocTbl& t, const RowRef& row) {
    hostVarZero(t);
    return runRow(t, "mSelectNext", Op::Next, row);
}

} // namespace

const SldLocSqlResult& sldLocLastResult() {
    return gLastResult;
}

namespace {

// ------------------------------------------------------------ tables

XdiRtn createTable(const LocTbl& t, XdiString& ddl) {
    const xc8* who = "mCreateTable";
    if (gXdiConn.mEstablishRepConn(0) <= 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    xi32 repCnt = gXdiConn.mRepCnt;
    xi32 tableCnt = 0;
    for (xi32 i = 0; i < repCnt; ++i) {
        if (i >= 2 || gXdiConn.mRepConn[i].mConnStatus != 1) {
            DLOG(LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", who);
            continue;
        }
        xc8* conn = gXdiConn.mRepConn[i].mConnName;
        if (xdiAltibaseExistTable(conn, t.name, 0) == xdiRtn_EXIST) {
            ++tableCnt;
            DLOG(LOG_INFO, "%s> TABLE %s EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", who,
                 t.name, conn, i, tableCnt, repCnt);
            continue;
        }
        DLOG(LOG_CRIT, "%s> TABLE %s NOT EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", who,
             t.name, conn, i, tableCnt, repCnt);
        if (!ddl.mIsOverflow() && xdiAltibaseSQLExecute(conn, "%s", ddl.mGet()) == xdiRtn_SUCCESS) {
            ++tableCnt;
            DLOG(LOG_INFO,
                 "%s> CREATE TABLE %s SUCCESS: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", who,
                 t.name, conn, i, tableCnt, repCnt);
        } else {
            DLOG(LOG_CRIT, "%s> CREATE TABLE %s ERROR: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)",
                 who, t.name, conn, i, tableCnt, repCnt);
        }
    }
    if (gXdiConn.mConnScfg.mRepName[0] == '\0' || tableCnt != repCnt) {
        gXdiConn.mCloseRepConn();
        return tableCnt > 0 ? xdiRtn_SUCCESS : xdiRtn_NOT_EXIST;
    }
    if (gXdiConn.mEstablishRepConn(1) <= 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    XdiRtn rtn = xdiAddReplication(t.name, 0);
    if (rtn != xdiRtn_SUCCESS)
        DLOG(LOG_CRIT, "%s> ALTER REPLICATION ADD ERROR", who);
    else
        DLOG(LOG_CRIT, "%s> ALTER REPLICATION ADD SUCCESS", who);
    gXdiConn.mCloseRepConn();
    return rtn;
}

XdiRtn dropTable(const LocTbl& t) {
    const xc8* who = "mDropTable";
    if (gXdiConn.mEstablishRepConn(1) <= 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    if (gXdiConn.mConnScfg.mRepName[0] != '\0') {
        XdiRtn r = xdiDelReplication(t.name, 0);
        if (r != xdiRtn_SUCCESS)
            DLOG(LOG_CRIT, "%s> ALTER REPLICATION DROP ERROR(%d)", who, r);
    }
    gXdiConn.mCloseRepConn();
    if (gXdiConn.mEstablishRepConn(0) <= 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    XdiRtn result = xdiRtn_SUCCESS;
    for (xi32 i = 0; i < gXdiConn.mRepCnt; ++i) {
        if (i >= 2 || gXdiConn.mRepConn[i].mConnStatus != 1) {
            DLOG(LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", who);
            continue;
        }
        XdiRtn r = xdiAltibaseSQLExecute(gXdiConn.mRepConn[i].mConnName, "DROP TABLE %s", t.name);
        if (r != xdiRtn_SUCCESS) {
            DLOG(LOG_CRIT, "%s> DROP TABLE %s ERROR(%d)", who, t.name, r);
            result = r;
        } else {
            DLOG(LOG_CRIT, "%s> DROP TABLE %s SUCCESS(%d)", who, t.name, r);
        }
    }
    gXdiConn.mCloseRepConn();
    return result;
}

XdiRtn runIndex(xc8* connName, XdiString& s) {
    if (s.mIsOverflow())
        return xdiRtn_INVALID_VALUE;
    return xdiAltibaseSQLExecute(connName, "%s", s.mGet());
}

// A column list: names of [A-Za-z0-9_$] separated by commas and blanks.
bool isColumnList(const xc8* columns) {
    if (columns == nullptr || columns[0] == '\0')
        return false;
    for (const xc8* p = columns; *p != '\0'; ++p) {
        xc8 ch = *p;
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' || ch == ',' || ch == ' ';
        if (!ok)
            return false;
    }
    return true;
}

XdiRtn createIndex(const LocTbl& t, xc8* connName, const xc8* indexName, Boolean unique, xi32 type,
                   const xc8* columns) {
    // Names go into the statement as they are, so only plain names pass.
    if (!xdiIsSqlIdent(indexName, XDI_TBL_NAME_LEN - 1, uFalse) || !isColumnList(columns)) {
        DLOG(LOG_MAJ, "%s> FAIL: index or column name refused", "mCreateIndex");
        return xdiRtn_INVALID_VALUE;
    }
    XdiString s;
    s << "CREATE ";
    if (unique)
        s << "UNIQUE ";
    s << "INDEX " << indexName << " ON " << t.name << " "
      << "(" << columns << " ) INDEXTYPE IS " << xdiIdxType2Str(type);
    return runIndex(connName, s);
}

XdiRtn dropIndex(xc8* connName, const xc8* indexName) {
    if (!xdiIsSqlIdent(indexName, XDI_TBL_NAME_LEN - 1, uFalse)) {
        DLOG(LOG_MAJ, "%s> FAIL: index name refused", "mDropIndex");
        return xdiRtn_INVALID_VALUE;
    }
    XdiString s;
    s << "DROP INDEX " << indexName;
    return runIndex(connName, s);
}

// ------------------------------------------------------------ shadow requests

const xc8* rtnName(XdiRtn r) {
    return (r >= 0 && r <= xdiRtn_SQL_EXECUTE_ERROR) ? xdiRtn2Str(r) : "";
}

void tblMeta(const LocTbl& t, XdiTblMeta* m, xi32 rowMaxCnt) {
    memset(m, 0, sizeof *m);
    snprintf(m->tblName, sizeof m->tblName, "%s", t.name);
    m->rowMaxCnt = rowMaxCnt;
    m->rowSize = t.rowSize;
    m->colCnt = t.colCnt;
}

XdiRtn createShadow(const LocTbl& t, xi32 rowMaxCnt) {
    XdiTblMeta m;
    tblMeta(t, &m, rowMaxCnt);
    XdiRtn r = xdiCreateShadow(&m, t.cols);
    if (r != xdiRtn_SUCCESS)
        DLOG(LOG_CRIT, "%s> xdiCreateShadow ERROR(%d:%s)", "mCreateShadow", r, rtnName(r));
    else
        DLOG(LOG_MIN, "%s> xdiCreateShadow SUCCESS(%d)", "mCreateShadow", r);
    return r;
}

XdiRtn logShadow(const xc8* who, const xc8* call, XdiRtn r) {
    if (r != xdiRtn_SUCCESS)
        DLOG(LOG_CRIT, "%s> %s ERROR(%d:%s)", who, call, r, rtnName(r));
    else
        DLOG(LOG_DEB0, "%s> %s SUCCESS(%d)", who, call, r);
    return r;
}

} // namespace

// ------------------------------------------------------------ the classes

#define SLD_ROW_LD                                                                                 \
    { &VCID, &mRowId, mIdentity, nullptr, &mVCID, &mInst }
#define SLD_ROW_WC                                                                                 \
    { &VCID, &mRowId, mWCard, mVDN, &mVCID, &mInst }

#define SLD_LOC_VA(fn, tbl, row)                                                                   \
    va_list ap;                                                                                    \
    va_start(ap, whereCond);                                                                       \
    RowRef r = row;                                                                                \
    XdiRtn rtn = fn(tbl, r, whereCond, ap);                                                        \
    va_end(ap);                                                                                    \
    return rtn

// The shadow row image of a table's current row (its own key with it).
static SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE& fillShadow(const SLD_SIPMSG_LDINFO_TBL& t) {
    SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE& s = SLD_SIPMSG_LDINFO_TBL_SHADOW;
    s.VCID = t.VCID;
    s.mRowId = t.mRowId;
    toField(s.mIdentity, t.mIdentity);
    s.mVCID = t.mVCID;
    s.mInst = t.mInst;
    return s;
}

static SLD_UID_WCARD_TBL_SHADOW_TYPE& fillShadow(const SLD_UID_WCARD_TBL& t) {
    SLD_UID_WCARD_TBL_SHADOW_TYPE& s = SLD_UID_WCARD_TBL_SHADOW;
    s.VCID = t.VCID;
    s.mRowId = t.mRowId;
    toField(s.mWCard, t.mWCard);
    toField(s.mVDN, t.mVDN);
    s.mVCID = t.mVCID;
    s.mInst = t.mInst;
    return s;
}

XdiRtn SLD_SIPMSG_LDINFO_TBL::mCreateTable() {
    DH_TRACE("mCreateTable");
    XdiString s;
    s << "CREATE TABLE SLD_SIPMSG_LDINFO_TBL ("
      << " VCID NUMERIC(3),"
      << " mRowId NUMERIC(10),"
      << " mIdentity VARCHAR(" << SLD_LOC_TEXT_LEN << "),"
      << " mVCID NUMERIC(10),"
      << " mInst NUMERIC(10),"
      << " CONSTRAINT SLD_UID_KEY PRIMARY KEY (VCID, mIdentity)"
      << " )";
    return createTable(kLd, s);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mDropTable() {
    DH_TRACE("mDropTable");
    return dropTable(kLd);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mInsert() {
    DH_TRACE("mInsert");
    return insertRow(kLd, SLD_ROW_LD);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mUpdate(const xc8* whereCond, ...) {
    DH_TRACE("mUpdate");
    SLD_LOC_VA(updateRow, kLd, SLD_ROW_LD);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mDelete(const xc8* whereCond, ...) {
    DH_TRACE("mDelete");
    SLD_LOC_VA(deleteRow, kLd, SLD_ROW_LD);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mSelect(const xc8* whereCond, ...) {
    DH_TRACE("mSelect");
    SLD_LOC_VA(selectRow, kLd, SLD_ROW_LD);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mSelectNext() {
    DH_TRACE("mSelectNext");
    return selectNextRow(kLd, SLD_ROW_LD);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mCreateShadow(xi32 rowMaxCnt) {
    DH_TRACE("mCreateShadow");
    return createShadow(kLd, rowMaxCnt);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mInsertShadow() {
    DH_TRACE("mInsertShadow");
    SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE& s = fillShadow(*this);
    XdiTblMeta m;
    tblMeta(kLd, &m, 0);
    return logShadow("mInsertShadow", "xdiInsertShadow", xdiInsertShadow(&m, VCID, mRowId, &s));
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mUpdateShadow() {
    DH_TRACE("mUpdateShadow");
    // The key goes with the row it belongs to, not the last inserted one.
    SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE& s = fillShadow(*this);
    XdiTblMeta m;
    tblMeta(kLd, &m, 0);
    return logShadow("mUpdateShadow", "xdiUpdateShadow", xdiUpdateShadow(&m, VCID, mRowId, &s));
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mDeleteShadow() {
    DH_TRACE("mDeleteShadow");
    toField(SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY.mIdentity, mIdentity);
    XdiTblMeta m;
    tblMeta(kLd, &m, 0);
    return logShadow("mDeleteShadow", "xdiDeleteShadow", xdiDeleteShadow(&m, VCID, mRowId));
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mCreateIndex(xc8* connName, const xc8* indexName, Boolean unique,
                                           xi32 type, const xc8* columns) {
    DH_TRACE("mCreateIndex");
    return createIndex(kLd, connName, indexName, unique, type, columns);
}
XdiRtn SLD_SIPMSG_LDINFO_TBL::mDropIndex(xc8* connName, const xc8* indexName) {
    DH_TRACE("mDropIndex");
    return dropIndex(connName, indexName);
}
void SLD_SIPMSG_LDINFO_TBL::mSetZero() {
    DH_TRACE("mSetZero");
    VCID = 0;
    mRowId = 0;
    memset(mIdentity, 0, sizeof mIdentity);
    mVCID = 0;
    mInst = 0;
}
void SLD_SIPMSG_LDINFO_TBL::mSetHostVarZero() {
    DH_TRACE("mSetHostVarZero");
    hostVarZero(kLd);
}

XdiRtn SLD_UID_WCARD_TBL::mCreateTable() {
    DH_TRACE("mCreateTable");
    XdiString s;
    s << "CREATE TABLE SLD_UID_WCARD_TBL ("
      << " VCID NUMERIC(3),"
      << " mRowId NUMERIC(10),"
      << " mWCard VARCHAR(" << SLD_LOC_TEXT_LEN << "),"
      << " mVDN VARCHAR(" << SLD_LOC_TEXT_LEN << "),"
      << " mVCID NUMERIC(10),"
      << " mInst NUMERIC(10),"
      << " CONSTRAINT SLD_UIDWC_KEY PRIMARY KEY (VCID, mWCard)"
      << " )";
    return createTable(kWc, s);
}
XdiRtn SLD_UID_WCARD_TBL::mDropTable() {
    DH_TRACE("mDropTable");
    return dropTable(kWc);
}
XdiRtn SLD_UID_WCARD_TBL::mInsert() {
    DH_TRACE("mInsert");
    return insertRow(kWc, SLD_ROW_WC);
}
XdiRtn SLD_UID_WCARD_TBL::mUpdate(const xc8* whereCond, ...) {
    DH_TRACE("mUpdate");
    SLD_LOC_VA(updateRow, kWc, SLD_ROW_WC);
}
XdiRtn SLD_UID_WCARD_TBL::mDelete(const xc8* whereCond, ...) {
    DH_TRACE("mDelete");
    SLD_LOC_VA(deleteRow, kWc, SLD_ROW_WC);
}
XdiRtn SLD_UID_WCARD_TBL::mSelect(const xc8* whereCond, ...) {
    DH_TRACE("mSelect");
    SLD_LOC_VA(selectRow, kWc, SLD_ROW_WC);
}
XdiRtn SLD_UID_WCARD_TBL::mSelectNext() {
    DH_TRACE("mSelectNext");
    return selectNextRow(kWc, SLD_ROW_WC);
}
XdiRtn SLD_UID_WCARD_TBL::mCreateShadow(xi32 rowMaxCnt) {
    DH_TRACE("mCreateShadow");
    return createShadow(kWc, rowMaxCnt);
}
XdiRtn SLD_UID_WCARD_TBL::mInsertShadow() {
    DH_TRACE("mInsertShadow");
    SLD_UID_WCARD_TBL_SHADOW_TYPE& s = fillShadow(*this);
    XdiTblMeta m;
    tblMeta(kWc, &m, 0);
    return logShadow("mInsertShadow", "xdiInsertShadow", xdiInsertShadow(&m, VCID, mRowId, &s));
}
XdiRtn SLD_UID_WCARD_TBL::mUpdateShadow() {
    DH_TRACE("mUpdateShadow");
    SLD_UID_WCARD_TBL_SHADOW_TYPE& s = fillShadow(*this);
    XdiTblMeta m;
    tblMeta(kWc, &m, 0);
    return logShadow("mUpdateShadow", "xdiUpdateShadow", xdiUpdateShadow(&m, VCID, mRowId, &s));
}
XdiRtn SLD_UID_WCARD_TBL::mDeleteShadow() {
    DH_TRACE("mDeleteShadow");
    toField(SLD_UID_WCARD_TBL_SHADOW_KEY.mWCard, mWCard);
    XdiTblMeta m;
    tblMeta(kWc, &m, 0);
    return logShadow("mDeleteShadow", "xdiDeleteShadow", xdiDeleteShadow(&m, VCID, mRowId));
}
XdiRtn SLD_UID_WCARD_TBL::mCreateIndex(xc8* connName, const xc8* indexName, Boolean unique,
                                       xi32 type, const xc8* columns) {
    DH_TRACE("mCreateIndex");
    return createIndex(kWc, connName, indexName, unique, type, columns);
}
XdiRtn SLD_UID_WCARD_TBL::mDropIndex(xc8* connName, const xc8* indexName) {
    DH_TRACE("mDropIndex");
    return dropIndex(connName, indexName);
}
void SLD_UID_WCARD_TBL::mSetZero() {
    DH_TRACE("mSetZero");
    VCID = 0;
    mRowId = 0;
    memset(mWCard, 0, sizeof mWCard);
    memset(mVDN, 0, sizeof mVDN);
    mVCID = 0;
    mInst = 0;
}
void SLD_UID_WCARD_TBL::mSetHostVarZero() {
    DH_TRACE("mSetHostVarZero");
    hostVarZero(kWc);
}
