// The location tables of the database: their host variables, shadow
// buffers and column tables, which drive the row-table engine of the
// database layer, and their key constraints.
#include "T_SIPMSGLD.h"
#include "DhLog.h"

// The process-wide host variables, one per column.
xui16 SLD_SIPMSG_LDINFO_TBL_VCID;
xui32 SLD_SIPMSG_LDINFO_TBL_mRowId;
// The four text columns of the two tables share this size constant, while kLdCols and kWcCols
// declare 128 characters for them. The constant therefore has to cover 128 characters, and a wider
// column means changing both.
XdiVarchar<SLD_LOC_TEXT_SIZE> SLD_SIPMSG_LDINFO_TBL_mIdentity;
xui32 SLD_SIPMSG_LDINFO_TBL_mVCID;
xui32 SLD_SIPMSG_LDINFO_TBL_mInst;
xui16 SLD_UID_WCARD_TBL_VCID;
xui32 SLD_UID_WCARD_TBL_mRowId;
XdiVarchar<SLD_LOC_TEXT_SIZE> SLD_UID_WCARD_TBL_mWCard;
XdiVarchar<SLD_LOC_TEXT_SIZE> SLD_UID_WCARD_TBL_mVDN;
xui32 SLD_UID_WCARD_TBL_mVCID;
xui32 SLD_UID_WCARD_TBL_mInst;

// The table descriptors further down hold the addresses of these buffers, so they have to live as
// long as the process. There is one pair per table class, not one per object.
SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW;
SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY_TYPE SLD_SIPMSG_LDINFO_TBL_SHADOW_KEY;
SLD_UID_WCARD_TBL_SHADOW_TYPE SLD_UID_WCARD_TBL_SHADOW;
SLD_UID_WCARD_TBL_SHADOW_KEY_TYPE SLD_UID_WCARD_TBL_SHADOW_KEY;

namespace {

// The member name m is also pasted onto the class name to find the host variable: LD_COL(mInst,
// ...) refers to SLD_SIPMSG_LDINFO_TBL_mInst. A new column therefore needs a global of that exact
// name, or the table does not compile.
#define LD_COL(m, ddl, kind, ct, sz, off, key)                                                     \
    XDI_ROW_COL(SLD_SIPMSG_LDINFO_TBL, m, ddl, kind, ct, sz, off, key, SLD_SIPMSG_LDINFO_TBL_##m)
#define WC_COL(m, ddl, kind, ct, sz, off, key)                                                     \
    XDI_ROW_COL(SLD_UID_WCARD_TBL, m, ddl, kind, ct, sz, off, key, SLD_UID_WCARD_TBL_##m)

// The order counts, because sTable picks the delete key by index. The offsets follow from the
// sizes: three bytes stay free after the one-byte VCID so that mRowId starts at 4, and the 128
// bytes of mIdentity from 8 end at 136, where mVCID begins.
const XdiRowCol kLdCols[] = {
    LD_COL(VCID, "NUMERIC(3)", xdiRow_U8, XDI_CT_XUI8, 1, 0, XDI_COL_KEY_SHADOW),
    LD_COL(mRowId, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 4, 0),
    LD_COL(mIdentity, "VARCHAR(128)", xdiRow_TEXT, XDI_CT_XC8, 128, 8,
           XDI_COL_KEY_SHADOW | XDI_COL_KEY_PRIMARY),
    LD_COL(mVCID, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 136, 0),
    LD_COL(mInst, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 140, 0),
};
// The second text column moves the tail: mWCard runs from 8 to 136, mVDN from 136 to 264, and the
// two numbers follow at 264 and 268. mVDN carries no key flag, so it is plain data beside the key.
const XdiRowCol kWcCols[] = {
    WC_COL(VCID, "NUMERIC(3)", xdiRow_U8, XDI_CT_XUI8, 1, 0, XDI_COL_KEY_SHADOW),
    WC_COL(mRowId, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 4, 0),
    WC_COL(mWCard, "VARCHAR(128)", xdiRow_TEXT, XDI_CT_XC8, 128, 8,
           XDI_COL_KEY_SHADOW | XDI_COL_KEY_PRIMARY),
    WC_COL(mVDN, "VARCHAR(128)", xdiRow_TEXT, XDI_CT_XC8, 128, 136, 0),
    WC_COL(mVCID, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 264, 0),
    WC_COL(mInst, "NUMERIC(10)", xdiRow_U32, XDI_CT_XUI32, 4, 268, 0),
};

// Both location tables point at this one object, so it does not tell which of them a result came
// from. It starts with defined values, which a read before the first statement gets.
DhLocSqlResult gLastResult = {0, {'0', '0', '0', '0', '0', '\0'}};

// The entry points' traces name this file, as the data house's do.
Boolean traceRow(const xc8* fn, Boolean entry) {
    // __LINE__ is the number of this very line, whichever entry point is traced, so fn is what
    // tells the traces apart.
    return dhTraceStep(__FILE_NAME__, __LINE__, fn, entry == uTrue) ? uTrue : uFalse;
}

// The whole key is (VCID, text); a table on one replication connection
// only still counts as made.
const XdiRowDdl kLdDdl = {"SLD_UID_KEY", "VCID, mIdentity", nullptr, uTrue, uFalse};
// The column list is plain text that the compiler does not check against kWcCols, so renaming a
// key column means changing it here as well. The nullptr stands where the binding tables name a
// unique index.
const XdiRowDdl kWcDdl = {"SLD_UIDWC_KEY", "VCID, mWCard", nullptr, uTrue, uFalse};

} // namespace

// The key column (2) fills the delete key; an update sends every column.
const XdiRowTable SLD_SIPMSG_LDINFO_TBL::sTable = {"SLD_SIPMSG_LDINFO_TBL",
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
                                                   5,
                                                   &kLdDdl,
                                                   __FILE_NAME__,
                                                   traceRow};
// The values are matched by position and the counts are written by hand. A seventh column in
// kWcCols means raising all three sixes, and a column put before mWCard moves the key index 2,
// which counts from zero.
const XdiRowTable SLD_UID_WCARD_TBL::sTable = {"SLD_UID_WCARD_TBL",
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
                                               6,
                                               &kWcDdl,
                                               __FILE_NAME__,
                                               traceRow};

// The caller gets a reference to the shared object, not a copy. Copy the result before working
// with either location table again if the old value is still needed.
const DhLocSqlResult& dhLocLastResult() {
    return gLastResult;
}
