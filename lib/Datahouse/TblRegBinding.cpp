// The registration binding tables. Both classes share one column-driven
// engine: a class is its table name, its column list and its process-wide
// host variables.
#include "TblRegBinding.h"

#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiApp.h"
#include "XdiConn.h"
#include "XdiString.h"
#include "XdiUtil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

TBL_REG_BINDING_SHADOW_TYPE TBL_REG_BINDING_SHADOW;
TBL_REG_BINDING_SHADOW_KEY_TYPE TBL_REG_BINDING_SHADOW_KEY;
TBL_PREG_BINDING_SHADOW_TYPE TBL_PREG_BINDING_SHADOW;
TBL_PREG_BINDING_SHADOW_KEY_TYPE TBL_PREG_BINDING_SHADOW_KEY;

// The host variables: one process-wide set per class, one per column,
// named after the class and the column. A VARCHAR is its length and its
// characters; an 8-bit member travels in a 16-bit variable.
template <int N> struct HvVarchar {
    xi32 len;
    xc8 arr[N];
};

xui16 TBL_REG_BINDING_VCID;
xui32 TBL_REG_BINDING_mRowId;
xui16 TBL_REG_BINDING_instId;
xui64 TBL_REG_BINDING_bindId;
HvVarchar<129> TBL_REG_BINDING_canContact;
HvVarchar<129> TBL_REG_BINDING_aor;
HvVarchar<1025> TBL_REG_BINDING_contact;
xui32 TBL_REG_BINDING_contactInfoFlag;
HvVarchar<129> TBL_REG_BINDING_fromUri;
HvVarchar<129> TBL_REG_BINDING_sipCallId;
xui32 TBL_REG_BINDING_cseq;
HvVarchar<65> TBL_REG_BINDING_uaInfo;
HvVarchar<129> TBL_REG_BINDING_prid;
xui32 TBL_REG_BINDING_defaultRegiExpires;
xui32 TBL_REG_BINDING_minRegiExpires;
xui32 TBL_REG_BINDING_maxRegiExpires;
HvVarchar<97> TBL_REG_BINDING_timeInfo;
xf32 TBL_REG_BINDING_qval;
xui32 TBL_REG_BINDING_expires;
xui16 TBL_REG_BINDING_bindState;
xui64 TBL_REG_BINDING_userPtr;
xui16 TBL_REG_BINDING_deRegRsn;
HvVarchar<9> TBL_REG_BINDING_flags;
HvVarchar<2565> TBL_REG_BINDING_assocUriList;
HvVarchar<257> TBL_REG_BINDING_pathList;
HvVarchar<4369> TBL_REG_BINDING_multiAuthInfo;
HvVarchar<129> TBL_REG_BINDING_nonce;
xui32 TBL_REG_BINDING_nonceCnt;
HvVarchar<129> TBL_REG_BINDING_opaque;

xui16 TBL_PREG_BINDING_VCID;
xui32 TBL_PREG_BINDING_mRowId;
xui64 TBL_PREG_BINDING_mBindId;
xui16 TBL_PREG_BINDING_mInstId;
HvVarchar<129> TBL_PREG_BINDING_mAor;
HvVarchar<129> TBL_PREG_BINDING_mPrid;
HvVarchar<129> TBL_PREG_BINDING_mSipCallId;
HvVarchar<129> TBL_PREG_BINDING_mCanContact;
HvVarchar<257> TBL_PREG_BINDING_mContact;
xui32 TBL_PREG_BINDING_mContactInfoFlag;
HvVarchar<65> TBL_PREG_BINDING_mUaInfo;
HvVarchar<257> TBL_PREG_BINDING_mUEAddr;
HvVarchar<257> TBL_PREG_BINDING_mRmtAddr;
xi32 TBL_PREG_BINDING_mExpires;
HvVarchar<129> TBL_PREG_BINDING_mServiceRte;
HvVarchar<65> TBL_PREG_BINDING_mIK;
HvVarchar<65> TBL_PREG_BINDING_mCK;
xui16 TBL_PREG_BINDING_mBindState;
xui16 TBL_PREG_BINDING_mPAssocURICnt;
HvVarchar<1025> TBL_PREG_BINDING_mPAssocURI;
HvVarchar<129> TBL_PREG_BINDING_mPKTUEIP;
HvVarchar<257> TBL_PREG_BINDING_mFlags;
HvVarchar<257> TBL_PREG_BINDING_mBindTime;

