// The location tables of the database: their column tables for the
// row-table engine of the database layer, and the table and index
// statements, which only these two tables have in this form.
#include "T_SIPMSGLD.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"
#include "XdiString.h"
#include "XdiUtil.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The process-wide host variables, one per column.
xui16 SLD_SIPMSG_LDINFO_TBL_VCID;
xui32 SLD_SIPMSG_LDINFO_TBL_mRowId;
XdiVarchar<SLD_LOC_TEXT_SIZE> SLD_SIPMSG_LDINFO_TBL_mIdentity;
xui32 SLD_SIPMSG_LDINFO_TBL_mVCID;
xui32 SLD_SIPMSG_LDINFO_TBL_mInst;
xui16 SLD_UID_WCARD_TBL_VCID;
xui32 SLD_UID_WCARD_TBL_mRowId;
XdiVarchar<SLD_LOC_TEXT_SIZE> SLD_UID_WCARD_TBL_mWCard;
XdiVarchar<SLD_LOC_TEXT_SIZE> SLD_UID_WCARD_TBL_mVDN;
xui32 SLD_UID_WCARD_TBL_mVCID;
xui32 SLD_UID_WCARD_TBL_mInst;

SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW;
SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY;
SLD_UID_WCARD_TBL_SHADOW_TYPE SLD_UID_WCARD_TBL_SHADOW;
SLD_UID_WCARD_TBL_SHADOW_KEY_TYPE SLD_UID_WCARD_TBL_SHADOW_KEY;

