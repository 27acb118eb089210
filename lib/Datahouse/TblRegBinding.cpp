// The registration binding tables: their host variables, shadow buffers
// and column tables, which drive the row-table engine of the database
// layer, and their sub-tables' key constraints and unique indexes.
#include "TblRegBinding.h"

#include "DhLog.h"

// The update buffer and the delete key buffer have separate types here, and sTable passes the size
// of each with its address. Changing one of the types changes that size by itself, but not the
// column count written beside it.
TBL_REG_BINDING_SHADOW_TYPE TBL_REG_BINDING_SHADOW;
TBL_REG_BINDING_SHADOW_KEY_TYPE TBL_REG_BINDING_SHADOW_KEY;
TBL_PREG_BINDING_SHADOW_TYPE TBL_PREG_BINDING_SHADOW;
TBL_PREG_BINDING_SHADOW_KEY_TYPE TBL_PREG_BINDING_SHADOW_KEY;

// The host variables: one process-wide set per class, one per column,
// named after the class and the column. A VARCHAR is its length and its
// characters; an 8-bit member travels in a 16-bit variable.
xui16 TBL_REG_BINDING_VCID;
xui32 TBL_REG_BINDING_mRowId;
// The column is of kind U8 with a one-byte member, so its values run from 0 to 255 although this
// variable could hold more. The same goes for bindState and deRegRsn.
xui16 TBL_REG_BINDING_instId;
xui64 TBL_REG_BINDING_bindId;
// The text variables have one character more than the column: VARCHAR(128) in kRegCols goes with
// 129 here, VARCHAR(1024) with 1025. Keep that step when a width changes.
XdiVarchar<129> TBL_REG_BINDING_canContact;
XdiVarchar<129> TBL_REG_BINDING_aor;
XdiVarchar<1025> TBL_REG_BINDING_contact;
xui32 TBL_REG_BINDING_contactInfoFlag;
XdiVarchar<129> TBL_REG_BINDING_fromUri;
XdiVarchar<129> TBL_REG_BINDING_sipCallId;
xui32 TBL_REG_BINDING_cseq;
XdiVarchar<65> TBL_REG_BINDING_uaInfo;
XdiVarchar<129> TBL_REG_BINDING_prid;
xui32 TBL_REG_BINDING_defaultRegiExpires;
xui32 TBL_REG_BINDING_minRegiExpires;
xui32 TBL_REG_BINDING_maxRegiExpires;
// For the four HEX columns (timeInfo, flags, assocUriList and multiAuthInfo) this size equals the
// member size in kRegCols, and both are one above the declared width: 97 and 97 against
// VARCHAR(96).
XdiVarchar<97> TBL_REG_BINDING_timeInfo;
xf32 TBL_REG_BINDING_qval;
xui32 TBL_REG_BINDING_expires;
xui16 TBL_REG_BINDING_bindState;
xui64 TBL_REG_BINDING_userPtr;
xui16 TBL_REG_BINDING_deRegRsn;
XdiVarchar<9> TBL_REG_BINDING_flags;
XdiVarchar<2565> TBL_REG_BINDING_assocUriList;
XdiVarchar<257> TBL_REG_BINDING_pathList;
XdiVarchar<4369> TBL_REG_BINDING_multiAuthInfo;
XdiVarchar<129> TBL_REG_BINDING_nonce;
xui32 TBL_REG_BINDING_nonceCnt;
XdiVarchar<129> TBL_REG_BINDING_opaque;

xui16 TBL_PREG_BINDING_VCID;
xui32 TBL_PREG_BINDING_mRowId;
xui64 TBL_PREG_BINDING_mBindId;
xui16 TBL_PREG_BINDING_mInstId;
XdiVarchar<129> TBL_PREG_BINDING_mAor;
XdiVarchar<129> TBL_PREG_BINDING_mPrid;
XdiVarchar<129> TBL_PREG_BINDING_mSipCallId;
XdiVarchar<129> TBL_PREG_BINDING_mCanContact;
// The contact column is narrower here than in the other table, 256 characters against 1024, so a
// contact that fits TBL_REG_BINDING may be too long for this one.
XdiVarchar<257> TBL_PREG_BINDING_mContact;
xui32 TBL_PREG_BINDING_mContactInfoFlag;
XdiVarchar<65> TBL_PREG_BINDING_mUaInfo;
XdiVarchar<257> TBL_PREG_BINDING_mUEAddr;
XdiVarchar<257> TBL_PREG_BINDING_mRmtAddr;
// This is signed, unlike expires in the other table. It has to agree with the I32 kind and the
// XDI_CT_XI32 type in kPregCols, so change the three together.
xi32 TBL_PREG_BINDING_mExpires;
XdiVarchar<129> TBL_PREG_BINDING_mServiceRte;
XdiVarchar<65> TBL_PREG_BINDING_mIK;
XdiVarchar<65> TBL_PREG_BINDING_mCK;
xui16 TBL_PREG_BINDING_mBindState;
xui16 TBL_PREG_BINDING_mPAssocURICnt;
XdiVarchar<1025> TBL_PREG_BINDING_mPAssocURI;
XdiVarchar<129> TBL_PREG_BINDING_mPKTUEIP;
// Despite the like name this column differs from flags in the other table: it is TEXT of 256
// characters, not HEX of 8, so values cannot be moved between the two unconverted.
XdiVarchar<257> TBL_PREG_BINDING_mFlags;
XdiVarchar<257> TBL_PREG_BINDING_mBindTime;