namespace {

enum ColKind { kU8, kU32, kI32, kU64, kF32, kTxt, kHex };

struct Col {
    const xc8* name;
    const xc8* ddl;
    ColKind kind;
    xsize_t memOff;
    xi32 memSize; // text: capacity with the NUL; record: bytes
    XdiColType ctype;
    xi32 shSize;
    xi32 shOff;
    xi32 key;
};

#define RC(m, ddl, kind, ct, sz, off, key)                                                         \
    {                                                                                              \
#m, ddl, kind, offsetof(TBL_REG_BINDING, m),                                               \
            static_cast < xi32>(sizeof(TBL_REG_BINDING::m)), ct, sz, off, key                      \
    }
#define PC(m, ddl, kind, ct, sz, off, key)                                                         \
    {                                                                                              \
#m, ddl, kind, offsetof(TBL_PREG_BINDING, m),                                              \
            static_cast < xi32>(sizeof(TBL_PREG_BINDING::m)), ct, sz, off, key                     \
    }

const Col kRegCols[29] = {
    RC(VCID, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 0, 0x10),
    RC(mRowId, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 4, 0x10),
    RC(instId, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 8, 0),
    RC(bindId, "NUMERIC(20)", kU64, XDI_CT_XUI64, 8, 16, 0x01),
    RC(canContact, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 24, 0),
    RC(aor, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 152, 0),
    RC(contact, "VARCHAR(1024)", kTxt, XDI_CT_XC8, 1024, 280, 0),
    RC(contactInfoFlag, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 1304, 0),
    RC(fromUri, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 1308, 0),
    RC(sipCallId, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 1436, 0),
    RC(cseq, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 1564, 0),
    RC(uaInfo, "VARCHAR(64) NULL", kTxt, XDI_CT_XC8, 64, 1568, 0),
    RC(prid, "VARCHAR(128) NULL", kTxt, XDI_CT_XC8, 128, 1632, 0),
    RC(defaultRegiExpires, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 1760, 0),
    RC(minRegiExpires, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 1764, 0),
    RC(maxRegiExpires, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 1768, 0),
    RC(timeInfo, "VARCHAR(96)", kHex, XDI_CT_USERDEF, 97, 1772, 0),
    RC(qval, "REAL", kF32, XDI_CT_XF32, 4, 1872, 0),
    RC(expires, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 1876, 0),
    RC(bindState, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 1880, 0),
    RC(userPtr, "NUMERIC(20)", kU64, XDI_CT_XUI64, 8, 1888, 0),
    RC(deRegRsn, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 1896, 0),
    RC(flags, "VARCHAR(8)", kHex, XDI_CT_USERDEF, 9, 1897, 0),
    RC(assocUriList, "VARCHAR(2564)", kHex, XDI_CT_USERDEF, 2565, 1906, 0),
    RC(pathList, "VARCHAR(256) NULL", kTxt, XDI_CT_XC8, 256, 4471, 0),
    RC(multiAuthInfo, "VARCHAR(4368)", kHex, XDI_CT_USERDEF, 4369, 4727, 0),
    RC(nonce, "VARCHAR(128) NULL", kTxt, XDI_CT_XC8, 128, 9096, 0),
    RC(nonceCnt, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 9224, 0),
    RC(opaque, "VARCHAR(128) NULL", kTxt, XDI_CT_XC8, 128, 9228, 0),
};

const Col kPregCols[23] = {
    PC(VCID, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 0, 0x10),
    PC(mRowId, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 4, 0x10),
    PC(mBindId, "NUMERIC(20)", kU64, XDI_CT_XUI64, 8, 8, 0x01),
    PC(mInstId, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 16, 0),
    PC(mAor, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 17, 0),
    PC(mPrid, "VARCHAR(128) NULL", kTxt, XDI_CT_XC8, 128, 145, 0),
    PC(mSipCallId, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 273, 0),
    PC(mCanContact, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 401, 0),
    PC(mContact, "VARCHAR(256)", kTxt, XDI_CT_XC8, 256, 529, 0),
    PC(mContactInfoFlag, "NUMERIC(10)", kU32, XDI_CT_XUI32, 4, 788, 0),
    PC(mUaInfo, "VARCHAR(64) NULL", kTxt, XDI_CT_XC8, 64, 792, 0),
    PC(mUEAddr, "VARCHAR(256)", kTxt, XDI_CT_XC8, 256, 856, 0),
    PC(mRmtAddr, "VARCHAR(256)", kTxt, XDI_CT_XC8, 256, 1112, 0),
    PC(mExpires, "NUMERIC(10)", kI32, XDI_CT_XI32, 4, 1368, 0),
    PC(mServiceRte, "VARCHAR(128)", kTxt, XDI_CT_XC8, 128, 1372, 0),
    PC(mIK, "VARCHAR(64) NULL", kTxt, XDI_CT_XC8, 64, 1500, 0),
    PC(mCK, "VARCHAR(64) NULL", kTxt, XDI_CT_XC8, 64, 1564, 0),
    PC(mBindState, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 1628, 0),
    PC(mPAssocURICnt, "NUMERIC(3)", kU8, XDI_CT_XUI8, 1, 1629, 0),
    PC(mPAssocURI, "VARCHAR(1024) NULL", kTxt, XDI_CT_XC8, 1024, 1630, 0),
    PC(mPKTUEIP, "VARCHAR(128) NULL", kTxt, XDI_CT_XC8, 128, 2654, 0),
    PC(mFlags, "VARCHAR(256)", kTxt, XDI_CT_XC8, 256, 2782, 0),
    PC(mBindTime, "VARCHAR(256)", kTxt, XDI_CT_XC8, 256, 3038, 0),
};

// The largest VARCHAR host variable: multiAuthInfo's 4368 digits and a NUL.
const xi32 kHvTextMax = 4369;

// One column's host variable: a number's own variable, or a VARCHAR's
// length and characters.
struct HostVar {
    void* num;
    xi32* len;
    xc8* arr;
};

struct Table {
    const xc8* name;    // TBL_REG_BINDING
    const xc8* lower;   // tbl_reg_binding
    const xc8* keyName; // the primary key column
    const Col* cols;
    xi32 colCnt;
    xi32 rowSize;
    void* shadow;
    xui32* shadowKey;
    const xc8* stmtName;
    const xc8* curName;
    HostVar* hv;
};

#define HV_NUM(v)                                                                                  \
    { &(v), nullptr, nullptr }
#define HV_TXT(v)                                                                                  \
    { nullptr, &(v).len, (v).arr }
HostVar gRegHv[29] = {
    HV_NUM(TBL_REG_BINDING_VCID),           HV_NUM(TBL_REG_BINDING_mRowId),
    HV_NUM(TBL_REG_BINDING_instId),         HV_NUM(TBL_REG_BINDING_bindId),
    HV_TXT(TBL_REG_BINDING_canContact),     HV_TXT(TBL_REG_BINDING_aor),
    HV_TXT(TBL_REG_BINDING_contact),        HV_NUM(TBL_REG_BINDING_contactInfoFlag),
    HV_TXT(TBL_REG_BINDING_fromUri),        HV_TXT(TBL_REG_BINDING_sipCallId),
    HV_NUM(TBL_REG_BINDING_cseq),           HV_TXT(TBL_REG_BINDING_uaInfo),
    HV_TXT(TBL_REG_BINDING_prid),           HV_NUM(TBL_REG_BINDING_defaultRegiExpires),
    HV_NUM(TBL_REG_BINDING_minRegiExpires), HV_NUM(TBL_REG_BINDING_maxRegiExpires),
    HV_TXT(TBL_REG_BINDING_timeInfo),       HV_NUM(TBL_REG_BINDING_qval),
    HV_NUM(TBL_REG_BINDING_expires),        HV_NUM(TBL_REG_BINDING_bindState),
    HV_NUM(TBL_REG_BINDING_userPtr),        HV_NUM(TBL_REG_BINDING_deRegRsn),
    HV_TXT(TBL_REG_BINDING_flags),          HV_TXT(TBL_REG_BINDING_assocUriList),
    HV_TXT(TBL_REG_BINDING_pathList),       HV_TXT(TBL_REG_BINDING_multiAuthInfo),
    HV_TXT(TBL_REG_BINDING_nonce),          HV_NUM(TBL_REG_BINDING_nonceCnt),
    HV_TXT(TBL_REG_BINDING_opaque)};
HostVar gPregHv[23] = {
    HV_NUM(TBL_PREG_BINDING_VCID),          HV_NUM(TBL_PREG_BINDING_mRowId),
    HV_NUM(TBL_PREG_BINDING_mBindId),       HV_NUM(TBL_PREG_BINDING_mInstId),
    HV_TXT(TBL_PREG_BINDING_mAor),          HV_TXT(TBL_PREG_BINDING_mPrid),
    HV_TXT(TBL_PREG_BINDING_mSipCallId),    HV_TXT(TBL_PREG_BINDING_mCanContact),
    HV_TXT(TBL_PREG_BINDING_mContact),      HV_NUM(TBL_PREG_BINDING_mContactInfoFlag),
    HV_TXT(TBL_PREG_BINDING_mUaInfo),       HV_TXT(TBL_PREG_BINDING_mUEAddr),
    HV_TXT(TBL_PREG_BINDING_mRmtAddr),      HV_NUM(TBL_PREG_BINDING_mExpires),
    HV_TXT(TBL_PREG_BINDING_mServiceRte),   HV_TXT(TBL_PREG_BINDING_mIK),
    HV_TXT(TBL_PREG_BINDING_mCK),           HV_NUM(TBL_PREG_BINDING_mBindState),
    HV_NUM(TBL_PREG_BINDING_mPAssocURICnt), HV_TXT(TBL_PREG_BINDING_mPAssocURI),
    HV_TXT(TBL_PREG_BINDING_mPKTUEIP),      HV_TXT(TBL_PREG_BINDING_mFlags),
    HV_TXT(TBL_PREG_BINDING_mBindTime)};
#undef HV_NUM
#undef HV_TXT

Table gReg = {"TBL_REG_BINDING",
              "tbl_reg_binding",
              "bindId",
              kRegCols,
              29,
              9360,
              &TBL_REG_BINDING_SHADOW,
              &TBL_REG_BINDING_SHADOW_KEY.mRowId,
              "STMT_TBL_REG_BINDING",
              "CUR_TBL_REG_BINDING",
              gRegHv};
Table gPreg = {"TBL_PREG_BINDING",
               "tbl_preg_binding",
               "mBindId",
               kPregCols,
               23,
               3296,
               &TBL_PREG_BINDING_SHADOW,
               &TBL_PREG_BINDING_SHADOW_KEY.mRowId,
               "STMT_TBL_PREG_BINDING",
               "CUR_TBL_PREG_BINDING",
               gPregHv};

// The VARCHAR capacity of a column's host variable.
xi32 hvCap(const Col& c) {
    return c.kind == kHex ? 2 * c.memSize + 1 : c.memSize;
}

// ------------------------------------------------------------ statement text

// Appends to a fixed buffer; once an addition does not fit, the text is refused.
class Text {
  public:
    Text(xc8* buf, xsize_t size) : mBuf(buf), mSize(size) { mBuf[0] = '\0'; }
    Text& add(const xc8* s, xsize_t n) {
        if (!mOk || mLen + n >= mSize) {
            mOk = false;
            return *this;
        }
        memcpy(mBuf + mLen, s, n);
        mLen += n;
        mBuf[mLen] = '\0';
        return *this;
    }
    Text& add(const xc8* s) { return add(s, strlen(s)); }
    Text& fmt(const xc8* f, ...) __attribute__((format(printf, 2, 3))) {
        xc8 tmp[64];
        va_list ap;
        va_start(ap, f);
        int n = vsnprintf(tmp, sizeof tmp, f, ap);
        va_end(ap);
        return add(tmp, static_cast<xsize_t>(n));
    }
    // A value between single quotes, each quote inside doubled.
    Text& quoted(const xc8* s) {
        add("'", 1);
        for (const xc8* p = s; *p != '\0'; ++p)
            add(*p == '\'' ? "''" : p, *p == '\'' ? 2 : 1);
        return add("'", 1);
    }
    bool ok() const { return mOk; }

