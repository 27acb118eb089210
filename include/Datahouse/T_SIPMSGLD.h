// The two location tables of the database: SLD_SIPMSG_LDINFO_TBL, one row
// per user identity, and SLD_UID_WCARD_TBL, one row per wildcard identity
// with its VDN. An object is a row buffer (its members are the columns);
// the operations run embedded SQL on the main connection, create and drop
// the tables with their replication entry, and mirror rows into the shadow
// tables of the DBRM block. Every operation is the row engine's
// (XdiRowTable.h); a shadow request leaves through XdiApp.h. The data house
// sends one for every location change (DhLoc.cpp).
//
// Host variables, shadow images, the statement buffer and the cursor are
// process-wide per class: one thread, one operation of a class at a time.
//
// Conditions are printf formats given as literals; every text argument has
// its single quotes doubled before it reaches the statement, and a
// condition or statement that does not fit its buffer is refused
// (xdiRtn_INVALID_VALUE) without running anything.
#ifndef VORM_T_SIPMSGLD_H
#define VORM_T_SIPMSGLD_H

#include "XdiRowTable.h"
#include <cstddef>

#define SLD_LOC_TEXT_LEN 128                     // characters of a text column
#define SLD_LOC_TEXT_SIZE (SLD_LOC_TEXT_LEN + 1) // a member with its NUL

// Shadow row images: sent to the DBRM block as they lie in memory.
struct SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE {
    xui8 VCID;
    xui8 pad[3];
    xui32 mRowId;
    xc8 mIdentity[SLD_LOC_TEXT_LEN]; // no NUL when the text has 128 characters
    xui32 mVCID;
    xui32 mInst;
};
static_assert(sizeof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE) == 144, "identity shadow row");
static_assert(offsetof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE, mRowId) == 4, "mRowId");
static_assert(offsetof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE, mIdentity) == 8, "mIdentity");
static_assert(offsetof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE, mVCID) == 136, "mVCID");
static_assert(offsetof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE, mInst) == 140, "mInst");

struct SLD_UID_WCARD_TBL_SHADOW_TYPE {
    xui8 VCID;
    xui8 pad[3];
    xui32 mRowId;
    xc8 mWCard[SLD_LOC_TEXT_LEN];
    xc8 mVDN[SLD_LOC_TEXT_LEN];
    xui32 mVCID;
    xui32 mInst;
};
static_assert(sizeof(SLD_UID_WCARD_TBL_SHADOW_TYPE) == 272, "wildcard shadow row");
static_assert(offsetof(SLD_UID_WCARD_TBL_SHADOW_TYPE, mRowId) == 4, "mRowId");
static_assert(offsetof(SLD_UID_WCARD_TBL_SHADOW_TYPE, mWCard) == 8, "mWCard");
static_assert(offsetof(SLD_UID_WCARD_TBL_SHADOW_TYPE, mVDN) == 136, "mVDN");
static_assert(offsetof(SLD_UID_WCARD_TBL_SHADOW_TYPE, mVCID) == 264, "mVCID");
static_assert(offsetof(SLD_UID_WCARD_TBL_SHADOW_TYPE, mInst) == 268, "mInst");

struct SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY_TYPE {
    xc8 mIdentity[SLD_LOC_TEXT_LEN];
};
struct SLD_UID_WCARD_TBL_SHADOW_KEY_TYPE {
    xc8 mWCard[SLD_LOC_TEXT_LEN];
};
static_assert(sizeof(SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY_TYPE) == 128, "identity shadow key");
static_assert(sizeof(SLD_UID_WCARD_TBL_SHADOW_KEY_TYPE) == 128, "wildcard shadow key");

extern SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW;
extern SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY;
extern SLD_UID_WCARD_TBL_SHADOW_TYPE SLD_UID_WCARD_TBL_SHADOW;
extern SLD_UID_WCARD_TBL_SHADOW_KEY_TYPE SLD_UID_WCARD_TBL_SHADOW_KEY;

// The runtime's codes as the last row statement of either class left them
// (mInsert to mSelectNext), kept before a lost connection is closed, which
// overwrites the communication area.
typedef XdiRowResult DhLocSqlResult;
const DhLocSqlResult& dhLocLastResult();

// A row of SLD_SIPMSG_LDINFO_TBL. Every operation is the row engine's,
// over the table record sTable (columns, names, shadow buffers, the
// table's key constraint).
class SLD_SIPMSG_LDINFO_TBL {
  public:
    static const XdiRowTable sTable;

    SLD_SIPMSG_LDINFO_TBL() {}
    ~SLD_SIPMSG_LDINFO_TBL() {}