namespace {

// Unlike the macros of the location tables, this one adds the xdiRow_ prefix itself, so the rows
// say U8 or TEXT. The host variable is found by pasting m onto the class name, which ties the
// names of member and variable together.
#define RC(m, ddl, kind, ct, sz, off, key)                                                         \
    XDI_ROW_COL(TBL_REG_BINDING, m, ddl, xdiRow_##kind, ct, sz, off, key, TBL_REG_BINDING_##m)
#define PC(m, ddl, kind, ct, sz, off, key)                                                         \
    XDI_ROW_COL(TBL_PREG_BINDING, m, ddl, xdiRow_##kind, ct, sz, off, key, TBL_PREG_BINDING_##m)

// Offsets follow the sizes plus alignment gaps. The one-byte instId at 8 is followed by free bytes
// up to 16, where the 8-byte bindId starts; timeInfo takes 97 bytes from 1772 and ends at 1869, so
// the float qval moves up to 1872. Changing one size shifts the offsets after it. A new column
// also changes the 29 here, in kRegMeta and in sTable, and the 27 of the update request if it is
// to be updated.
const XdiRowCol kRegCols[29] = {
    RC(VCID, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 0, 0x10),
    RC(mRowId, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 4, 0x10),
    RC(instId, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 8, 0),
    RC(bindId, "NUMERIC(20)", U64, XDI_CT_XUI64, 8, 16, 0x01),
    RC(canContact, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 24, 0),
    RC(aor, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 152, 0),
    RC(contact, "VARCHAR(1024)", TEXT, XDI_CT_XC8, 1024, 280, 0),
    RC(contactInfoFlag, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 1304, 0),
    RC(fromUri, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 1308, 0),
    RC(sipCallId, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 1436, 0),
    RC(cseq, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 1564, 0),
    RC(uaInfo, "VARCHAR(64) NULL", TEXT, XDI_CT_XC8, 64, 1568, 0),
    RC(prid, "VARCHAR(128) NULL", TEXT, XDI_CT_XC8, 128, 1632, 0),
    RC(defaultRegiExpires, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 1760, 0),
    RC(minRegiExpires, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 1764, 0),
    RC(maxRegiExpires, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 1768, 0),
    RC(timeInfo, "VARCHAR(96)", HEX, XDI_CT_USERDEF, 97, 1772, 0),
    RC(qval, "REAL", F32, XDI_CT_XF32, 4, 1872, 0),
    RC(expires, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 1876, 0),
    RC(bindState, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 1880, 0),
    RC(userPtr, "NUMERIC(20)", U64, XDI_CT_XUI64, 8, 1888, 0),
    RC(deRegRsn, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 1896, 0),
    RC(flags, "VARCHAR(8)", HEX, XDI_CT_USERDEF, 9, 1897, 0),
    RC(assocUriList, "VARCHAR(2564)", HEX, XDI_CT_USERDEF, 2565, 1906, 0),
    RC(pathList, "VARCHAR(256) NULL", TEXT, XDI_CT_XC8, 256, 4471, 0),
    RC(multiAuthInfo, "VARCHAR(4368)", HEX, XDI_CT_USERDEF, 4369, 4727, 0),
    RC(nonce, "VARCHAR(128) NULL", TEXT, XDI_CT_XC8, 128, 9096, 0),
    RC(nonceCnt, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 9224, 0),
    RC(opaque, "VARCHAR(128) NULL", TEXT, XDI_CT_XC8, 128, 9228, 0),
};

// The order is not that of kRegCols: mBindId comes before mInstId here, so its index is 2 and not
// 3. Text members start straight after a one-byte member without a gap, as mAor does at 17, while
// the 32-bit mContactInfoFlag waits from 785 to 788 for its alignment.
const XdiRowCol kPregCols[23] = {
    PC(VCID, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 0, 0x10),
    PC(mRowId, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 4, 0x10),
    PC(mBindId, "NUMERIC(20)", U64, XDI_CT_XUI64, 8, 8, 0x01),
    PC(mInstId, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 16, 0),
    PC(mAor, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 17, 0),
    PC(mPrid, "VARCHAR(128) NULL", TEXT, XDI_CT_XC8, 128, 145, 0),
    PC(mSipCallId, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 273, 0),
    PC(mCanContact, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 401, 0),
    PC(mContact, "VARCHAR(256)", TEXT, XDI_CT_XC8, 256, 529, 0),
    PC(mContactInfoFlag, "NUMERIC(10)", U32, XDI_CT_XUI32, 4, 788, 0),
    PC(mUaInfo, "VARCHAR(64) NULL", TEXT, XDI_CT_XC8, 64, 792, 0),
    PC(mUEAddr, "VARCHAR(256)", TEXT, XDI_CT_XC8, 256, 856, 0),
    PC(mRmtAddr, "VARCHAR(256)", TEXT, XDI_CT_XC8, 256, 1112, 0),
    PC(mExpires, "NUMERIC(10)", I32, XDI_CT_XI32, 4, 1368, 0),
    PC(mServiceRte, "VARCHAR(128)", TEXT, XDI_CT_XC8, 128, 1372, 0),
    PC(mIK, "VARCHAR(64) NULL", TEXT, XDI_CT_XC8, 64, 1500, 0),
    PC(mCK, "VARCHAR(64) NULL", TEXT, XDI_CT_XC8, 64, 1564, 0),
    PC(mBindState, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 1628, 0),
    PC(mPAssocURICnt, "NUMERIC(3)", U8, XDI_CT_XUI8, 1, 1629, 0),
    PC(mPAssocURI, "VARCHAR(1024) NULL", TEXT, XDI_CT_XC8, 1024, 1630, 0),
    PC(mPKTUEIP, "VARCHAR(128) NULL", TEXT, XDI_CT_XC8, 128, 2654, 0),
    PC(mFlags, "VARCHAR(256)", TEXT, XDI_CT_XC8, 256, 2782, 0),
    PC(mBindTime, "VARCHAR(256)", TEXT, XDI_CT_XC8, 256, 3038, 0),
};

// The entry points' traces name this file, as the data house's do.
Boolean traceRow(const xc8* fn, Boolean entry) {
    // The callback answers in Boolean, so the result of dhTraceStep is mapped to uTrue or uFalse
    // instead of being passed through. The line number is that of this statement; fn names the
    // traced entry point.
    return dhTraceStep(__FILE_NAME__, __LINE__, fn, entry == uTrue) ? uTrue : uFalse;
}

// The key is the bind id alone; each sub-table made gets its unique index,
// and only a sub-table on every replication connection counts as made.
const XdiRowDdl kRegDdl = {"tbl_reg_binding_pk", "bindId", "tbl_reg_binding_uk", uFalse, uTrue};
// The key column is given as text and must match a name in kPregCols. The names of key and index
// differ from those in kRegDdl, so the two tables do not compete for one name. The last two flags
// are the reverse of those in the location tables.
const XdiRowDdl kPregDdl = {"tbl_preg_binding_pk", "mBindId", "tbl_preg_binding_uk", uFalse, uTrue};

// The meta rows are built from the column table, so a column is described once. This object has to
// stay below kRegCols: within a file, globals are initialised in the order of their definition.
const XdiRowMeta<29> kRegMeta(kRegCols);
const XdiRowMeta<23> kPregMeta(kPregCols);

} // namespace

// The pointer leads into the file-local kRegMeta, which lives as long as the process, so users of
// it have nothing to release. The length does not travel with it: there are 29 rows here and 23
// behind the next pointer.
const XdiColMeta* TBL_REG_BINDING_COL_META = kRegMeta.rows;
const XdiColMeta* TBL_PREG_BINDING_COL_META = kPregMeta.rows;

// An update request leaves out mRowId and the bind id; a delete request
// carries the row id (column 1) alone.
const XdiRowTable TBL_REG_BINDING::sTable = {"TBL_REG_BINDING",
                                             uTrue,
                                             kRegCols,
                                             29,
                                             "STMT_TBL_REG_BINDING",
                                             "CUR_TBL_REG_BINDING",
                                             LOG_APP,
                                             uTrue,
                                             nullptr,
                                             &TBL_REG_BINDING_SHADOW,
                                             sizeof(TBL_REG_BINDING_SHADOW_TYPE),
                                             27,
                                             &TBL_REG_BINDING_SHADOW_KEY,
                                             1,
                                             sizeof(TBL_REG_BINDING_SHADOW_KEY_TYPE),
                                             1,
                                             &kRegDdl,
                                             __FILE_NAME__,
                                             traceRow};
// The update count is 23 columns less mRowId and mBindId, which gives 21. The key index 1 is
// mRowId, counted from zero, and the 1 after the key size is the number of key columns. The
// nullptr stands where the location tables pass their shared last result, so dhLocLastResult does
// not report on this table.
const XdiRowTable TBL_PREG_BINDING::sTable = {"TBL_PREG_BINDING",
                                              uTrue,
                                              kPregCols,
                                              23,
                                              "STMT_TBL_PREG_BINDING",
                                              "CUR_TBL_PREG_BINDING",
                                              LOG_APP,
                                              uTrue,
                                              nullptr,
                                              &TBL_PREG_BINDING_SHADOW,
                                              sizeof(TBL_PREG_BINDING_SHADOW_TYPE),
                                              21,
                                              &TBL_PREG_BINDING_SHADOW_KEY,
                                              1,
                                              sizeof(TBL_PREG_BINDING_SHADOW_KEY_TYPE),
                                              1,
                                              &kPregDdl,
                                              __FILE_NAME__,
                                              traceRow};