  private:
    xc8* mBuf;
    xsize_t mSize;
    xsize_t mLen = 0;
    bool mOk = true;
};

bool refuse(const xc8* op, const xc8* what) {
    DLOG(LOG_CRIT, "%s> SQL TOO LONG ERROR: %s does not fit: statement refused", op, what);
    sql_stmt[0] = '\0';
    return false;
}

// expr and where of the operation: true with where set, or false (logged).
bool buildWhere(const xc8* op, xc8* where, xsize_t size, const xc8* cond, va_list ap) {
    static xc8 expr[65537];
    where[0] = '\0';
    int n = vsnprintf(expr, sizeof expr, cond != nullptr ? cond : "", ap);
    if (n < 0 || static_cast<xsize_t>(n) >= sizeof expr)
        return refuse(op, "condition");
    if (n == 0)
        return true;
    Text w(where, size);
    w.add(" WHERE ").add(expr, static_cast<xsize_t>(n));
    return w.ok() ? true : refuse(op, "clause");
}

// ------------------------------------------------------------ host variables

xc8* mem(void* row, const Col& c) {
    return static_cast<xc8*>(row) + c.memOff;
}

void copyText(xc8* dst, xsize_t cap, const xc8* src, xsize_t srcCap) {
    xsize_t n = strnlen(src, srcCap);
    if (n > cap - 1)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void loadHv(const Table& t, void* row, bool hexOnly) {
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const Col& c = t.cols[i];
        HostVar& h = t.hv[i];
        const xc8* m = mem(row, c);
        if (hexOnly && c.kind != kHex)
            continue;
        switch (c.kind) {
        case kU8:
            *static_cast<xui16*>(h.num) = *reinterpret_cast<const xui8*>(m);
            break;
        case kU32:
            memcpy(h.num, m, 4);
            break;
        case kI32:
            memcpy(h.num, m, 4);
            break;
        case kU64:
            memcpy(h.num, m, 8);
            break;
        case kF32:
            memcpy(h.num, m, 4);
            break;
        case kTxt:
            copyText(h.arr, static_cast<xsize_t>(c.memSize), m, static_cast<xsize_t>(c.memSize));
            *h.len = static_cast<xi32>(strlen(h.arr));
            break;
        case kHex:
            xdiBin2HexStr(reinterpret_cast<const xuc8*>(m), static_cast<xui32>(c.memSize), h.arr);
            *h.len = 2 * c.memSize;
            break;
        }
    }
}

void zeroHv(const Table& t) {
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const Col& c = t.cols[i];
        HostVar& h = t.hv[i];
        switch (c.kind) {
        case kU8:
            *static_cast<xui16*>(h.num) = 0;
            break;
        case kU32:
            *static_cast<xui32*>(h.num) = 0;
            break;
        case kI32:
            *static_cast<xi32*>(h.num) = 0;
            break;
        case kU64:
            *static_cast<xui64*>(h.num) = 0;
            break;
        case kF32:
            *static_cast<xf32*>(h.num) = 0.0f;
            break;
        case kTxt:
            *h.len = 0;
            h.arr[0] = '\0';
            break;
        case kHex:
            xdiSetBin2HexStr(0, static_cast<xui32>(c.memSize), h.arr);
            *h.len = 2 * c.memSize;
            break;
        }
    }
}