namespace {

#define LD_COL(m, ddl, kind, ct, sz, off, key)                                                     \
    XDI_ROW_COL(SLD_SIPMSG_LDINFO_TBL, m, ddl, kind, ct, sz, off, key, SLD_SIPMSG_LDINFO_TBL_##m)
#define WC_COL(m, ddl, kind, ct, sz, off, key)                                                     \
    XDI_ROW_COL(SLD_UID_WCARD_TBL, m, ddl, kind, ct, sz, off, key, SLD_UID_WCARD_TBL_##m)

const XdiRowCol kLdCols[] = {
    LD_COL(VCID, "NUMERIC(3)", xdiRow_U8, XDI_CT_XUI8, 1, 0, XDI_COL_KEY_SHADOW),
    LD_COL(mRowId, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 4, 0),
    LD_COL(mIdentity, "VARCHAR(128)", xdiRow_TEXT, XDI_CT_XC8, 128, 8,
           XDI_COL_KEY_SHADOW | XDI_COL_KEY_PRIMARY),
    LD_COL(mVCID, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 136, 0),
    LD_COL(mInst, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 140, 0),
};
const XdiRowCol kWcCols[] = {
    WC_COL(VCID, "NUMERIC(3)", xdiRow_U8, XDI_CT_XUI8, 1, 0, XDI_COL_KEY_SHADOW),
    WC_COL(mRowId, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 4, 0),
    WC_COL(mWCard, "VARCHAR(128)", xdiRow_TEXT, XDI_CT_XC8, 128, 8,
           XDI_COL_KEY_SHADOW | XDI_COL_KEY_PRIMARY),
    WC_COL(mVDN, "VARCHAR(128)", xdiRow_TEXT, XDI_CT_XC8, 128, 136, 0),
    WC_COL(mVCID, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 264, 0),
    WC_COL(mInst, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 268, 0),
};

SldLocSqlResult gLastResult = {0, {'0', '0', '0', '0', '0', '\0'}};

// The key column (2) fills the delete key; an update sends every column.
const XdiRowTable kLd = {"SLD_SIPMSG_LDINFO_TBL",
                         uFalse,
                         kLdCols,
                         5,
                         "STMT_SLD_SIPMSG_LDINFO_TBL",
                         "CUR_SLD_SIPMSG_LDINFO_TBL",
                         LOG_APP,
                         uFalse,
                         &gLastResult,
                         &SLD_SIPMSG_LDINFO_TBL_SHADOW,
                         sizeof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE),
                         5,
                         &SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY,
                         2,
                         sizeof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE),
                         5};
const XdiRowTable kWc = {"SLD_UID_WCARD_TBL",
                         uFalse,
                         kWcCols,
                         6,
                         "STMT_SLD_UID_WCARD_TBL",
                         "CUR_SLD_UID_WCARD_TBL",
                         LOG_APP,
                         uFalse,
                         &gLastResult,
                         &SLD_UID_WCARD_TBL_SHADOW,
                         sizeof(SLD_UID_WCARD_TBL_SHADOW_TYPE),
                         6,
                         &SLD_UID_WCARD_TBL_SHADOW_KEY,
                         2,
                         sizeof(SLD_UID_WCARD_TBL_SHADOW_TYPE),
                         6};

// ------------------------------------------------------------ tables

XdiRtn createTable(const XdiRowTable& t, XdiString& ddl) {
    const xc8* who = "mCreateTable";
    if (gXdiConn.mEstablishRepConn(0) <= 0) {
        DHLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    xi32 repCnt = gXdiConn.mRepCnt;
    xi32 tableCnt = 0;
    for (xi32 i = 0; i < repCnt; ++i) {
        if (i >= 2 || gXdiConn.mRepConn[i].mConnStatus != 1) {
            DHLOG(LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", who);
            continue;
        }
        xc8* conn = gXdiConn.mRepConn[i].mConnName;
        if (xdiAltibaseExistTable(conn, t.name, 0) == xdiRtn_EXIST) {
            ++tableCnt;
            DHLOG(LOG_INFO, "%s> TABLE %s EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", who,
                  t.name, conn, i, tableCnt, repCnt);
            continue;
        }
        DHLOG(LOG_CRIT, "%s> TABLE %s NOT EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", who,
              t.name, conn, i, tableCnt, repCnt);
        if (!ddl.mIsOverflow() && xdiAltibaseSQLExecute(conn, "%s", ddl.mGet()) == xdiRtn_SUCCESS) {
            ++tableCnt;
            DHLOG(LOG_INFO,
                  "%s> CREATE TABLE %s SUCCESS: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", who,
                  t.name, conn, i, tableCnt, repCnt);
        } else {
            DHLOG(LOG_CRIT, "%s> CREATE TABLE %s ERROR: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)",
                  who, t.name, conn, i, tableCnt, repCnt);
        }
    }
    if (gXdiConn.mConnScfg.mRepName[0] == '\0' || tableCnt != repCnt) {
        gXdiConn.mCloseRepConn();
        return tableCnt > 0 ? xdiRtn_SUCCESS : xdiRtn_NOT_EXIST;
    }
    if (gXdiConn.mEstablishRepConn(1) <= 0) {
        DHLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    XdiRtn rtn = xdiAddReplication(t.name, 0);
    if (rtn != xdiRtn_SUCCESS)
        DHLOG(LOG_CRIT, "%s> ALTER REPLICATION ADD ERROR", who);
    else
        DHLOG(LOG_CRIT, "%s> ALTER REPLICATION ADD SUCCESS", who);
    gXdiConn.mCloseRepConn();
    return rtn;
}

XdiRtn dropTable(const XdiRowTable& t) {
    const xc8* who = "mDropTable";
    if (gXdiConn.mEstablishRepConn(1) <= 0) {
        DHLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    if (gXdiConn.mConnScfg.mRepName[0] != '\0') {
        XdiRtn r = xdiDelReplication(t.name, 0);
        if (r != xdiRtn_SUCCESS)
            DHLOG(LOG_CRIT, "%s> ALTER REPLICATION DROP ERROR(%d)", who, r);
    }
    gXdiConn.mCloseRepConn();
    if (gXdiConn.mEstablishRepConn(0) <= 0) {
        DHLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", who);
        return xdiRtn_SQL_ERROR;
    }
    XdiRtn result = xdiRtn_SUCCESS;
    for (xi32 i = 0; i < gXdiConn.mRepCnt; ++i) {
        if (i >= 2 || gXdiConn.mRepConn[i].mConnStatus != 1) {
            DHLOG(LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", who);
            continue;
        }
        XdiRtn r = xdiAltibaseSQLExecute(gXdiConn.mRepConn[i].mConnName, "DROP TABLE %s", t.name);
        if (r != xdiRtn_SUCCESS) {
            DHLOG(LOG_CRIT, "%s> DROP TABLE %s ERROR(%d)", who, t.name, r);
            result = r;
        } else {
            DHLOG(LOG_CRIT, "%s> DROP TABLE %s SUCCESS(%d)", who, t.name, r);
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

XdiRtn createIndex(const XdiRowTable& t, xc8* connName, const xc8* indexName, Boolean unique,
                   xi32 type, const xc8* columns) {
    // Names go into the statement as they are, so only plain names pass.
    if (!xdiIsSqlIdent(indexName, XDI_TBL_NAME_LEN - 1, uFalse) || !isColumnList(columns)) {
        DHLOG(LOG_MAJ, "%s> FAIL: index or column name refused", "mCreateIndex");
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
        DHLOG(LOG_MAJ, "%s> FAIL: index name refused", "mDropIndex");
        return xdiRtn_INVALID_VALUE;
    }
    XdiString s;
    s << "DROP INDEX " << indexName;
    return runIndex(connName, s);
}

} // namespace

const SldLocSqlResult& sldLocLastResult() {
    return gLastResult;
}

// ------------------------------------------------------------ the classes

namespace {

// CREATE TABLE from the column table and the primary key.
XdiRtn createTableOf(const XdiRowTable& t, const xc8* pkName, const xc8* pkCols) {
    XdiString s;
    s << "CREATE TABLE " << t.name << " (";
    for (xi32 i = 0; i < t.colCnt; ++i)
        s << " " << t.cols[i].name << " " << t.cols[i].ddl << ",";
    s << " CONSTRAINT " << pkName << " PRIMARY KEY (" << pkCols << ")"
      << " )";
    return createTable(t, s);
}

} // namespace

// The entry points of a location class over its table record.
#define SLD_LOC_CLASS(Cls, tbl, pkName, pkCols)                                                    \
    XdiRtn Cls::mCreateTable() {                                                                   \
        DH_TRACE("mCreateTable");                                                                  \
        return createTableOf(tbl, pkName, pkCols);                                                 \
    }                                                                                              \
    XdiRtn Cls::mDropTable() {                                                                     \
        DH_TRACE("mDropTable");                                                                    \
        return dropTable(tbl);                                                                     \
    }                                                                                              \
    XdiRtn Cls::mInsert() {                                                                        \
        DH_TRACE("mInsert");                                                                       \
        return xdiRowInsert(tbl, this, 0);                                                         \
    }                                                                                              \
    XdiRtn Cls::mUpdate(const xc8* whereCond, ...) {                                               \
        DH_TRACE("mUpdate");                                                                       \
        XDI_ROW_VA_CALL(xdiRowUpdate, tbl, this, 0);                                               \
    }                                                                                              \
    XdiRtn Cls::mDelete(const xc8* whereCond, ...) {                                               \
        DH_TRACE("mDelete");                                                                       \
        XDI_ROW_VA_CALL(xdiRowDelete, tbl, 0);                                                     \
    }                                                                                              \
    XdiRtn Cls::mSelect(const xc8* whereCond, ...) {                                               \
        DH_TRACE("mSelect");                                                                       \
        XDI_ROW_VA_CALL(xdiRowSelect, tbl, this, 0);                                               \
    }                                                                                              \
    XdiRtn Cls::mSelectNext() {                                                                    \
        DH_TRACE("mSelectNext");                                                                   \
        return xdiRowSelectNext(tbl, this);                                                        \
    }                                                                                              \
    XdiRtn Cls::mCreateShadow(xi32 rowMaxCnt) {                                                    \
        DH_TRACE("mCreateShadow");                                                                 \
        return xdiRowCreateShadow(tbl, 0, rowMaxCnt);                                              \
    }                                                                                              \
    XdiRtn Cls::mInsertShadow() {                                                                  \
        DH_TRACE("mInsertShadow");                                                                 \
        return xdiRowInsertShadow(tbl, 0, this, VCID, mRowId);                                     \
    }                                                                                              \
    XdiRtn Cls::mUpdateShadow() {                                                                  \
        DH_TRACE("mUpdateShadow");                                                                 \
        return xdiRowUpdateShadow(tbl, 0, this, VCID, mRowId);                                     \
    }                                                                                              \
    XdiRtn Cls::mDeleteShadow() {                                                                  \
        DH_TRACE("mDeleteShadow");                                                                 \
        return xdiRowDeleteShadow(tbl, 0, this, VCID, mRowId);                                     \
    }                                                                                              \
    XdiRtn Cls::mCreateIndex(xc8* connName, const xc8* indexName, Boolean unique, xi32 type,       \
                             const xc8* columns) {                                                 \
        DH_TRACE("mCreateIndex");                                                                  \
        return createIndex(tbl, connName, indexName, unique, type, columns);                       \
    }                                                                                              \
    XdiRtn Cls::mDropIndex(xc8* connName, const xc8* indexName) {                                  \
        DH_TRACE("mDropIndex");                                                                    \
        return dropIndex(connName, indexName);                                                     \
    }                                                                                              \
    void Cls::mSetZero() {                                                                         \
        DH_TRACE("mSetZero");                                                                      \
        xdiRowSetZero(tbl, this, uFalse);                                                          \
    }                                                                                              \
    void Cls::mSetHostVarZero() {                                                                  \
        DH_TRACE("mSetHostVarZero");                                                               \
        xdiRowHostVarZero(tbl);                                                                    \
    }

SLD_LOC_CLASS(SLD_SIPMSG_LDINFO_TBL, kLd, "SLD_UID_KEY", "VCID, mIdentity")
SLD_LOC_CLASS(SLD_UID_WCARD_TBL, kWc, "SLD_UIDWC_KEY", "VCID, mWCard")