    XdiRtn mCreateTable() { return xdiRowCreateTable(sTable, 0); }
    XdiRtn mDropTable() { return xdiRowDropTable(sTable, 0); }
    XdiRtn mInsert() { return xdiRowInsert(sTable, this, 0); }
    XdiRtn mUpdate(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowUpdate, sTable, this, 0);
    }
    // whereCond names the whole key (VCID and the text).
    XdiRtn mUpdateByKey(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowUpdateByKey, sTable, this, 0);
    }
    XdiRtn mDelete(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowDelete, sTable, 0);
    }
    XdiRtn mSelect(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowSelect, sTable, this, 0);
    }
    XdiRtn mSelectNext() { return xdiRowSelectNext(sTable, this); }
    XdiRtn mCreateShadow(xi32 rowMaxCnt) { return xdiRowCreateShadow(sTable, 0, rowMaxCnt); }
    XdiRtn mInsertShadow() { return xdiRowInsertShadow(sTable, 0, this, VCID, mRowId); }
    XdiRtn mUpdateShadow() { return xdiRowUpdateShadow(sTable, 0, this, VCID, mRowId); }
    XdiRtn mDeleteShadow() { return xdiRowDeleteShadow(sTable, 0, this, VCID, mRowId); }
    XdiRtn mCreateIndex(xc8* connName, const xc8* indexName, Boolean unique, xi32 type,
                        const xc8* columns) {
        return xdiRowCreateIndex(sTable, connName, 0, indexName, unique, type, columns);
    }
    XdiRtn mDropIndex(xc8* connName, const xc8* indexName) {
        return xdiRowDropIndex(sTable, connName, 0, indexName);
    }
    void mSetZero() { xdiRowSetZero(sTable, this, uFalse); }
    void mSetHostVarZero() { xdiRowHostVarZero(sTable); }
    void mSetDefaultVal() {}

    xui8 VCID = 0;
    xui32 mRowId = 0;
    xc8 mIdentity[SLD_LOC_TEXT_SIZE] = {};
    xui32 mVCID = 0;
    xui32 mInst = 0;
};

// A row of SLD_UID_WCARD_TBL, over its table record sTable.
class SLD_UID_WCARD_TBL {
  public:
    static const XdiRowTable sTable;

    SLD_UID_WCARD_TBL() {}
    ~SLD_UID_WCARD_TBL() {}

    XdiRtn mCreateTable() { return xdiRowCreateTable(sTable, 0); }
    XdiRtn mDropTable() { return xdiRowDropTable(sTable, 0); }
    XdiRtn mInsert() { return xdiRowInsert(sTable, this, 0); }
    XdiRtn mUpdate(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowUpdate, sTable, this, 0);
    }
    // whereCond names the whole key (VCID and the text).
    XdiRtn mUpdateByKey(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowUpdateByKey, sTable, this, 0);
    }
    XdiRtn mDelete(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowDelete, sTable, 0);
    }
    XdiRtn mSelect(const xc8* whereCond, ...) XDI_ROW_COND_FMT(2) {
        XDI_ROW_VA_CALL(xdiRowSelect, sTable, this, 0);
    }
    XdiRtn mSelectNext() { return xdiRowSelectNext(sTable, this); }
    XdiRtn mCreateShadow(xi32 rowMaxCnt) { return xdiRowCreateShadow(sTable, 0, rowMaxCnt); }
    XdiRtn mInsertShadow() { return xdiRowInsertShadow(sTable, 0, this, VCID, mRowId); }
    XdiRtn mUpdateShadow() { return xdiRowUpdateShadow(sTable, 0, this, VCID, mRowId); }
    XdiRtn mDeleteShadow() { return xdiRowDeleteShadow(sTable, 0, this, VCID, mRowId); }
    XdiRtn mCreateIndex(xc8* connName, const xc8* indexName, Boolean unique, xi32 type,
                        const xc8* columns) {
        return xdiRowCreateIndex(sTable, connName, 0, indexName, unique, type, columns);
    }
    XdiRtn mDropIndex(xc8* connName, const xc8* indexName) {
        return xdiRowDropIndex(sTable, connName, 0, indexName);
    }
    void mSetZero() { xdiRowSetZero(sTable, this, uFalse); }
    void mSetHostVarZero() { xdiRowHostVarZero(sTable); }
    void mSetDefaultVal() {}

    xui8 VCID = 0;
    xui32 mRowId = 0;
    xc8 mWCard[SLD_LOC_TEXT_SIZE] = {};
    xc8 mVDN[SLD_LOC_TEXT_SIZE] = {};
    xui32 mVCID = 0;
    xui32 mInst = 0;
};

#endif