void storeHv(const Table& t, void* row) {
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const Col& c = t.cols[i];
        HostVar& h = t.hv[i];
        xc8* m = mem(row, c);
        switch (c.kind) {
        case kU8:
            *reinterpret_cast<xui8*>(m) = static_cast<xui8>(*static_cast<xui16*>(h.num) & 0xFF);
            break;
        case kU32:
            memcpy(m, h.num, 4);
            break;
        case kI32:
            memcpy(m, h.num, 4);
            break;
        case kU64:
            memcpy(m, h.num, 8);
            break;
        case kF32:
            memcpy(m, h.num, 4);
            break;
        case kTxt:
        case kHex: {
            xi32 cap = hvCap(c);
            xi32 n = *h.len < 0 ? 0 : (*h.len > cap - 1 ? cap - 1 : *h.len);
            h.arr[n] = '\0';
            if (c.kind == kTxt) {
                copyText(m, static_cast<xsize_t>(c.memSize), h.arr, static_cast<xsize_t>(n));
            } else {
                // A short image leaves the record's remaining bytes zero.
                xuc8 bin[kHvTextMax / 2 + 1];
                memset(bin, 0, sizeof bin);
                xui32 got = 0;
                xdiHexStr2Bin(h.arr, bin, &got);
                memcpy(m, bin, static_cast<xsize_t>(c.memSize));
            }
            break;
        }
        }
    }
}

ulpHostVar hvEntry(const Col& c, HostVar& h, xi16 dir) {
    ulpHostVar e;
    memset(&e, 0, sizeof e);
    e.mInOut = dir;
    e.mUnsign = 1;
    switch (c.kind) {
    case kU8:
        e.mHostVar = h.num;
        e.mSizeof = 2;
        e.mType = ulpHv_SHORT;
        break;
    case kU32:
        e.mHostVar = h.num;
        e.mSizeof = 4;
        e.mType = ulpHv_INT;
        break;
    case kI32:
        e.mHostVar = h.num;
        e.mSizeof = 4;
        e.mType = ulpHv_INT;
        e.mUnsign = 0;
        break;
    case kU64:
        e.mHostVar = h.num;
        e.mSizeof = 8;
        e.mType = ulpHv_LONG;
        break;
    case kF32:
        e.mHostVar = h.num;
        e.mSizeof = 4;
        e.mType = ulpHv_FLOAT;
        e.mUnsign = 0;
        break;
    case kTxt:
    case kHex:
        e.mHostVar = h.arr;
        e.mHostInd = h.len;
        e.mLen = hvCap(c);
        e.mMaxlen = hvCap(c);
        e.mType = ulpHv_VARCHAR;
        e.mUnsign = 0;
        break;
    }
    return e;
}

// ------------------------------------------------------------ running

void send(xi32 kind, const xc8* stmt, const xc8* stmtName, const xc8* curName,
          ulpHostVar* hv = nullptr, xi32 hvCnt = 0, xi32 sqlinfo = 0) {
    ulpSqlstmt s;
    memset(&s, 0, sizeof s);
    s.stmttype = kind;
    s.stmt = const_cast<xc8*>(stmt);
    s.stmtname = const_cast<xc8*>(stmtName);
    s.curname = const_cast<xc8*>(curName);
    s.hostvalue = hv;
    s.numofhostvar = hvCnt;
    s.sqlinfo = sqlinfo;
    xdiEsqlDo(pConnName, &s);
}

// The main connection check; false (pConnName cleared) when it is down.
bool connUp(const xc8* op) {
    if (gXdiConn.mDbConn.mConnStatus == 0) {
        pConnName = nullptr;
        return false;
    }
    pConnName = gXdiConn.mGetDbConnName();
    DLOG(LOG_DEB3, "%s> conn(%s)", op, pConnName);
    return true;
}

void autocommit() {
    send(ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, gAutoCommitFlag ? 1 : 0);
}

// The outcome of the last statement. The lines name the operation and the
// SQLSTATE only: statement texts hold authentication values.
XdiRtn outcome(const xc8* op) {
    xi32 code = ulpGetSqlca()->sqlcode;
    const xc8* state = ulpGetSqlstate();
    switch (code) {
    case 0:
        return xdiRtn_SUCCESS;
    case 100:
        DLOG(LOG_DEB0, "%s> [%d:%s]", op, *ulpGetSqlcode(), state);
        return xdiRtn_NO_DATA;
    case -1:
    case 1:
    case -2:
        DLOG(LOG_MAJ, "%s> FAIL: [%d:%s]", op, *ulpGetSqlcode(), state);
        if (state != nullptr && state[0] == '0' && state[1] == '8') {
            gXdiConn.mCloseDbConn();
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    default:
        DLOG(LOG_MAJ, "%s> FAIL: unknown sqlcode(%d) SQLSTATE(%s)", op, code, state);
        return xdiRtn_SQL_ERROR;
    }
}

XdiRtn doInsert(const Table& t, void* row, xui32 vcid) {
    const xc8* op = "mInsert";
    loadHv(t, row, false);
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("INSERT INTO ").add(t.name).fmt("_%u (", vcid);
    for (xi32 i = 0; i < t.colCnt; ++i)
        s.add(i == 0 ? "" : ",").add(t.cols[i].name);
    s.add(") VALUES (");
    for (xi32 i = 0; i < t.colCnt; ++i)
        s.add(i == 0 ? "?" : ",?");
    s.add(")");
    if (!s.ok() && !refuse(op, "statement"))
        return xdiRtn_INVALID_VALUE;
    if (!connUp(op))
        return xdiRtn_INVAILD_HANDLE;
    ulpHostVar hv[29];
    for (xi32 i = 0; i < t.colCnt; ++i)
        hv[i] = hvEntry(t.cols[i], t.hv[i], ulpHv_IN);
    autocommit();
    send(ulpStmt_PREPARE, sql_stmt, t.stmtName, nullptr);
    send(ulpStmt_EXECUTE, nullptr, t.stmtName, nullptr, hv, t.colCnt);
    return outcome(op);
}

XdiRtn doUpdate(const Table& t, void* row, xui32 vcid, const xc8* cond, va_list ap) {
    const xc8* op = "mUpdate";
    static xc8 where[65537];
    loadHv(t, row, true);
    if (!buildWhere(op, where, sizeof where, cond, ap))
        return xdiRtn_INVALID_VALUE;
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("UPDATE ").add(t.name).fmt("_%u SET ", vcid);
    bool first = true;
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const Col& c = t.cols[i];
        if (c.key == 0x01)
            continue;
        const xc8* m = mem(row, c);
        s.add(first ? "" : ", ").add(c.name).add(" = ");
        first = false;
        if (i == 0) {
            s.fmt("%d", *reinterpret_cast<const xui8*>(m));
            continue;
        }
        switch (c.kind) {
        case kU8:
            s.fmt("%u", *reinterpret_cast<const xui8*>(m));
            break;
        case kU32: {
            xui32 v;
            memcpy(&v, m, 4);
            s.fmt("%u", v);
            break;
        }
        case kI32: {
            xi32 v;
            memcpy(&v, m, 4);
            s.fmt("%d", v);
            break;
        }
        case kU64: {
            xui64 v;
            memcpy(&v, m, 8);
            s.fmt("%llu", static_cast<unsigned long long>(v));
            break;
        }
        case kF32: {
            xf32 v;
            memcpy(&v, m, 4);
            s.fmt("%f", static_cast<double>(v));
            break;
        }
        case kTxt: {
            xc8 tmp[1025];
            copyText(tmp, static_cast<xsize_t>(c.memSize), m, static_cast<xsize_t>(c.memSize));
            s.quoted(tmp);
            break;
        }
        case kHex:
            s.quoted(t.hv[i].arr);
            break;
        }
    }
    s.add(" ").add(where);
    if (!s.ok() && !refuse(op, "statement"))
        return xdiRtn_INVALID_VALUE;
    if (!connUp(op))
        return xdiRtn_INVAILD_HANDLE;
    autocommit();
    send(ulpStmt_EXEC_IMMEDIATE, sql_stmt, nullptr, nullptr);
    return outcome(op);
}

XdiRtn doDelete(const Table& t, xui32 vcid, const xc8* cond, va_list ap) {
    const xc8* op = "mDelete";
    static xc8 where[65537];
    if (!buildWhere(op, where, sizeof where, cond, ap))
        return xdiRtn_INVALID_VALUE;
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("DELETE FROM ").add(t.name).fmt("_%u", vcid).add(where);
    if (!s.ok() && !refuse(op, "statement"))
        return xdiRtn_INVALID_VALUE;
    if (!connUp(op))
        return xdiRtn_INVAILD_HANDLE;
    autocommit();
    send(ulpStmt_EXEC_IMMEDIATE, sql_stmt, nullptr, nullptr);
    return outcome(op);
}

XdiRtn fetch(const Table& t, void* row, const xc8* op) {
    ulpHostVar hv[29];
    for (xi32 i = 0; i < t.colCnt; ++i)
        hv[i] = hvEntry(t.cols[i], t.hv[i], ulpHv_OUT);
    send(ulpStmt_FETCH, nullptr, nullptr, t.curName, hv, t.colCnt);
    XdiRtn r = outcome(op);
    if (r == xdiRtn_SUCCESS)
        storeHv(t, row);
    return r;
}

XdiRtn doSelect(const Table& t, void* row, xui32 vcid, const xc8* cond, va_list ap) {
    const xc8* op = "mSelect";
    static xc8 where[65537];
    if (!buildWhere(op, where, sizeof where, cond, ap))
        return xdiRtn_INVALID_VALUE;
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("SELECT ");
    for (xi32 i = 0; i < t.colCnt; ++i)
        s.add(i == 0 ? "" : ", ").add(t.cols[i].name);
    s.add(" FROM ").add(t.name).fmt("_%u", vcid).add(where);
    if (!s.ok() && !refuse(op, "statement"))
        return xdiRtn_INVALID_VALUE;
    if (!connUp(op))
        return xdiRtn_INVAILD_HANDLE;
    zeroHv(t);
    send(ulpStmt_CLOSE, nullptr, nullptr, t.curName);
    send(ulpStmt_PREPARE, sql_stmt, t.stmtName, nullptr);
    send(ulpStmt_DECLARE_CURSOR, nullptr, t.stmtName, t.curName);
    send(ulpStmt_OPEN, nullptr, nullptr, t.curName);
    return fetch(t, row, op);
}

XdiRtn doSelectNext(const Table& t, void* row) {
    const xc8* op = "mSelectNext";
    if (!connUp(op))
        return xdiRtn_INVAILD_HANDLE;
    zeroHv(t);
    return fetch(t, row, op);
}

// ------------------------------------------------------------ tables

XdiRtn createIndex(const Table& t, xc8* connName, xui32 vcid, const xc8* indexName, Boolean unique,
                   xi32 type, const xc8* columns) {
    static XdiString s;
    s.mInit();
    s << "CREATE " << (unique ? "UNIQUE " : "") << "INDEX " << indexName << "_" << vcid << " ON "
      << t.name << "_" << vcid << "(" << columns << " ) INDEXTYPE IS " << xdiIdxType2Str(type);
    if (s.mIsOverflow())
        return xdiRtn_SQL_ERROR;
    return xdiAltibaseSQLExecute(connName, "%s", s.mGet());
}

XdiRtn dropIndex(xc8* connName, xui32 vcid, const xc8* indexName) {
    static XdiString s;
    s.mInit();
    s << "DROP INDEX " << indexName << "_" << vcid;
    if (s.mIsOverflow())
        return xdiRtn_SQL_ERROR;
    return xdiAltibaseSQLExecute(connName, "%s", s.mGet());
}

bool repConnBad(xi32 j) {
    return j >= 2 || gXdiConn.mRepConn[j].mConnStatus == 0;
}

// Drops the sub-table on the replication connections that only[] marks
// (null: every one), after taking it out of the replication when allowed.
XdiRtn dropOn(const Table& t, xui32 vcid, const bool* only, bool delRep) {
    const xc8* op = "mDropTable";
    if (gXdiConn.mEstablishRepConn(1) == 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    if (delRep && gXdiConn.mConnScfg.mRepName[0] != '\0') {
        XdiRtn r = xdiDelReplication(t.name, vcid);
        if (r != xdiRtn_SUCCESS)
            DLOG(LOG_CRIT, "%s> ALTER REPLICATION DROP ERROR(%d)", op, r);
    }
    gXdiConn.mCloseRepConn();
    if (gXdiConn.mEstablishRepConn(0) == 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    XdiRtn rtn = xdiRtn_SUCCESS;
    for (xi32 j = 0; j < gXdiConn.mRepCnt; ++j) {
        if (repConnBad(j)) {
            DLOG(LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", op);
            continue;
        }
        if (only != nullptr && !only[j])
            continue;
        XdiRtn r =
            xdiAltibaseSQLExecute(gXdiConn.mGetRepConnName(j), "DROP TABLE %s_%u", t.name, vcid);
        if (r != xdiRtn_SUCCESS) {
            DLOG(LOG_CRIT, "%s> DROP TABLE %s ERROR(%d)", op, t.name, r);
            rtn = r;
        } else {
            DLOG(LOG_CRIT, "%s> DROP TABLE %s SUCCESS(%d)", op, t.name, 0);
        }
    }
    gXdiConn.mCloseRepConn();
    return rtn;
}

XdiRtn createTable(const Table& t, xui32 vcid) {
    const xc8* op = "mCreateTable";
    if (gXdiConn.mEstablishRepConn(0) == 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    static XdiString ddl;
    ddl.mInit();
    ddl << "CREATE TABLE " << t.name << "_" << vcid << " (";
    for (xi32 i = 0; i < t.colCnt; ++i)
        ddl << " " << t.cols[i].name << " " << t.cols[i].ddl << ",";
    ddl << " CONSTRAINT " << t.lower << "_pk_" << vcid << " PRIMARY KEY (" << t.keyName << ")"
        << " )";
    xc8 ukName[64];
    snprintf(ukName, sizeof ukName, "%s_uk", t.lower);

    xi32 tableCnt = 0, failCnt = 0;
    XdiRtn failRtn = xdiRtn_SUCCESS;
    bool created[XDI_REP_HOST_NUM] = {false, false};
    bool preexisting = false;
    for (xi32 j = 0; j < gXdiConn.mRepCnt; ++j) {
        if (repConnBad(j)) {
            DLOG(LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", op);
            continue;
        }
        xc8* conn = gXdiConn.mGetRepConnName(j);
        if (xdiAltibaseExistTable(conn, t.name, vcid) == xdiRtn_EXIST) {
            ++tableCnt;
            preexisting = true;
            DLOG(LOG_INFO, "%s> TABLE %s EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", op,
                 t.name, conn, j, tableCnt, gXdiConn.mRepCnt);
            continue;
        }
        DLOG(LOG_CRIT, "%s> TABLE %s NOT EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", op,
             t.name, conn, j, tableCnt, gXdiConn.mRepCnt);
        XdiRtn r =
            ddl.mIsOverflow() ? xdiRtn_SQL_ERROR : xdiAltibaseSQLExecute(conn, "%s", ddl.mGet());
        if (r != xdiRtn_SUCCESS) {
            DLOG(LOG_CRIT, "%s> CREATE TABLE %s ERROR: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)",
                 op, t.name, conn, j, tableCnt, gXdiConn.mRepCnt);
            continue;
        }
        ++tableCnt;
        created[j] = true;
        DLOG(LOG_INFO, "%s> CREATE TABLE %s SUCCESS: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)",
             op, t.name, conn, j, tableCnt, gXdiConn.mRepCnt);
        r = createIndex(t, conn, vcid, ukName, uTrue, 1, "VCID, mRowId");
        if (r != xdiRtn_SUCCESS) {
            ++failCnt;
            failRtn = r;
            DLOG(LOG_CRIT, "%s> CREATE INDEX %s ON %s ERROR: REPCNT(%d) TABLECNT(%d) FAILCNT(%d)",
                 op, ukName, t.name, gXdiConn.mRepCnt, tableCnt, failCnt);
        }
    }
    if (failCnt > 0) {
        // Only the copies made by this call go; older copies keep their
        // rows and their replication entry.
        gXdiConn.mCloseRepConn();
        XdiRtn r = dropOn(t, vcid, created, !preexisting);
        if (r == xdiRtn_SUCCESS)
            DLOG(LOG_CRIT, "%s> DROP TABLE %s SUCCESS", op, t.name);
        else
            DLOG(LOG_CRIT, "%s> DROP TABLE %s ERROR", op, t.name);
        gXdiConn.mCloseRepConn();
        return failRtn;
    }
    if (gXdiConn.mConnScfg.mRepName[0] == '\0' || tableCnt != gXdiConn.mRepCnt) {
        gXdiConn.mCloseRepConn();
        return xdiRtn_NOT_EXIST;
    }
    gXdiConn.mCloseRepConn();
    if (gXdiConn.mEstablishRepConn(1) == 0) {
        DLOG(LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    XdiRtn r = xdiAddReplication(t.name, vcid);
    if (r != xdiRtn_SUCCESS)
        DLOG(LOG_CRIT, "%s> ALTER REPLICATION ADD ERROR", op);
    else
        DLOG(LOG_CRIT, "%s> ALTER REPLICATION ADD SUCCESS", op);
    gXdiConn.mCloseRepConn();
    return r;
}

// ------------------------------------------------------------ shadows

void tblMeta(const Table& t, xui32 vcid, XdiTblMeta* m, xi32 rowMaxCnt, xi32 rowSize, xi32 cols) {
    memset(m, 0, sizeof *m);
    snprintf(m->tblName, sizeof m->tblName, "%s_%d", t.name, static_cast<int>(vcid));
    m->rowMaxCnt = rowMaxCnt;
    m->rowSize = rowSize;
    m->colCnt = cols;
}

XdiRtn shadowResult(const xc8* op, const xc8* req, XdiRtn r, xi32 okLev) {
    if (r != xdiRtn_SUCCESS)
        DLOG(LOG_CRIT, "%s> %s ERROR(%d:%s)", op, req, r, r < xdiRtn_MAXIMUM ? xdiRtn2Str(r) : "");
    else
        DLOG(okLev, "%s> %s SUCCESS(%d)", op, req, 0);
    return r;
}

void fillShadow(const Table& t, const void* row) {
    xc8* sh = static_cast<xc8*>(t.shadow);
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const Col& c = t.cols[i];
        const xc8* m = static_cast<const xc8*>(row) + c.memOff;
        xc8* f = sh + c.shOff;
        switch (c.kind) {
        case kTxt: {
            xsize_t n = strnlen(m, static_cast<xsize_t>(c.memSize));
            if (n > static_cast<xsize_t>(c.shSize))
                n = static_cast<xsize_t>(c.shSize);
            memset(f, 0, static_cast<xsize_t>(c.shSize));
            memcpy(f, m, n);
            break;
        }
        case kHex:
            xdiBin2HexStr(reinterpret_cast<const xuc8*>(m), static_cast<xui32>(c.memSize), f);
            break;
        default:
            memcpy(f, m, static_cast<xsize_t>(c.shSize));
            break;
        }
    }
}

template <size_t N> struct MetaTable {
    XdiColMeta rows[N];
    explicit MetaTable(const Col* cols) {
        memset(rows, 0, sizeof rows);
        for (size_t i = 0; i < N; ++i) {
            snprintf(rows[i].colName, sizeof rows[i].colName, "%s", cols[i].name);
            rows[i].colType = cols[i].ctype;
            rows[i].colSize = cols[i].shSize;
            rows[i].colOffset = cols[i].shOff;
            rows[i].colKey = cols[i].key;
        }
    }
};

const MetaTable<29> kRegMeta(kRegCols);
const MetaTable<23> kPregMeta(kPregCols);

XdiRtn createShadow(const Table& t, xui32 vcid, xi32 rowMaxCnt) {
    XdiTblMeta m;
    tblMeta(t, vcid, &m, rowMaxCnt, t.rowSize, t.colCnt);
    XdiColMeta cols[29];
    memcpy(cols, t.cols == kRegCols ? kRegMeta.rows : kPregMeta.rows,
           sizeof(XdiColMeta) * static_cast<xsize_t>(t.colCnt));
    return shadowResult("mCreateShadow", "xdiCreateShadow", xdiCreateShadow(&m, cols), LOG_MIN);
}

XdiRtn insertShadow(const Table& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId) {
    fillShadow(t, row);
    XdiTblMeta m;
    tblMeta(t, vcid, &m, 0, t.rowSize, t.colCnt);
    return shadowResult("mInsertShadow", "xdiInsertShadow",
                        xdiInsertShadow(&m, vc, rowId, t.shadow), LOG_DEB0);
}

XdiRtn updateShadow(const Table& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId) {
    // The row's own keys travel too: an update names its shadow row by them.
    fillShadow(t, row);
    XdiTblMeta m;
    tblMeta(t, vcid, &m, 0, t.rowSize, t.colCnt - 2);
    return shadowResult("mUpdateShadow", "xdiUpdateShadow",
                        xdiUpdateShadow(&m, vc, rowId, t.shadow), LOG_DEB0);
}

XdiRtn deleteShadow(const Table& t, xui32 vcid, xui8 vc, xui32 rowId) {
    *t.shadowKey = rowId;
    XdiTblMeta m;
    tblMeta(t, vcid, &m, 0, 4, 1);
    return shadowResult("mDeleteShadow", "xdiDeleteShadow", xdiDeleteShadow(&m, vc, rowId),
                        LOG_DEB0);
}

} // namespace

const XdiColMeta* TBL_REG_BINDING_COL_META = kRegMeta.rows;
const XdiColMeta* TBL_PREG_BINDING_COL_META = kPregMeta.rows;

// ------------------------------------------------------------ the classes

#define DH_BIND_CLASS(Cls, tbl)                                                                    \
    void Cls::mSetHostVarZero() {                                                                  \
        DH_TRACE("mSetHostVarZero");                                                               \
        zeroHv(tbl);                                                                               \
    }                                                                                              \
    XdiRtn Cls::mCreateTable(xui32 vcid) {                                                         \
        DH_TRACE("mCreateTable");                                                                  \
        return createTable(tbl, vcid);                                                             \
    }                                                                                              \
    XdiRtn Cls::mDropTable(xui32 vcid) {                                                           \
        DH_TRACE("mDropTable");                                                                    \
        return dropOn(tbl, vcid, nullptr, true);                                                   \
    }                                                                                              \
    XdiRtn Cls::mInsert(xui32 vcid) {                                                              \
        DH_TRACE("mInsert");                                                                       \
        return doInsert(tbl, this, vcid);                                                          \
    }                                                                                              \
    XdiRtn Cls::mUpdate(xui32 vcid, const xc8* whereCond, ...) {                                   \
        DH_TRACE("mUpdate");                                                                       \
        va_list ap;                                                                                \
        va_start(ap, whereCond);                                                                   \
        XdiRtn r = doUpdate(tbl, this, vcid, whereCond, ap);                                       \
        va_end(ap);                                                                                \
        return r;                                                                                  \
    }                                                                                              \
    XdiRtn Cls::mDelete(xui32 vcid, const xc8* whereCond, ...) {                                   \
        DH_TRACE("mDelete");                                                                       \
        va_list ap;                                                                                \
        va_start(ap, whereCond);                                                                   \
        XdiRtn r = doDelete(tbl, vcid, whereCond, ap);                                             \
        va_end(ap);                                                                                \
        return r;                                                                                  \
    }                                                                                              \
    XdiRtn Cls::mSelect(xui32 vcid, const xc8* whereCond, ...) {                                   \
        DH_TRACE("mSelect");                                                                       \
        va_list ap;                                                                                \
        va_start(ap, whereCond);                                                                   \
        XdiRtn r = doSelect(tbl, this, vcid, whereCond, ap);                                       \
        va_end(ap);                                                                                \
        return r;                                                                                  \
    }                                                                                              \
    XdiRtn Cls::mSelectNext() {                                                                    \
        DH_TRACE("mSelectNext");                                                                   \
        return doSelectNext(tbl, this);                                                            \
    }                                                                                              \
    XdiRtn Cls::mCreateShadow(xui32 vcid, xi32 rowMaxCnt) {                                        \
        DH_TRACE("mCreateShadow");                                                                 \
        return createShadow(tbl, vcid, rowMaxCnt);                                                 \
    }                                                                                              \
    XdiRtn Cls::mInsertShadow(xui32 vcid) {                                                        \
        DH_TRACE("mInsertShadow");                                                                 \
        return insertShadow(tbl, vcid, this, VCID, mRowId);                                        \
    }                                                                                              \
    XdiRtn Cls::mUpdateShadow(xui32 vcid) {                                                        \
        DH_TRACE("mUpdateShadow");                                                                 \
        return updateShadow(tbl, vcid, this, VCID, mRowId);                                        \
    }                                                                                              \
    XdiRtn Cls::mDeleteShadow(xui32 vcid) {                                                        \
        DH_TRACE("mDeleteShadow");                                                                 \
        return deleteShadow(tbl, vcid, VCID, mRowId);                                              \
    }                                                                                              \
    XdiRtn Cls::mCreateIndex(xc8* connName, xui32 vcid, const xc8* indexName, Boolean unique,      \
                             xi32 type, const xc8* columns) {                                      \
        DH_TRACE("mCreateIndex");                                                                  \
        return createIndex(tbl, connName, vcid, indexName, unique, type, columns);                 \
    }                                                                                              \
    XdiRtn Cls::mDropIndex(xc8* connName, xui32 vcid, const xc8* indexName) {                      \
        DH_TRACE("mDropIndex");                                                                    \
        return dropIndex(connName, vcid, indexName);                                               \
    }

DH_BIND_CLASS(TBL_REG_BINDING, gReg)
DH_BIND_CLASS(TBL_PREG_BINDING, gPreg)

// The binary records stay: callers set them whole, separately from the row.
void TBL_REG_BINDING::mSetZero() {
    DH_TRACE("mSetZero");
    for (const Col& c : kRegCols) {
        xc8* m = mem(this, c);
        if (c.kind != kHex)
            memset(m, 0, static_cast<xsize_t>(c.memSize));
    }
}

void TBL_PREG_BINDING::mSetZero() {
    DH_TRACE("mSetZero");
    for (const Col& c : kPregCols)
        memset(mem(this, c), 0, static_cast<xsize_t>(c.memSize));
}
