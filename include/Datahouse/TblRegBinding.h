// Registration binding tables, kept per virtual cluster: one row object per
// class (members are the columns), the sub-tables TBL_REG_BINDING_<vcid> and
// TBL_PREG_BINDING_<vcid> through the embedded-SQL runtime, and the rows'
// mirrors in the DBRM block's shadow tables.
//
// Host variables, shadow row buffers, statement and cursor names are per
// class, shared by every object: no operation is re-entrant.
//
// Values written into SQL texts, condition arguments included, have their
// single quotes doubled; a condition or statement that does not fit its
// buffer is refused (result xdiRtn_INVALID_VALUE, nothing sent). Failure lines name the operation
// and the SQLSTATE only: rows carry authentication state.
#ifndef VORM_TBLREGBINDING_H
#define VORM_TBLREGBINDING_H

#include "XdiRowTable.h"

#include <cstddef>

// Two signed 64-bit counts rather than the platform's own time struct, so one value is 16 bytes
// without padding wherever it is compiled. The stored size of SipRegTime depends on that: three
// values of 16 bytes give 48.
struct SipRegTimeVal {
    xi64 tv_sec;
    xi64 tv_usec;
};
struct SipRegTime {
    SipRegTimeVal initRegiTime;
    SipRegTimeVal lastRegiTime;
    SipRegTimeVal expireTime;
};
static_assert(sizeof(SipRegTime) == 48, "SipRegTime is a stored format");

// One 32-bit word; the first field is bit 0 (value 0x1).
struct SipRegFlags {
    // Every flag takes the next higher bit, so the order of the fields is part of the stored
    // format. With isAuthed and usePrid set the word is 0x1 + 0x4 = 0x5; isGruuSupport is 0x20.
    xui32 isAuthed : 1;
    xui32 isDeregistering : 1;
    xui32 usePrid : 1;
    xui32 isSameUERegistering : 1;
    xui32 isChallengingInRegistered : 1;
    xui32 isGruuSupport : 1;
    // Fills the word up: 6 flags and 26 bits make 32. A new flag has to be cut from the low end of
    // this field, with its width reduced by as much, or the bits of the existing flags move.
    xui32 reserved : 26;
};
static_assert(sizeof(SipRegFlags) == 4, "SipRegFlags is a stored format");

// Byte-sized members only, hence no padding: 2 + 10 * 128 = 1282 bytes. The list has 10 entries,
// so valid indexes are 0 to 9, and an entry holds at most 127 characters with its terminator.
struct SipRegAssocUriList {
    xui8 mAssocUriCnt;
    xui8 mDefaultAorIdx;
    xc8 mAssocUriList[10][128];
};
static_assert(sizeof(SipRegAssocUriList) == 1282, "SipRegAssocUriList is a stored format");

// The underlying type is fixed at 32 bits because the value sits inside the stored SipAuthInfo.
// The numbers are therefore stored data: add new ones without renumbering, and note that a zeroed
// record reads as sipDigestAlg_Unknown.
enum SipDigestAlg : xi32 {
    sipDigestAlg_Unknown = 0,
    sipDigestAlg_MD5 = 1,
    sipDigestAlg_MD5_sess = 2,
    sipDigestAlg_AKAv1_MD5 = 3,
    sipDigestAlg_AKAv1_MD5_sess = 4,
    sipDigestAlg_MD5_KT = 5,
    sipDigestAlg_Max = 6
};
enum SipDigestQop : xi32 {
    sipDigestQop_None = 0,
    sipDigestQop_Auth = 1,
    sipDigestQop_Auth_int = 2,
    sipDigestQop_Max = 3
};

// The u member starts at 272 and takes the size of its largest alternative, digestMD5KT: 128 + 2 +
// 33 = 163, rounded up to 164 for its 16-bit length. That gives 272 + 164 = 436 bytes. An
// alternative may grow up to 164 bytes without changing the record.
struct SipAuthInfo {
    xc8 mPrid[128];
    xc8 mRealm[128];
    SipDigestAlg mAlg;
    xui8 mQopCnt;
    // Two entries, so mQopCnt must not exceed 2 when it is used as a loop bound. The one-byte
    // count is followed by 3 bytes of padding, which puts this array at 264.
    SipDigestQop mQop[2];
    union {
        struct {
            xui8 mAuthInfo[64];
            xui16 mAuthInfoLen;
            xui8 mXres[40];
            xui16 mXresLen;
            xui8 mIk[20];
            xui16 mIkLen;
            xui8 mCk[20];
            xui16 mCkLen;
        } digestAKA;
        struct {
            xui8 mChosen;
            union {
                // The password and the hash share the same bytes, so writing one destroys the
                // other. 33 bytes hold the 32 hex digits of an MD5 hash and a terminator.
                xc8 mPasswd[41];
                xc8 mHA1[33];
            } u;
        } digestMD5;
        struct {
            xui8 mNonce[128];
            xui16 mNonceLen;
            xc8 mResponse[33];
        } digestMD5KT;
    } u;
};
static_assert(sizeof(SipAuthInfo) == 436 && offsetof(SipAuthInfo, mAlg) == 256 &&
                  offsetof(SipAuthInfo, mQopCnt) == 260 && offsetof(SipAuthInfo, mQop) == 264 &&
                  offsetof(SipAuthInfo, u) == 272,
              "SipAuthInfo is a stored format");

// Two count bytes and 2 bytes of padding put the array at 4, and 4 + 5 * 436 = 2184. Indexes into
// mAuthInfo run from 0 to 4.
struct SipMultiAuthInfo {
    xui8 mAuthItemNum;
    xui8 mCurrAuthItem;
    SipAuthInfo mAuthInfo[5];
};
static_assert(sizeof(SipMultiAuthInfo) == 2184 && offsetof(SipMultiAuthInfo, mAuthInfo) == 4,
              "SipMultiAuthInfo is a stored format");

// The shadow rows (host order).
struct TBL_REG_BINDING_SHADOW_TYPE {
    xui8 VCID;
    xui32 mRowId;
    xui8 instId;
    xui64 bindId;
    // Text columns here are one byte shorter than the matching members of TBL_REG_BINDING (128
    // against 129). A value of 128 characters fills this field and leaves no room for a
    // terminator.
    xc8 canContact[128];
    xc8 aor[128];
    xc8 contact[1024];
    xui32 contactInfoFlag;
    xc8 fromUri[128];
    xc8 sipCallId[128];
    xui32 cseq;
    xc8 uaInfo[64];
    xc8 prid[128];
    xui32 defaultRegiExpires;
    xui32 minRegiExpires;
    xui32 maxRegiExpires;
    // The fields for the four binary records have twice the record's size plus one, room for two
    // characters a byte and a terminator: timeInfo 2 * 48 + 1 = 97, flags 2 * 4 + 1 = 9,
    // assocUriList 2 * 1282 + 1 = 2565, multiAuthInfo 2 * 2184 + 1 = 4369. Changing a record's
    // size means changing its field here.
    xc8 timeInfo[97];
    xf32 qval;
    xui32 expires;
    xui8 bindState;
    xui64 userPtr;
    xui8 deRegRsn;
    xc8 flags[9];
    xc8 assocUriList[2565];
    xc8 pathList[256];
    xc8 multiAuthInfo[4369];
    xc8 nonce[128];
    xui32 nonceCnt;
    xc8 opaque[128];
};
// opaque ends at 9228 + 128 = 9356; the 64-bit members align the struct to 8, which rounds it up
// to 9360.
static_assert(sizeof(TBL_REG_BINDING_SHADOW_TYPE) == 9360, "the shadow row is 9360 bytes");
// These pin the places where padding or an odd field length could shift what follows. For example
// timeInfo ends at 1772 + 97 = 1869, and qval starts at the next multiple of 4, 1872.
static_assert(offsetof(TBL_REG_BINDING_SHADOW_TYPE, bindId) == 16 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, contactInfoFlag) == 1304 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, timeInfo) == 1772 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, qval) == 1872 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, userPtr) == 1888 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, flags) == 1897 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, assocUriList) == 1906 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, multiAuthInfo) == 4727 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, nonceCnt) == 9224 &&
                  offsetof(TBL_REG_BINDING_SHADOW_TYPE, opaque) == 9228,
              "shadow row offsets");

// Unlike the other shadow row, the 64-bit id comes before the instance id here, so it follows
// mRowId at offset 8 without padding. The two layouts are not interchangeable.
struct TBL_PREG_BINDING_SHADOW_TYPE {
    xui8 VCID;
    xui32 mRowId;
    xui64 mBindId;
    xui8 mInstId;
    xc8 mAor[128];
    xc8 mPrid[128];
    xc8 mSipCallId[128];
    xc8 mCanContact[128];
    xc8 mContact[256];
    xui32 mContactInfoFlag;
    xc8 mUaInfo[64];
    xc8 mUEAddr[256];
    xc8 mRmtAddr[256];
    xi32 mExpires;
    xc8 mServiceRte[128];
    xc8 mIK[64];
    xc8 mCK[64];
    xui8 mBindState;
    xui8 mPAssocURICnt;
    xc8 mPAssocURI[1024];
    xc8 mPKTUEIP[128];
    xc8 mFlags[256];
    xc8 mBindTime[256];
};
static_assert(sizeof(TBL_PREG_BINDING_SHADOW_TYPE) == 3296, "the shadow row is 3296 bytes");
static_assert(offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mInstId) == 16 &&
                  offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mAor) == 17 &&
                  offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mContactInfoFlag) == 788 &&
                  offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mExpires) == 1368 &&
                  offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mBindState) == 1628 &&
                  offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mPAssocURI) == 1630 &&
                  offsetof(TBL_PREG_BINDING_SHADOW_TYPE, mBindTime) == 3038,
              "shadow row offsets");

// The row id alone forms the key; the VCID is not part of it.
struct TBL_REG_BINDING_SHADOW_KEY_TYPE {
    xui32 mRowId;
};
struct TBL_PREG_BINDING_SHADOW_KEY_TYPE {
    xui32 mRowId;
};

// One row buffer and one key buffer for each class, shared by all its objects, so their contents
// last only until the next operation that fills them.
extern TBL_REG_BINDING_SHADOW_TYPE TBL_REG_BINDING_SHADOW;
extern TBL_REG_BINDING_SHADOW_KEY_TYPE TBL_REG_BINDING_SHADOW_KEY;
extern TBL_PREG_BINDING_SHADOW_TYPE TBL_PREG_BINDING_SHADOW;
extern TBL_PREG_BINDING_SHADOW_KEY_TYPE TBL_PREG_BINDING_SHADOW_KEY;
// The shadow tables' column metadata: 29 and 23 rows.
extern const XdiColMeta* TBL_REG_BINDING_COL_META;
extern const XdiColMeta* TBL_PREG_BINDING_COL_META;

// A row of TBL_REG_BINDING_<vcid>. Every operation is the row engine's,
// over the table record sTable (columns, names, shadow buffers, the
// sub-table's key constraint and unique index). The four binary records
// stay as they are through mSetZero: callers set them whole.
class TBL_REG_BINDING {
  public:
    static const XdiRowTable sTable;

    // Leaves the members unset. Call mSetZero and then fill the four binary records before handing
    // a new object to mInsert, since the members are the columns.
    TBL_REG_BINDING() {}
    ~TBL_REG_BINDING() {}

    void mSetZero() { xdiRowSetZero(sTable, this, uTrue); }
    void mSetHostVarZero() { xdiRowHostVarZero(sTable); }
    // Does nothing, so it is no substitute for mSetZero.
    void mSetDefaultVal() {}
    XdiRtn mCreateTable(xui32 vcid) { return xdiRowCreateTable(sTable, vcid); }
    XdiRtn mDropTable(xui32 vcid) { return xdiRowDropTable(sTable, vcid); }
    XdiRtn mInsert(xui32 vcid) { return xdiRowInsert(sTable, this, vcid); }
    // The 3 is the position of whereCond, counting the implicit this as the first argument and
    // vcid as the second.
    XdiRtn mUpdate(xui32 vcid, const xc8* whereCond, ...) XDI_ROW_COND_FMT(3) {
        // The macro also has to return the result, as no statement follows it.
        XDI_ROW_VA_CALL(xdiRowUpdate, sTable, this, vcid);
    }
    // The object is not passed on: the condition alone picks the rows, and the members play no
    // part.
    XdiRtn mDelete(xui32 vcid, const xc8* whereCond, ...) XDI_ROW_COND_FMT(3) {
        XDI_ROW_VA_CALL(xdiRowDelete, sTable, vcid);
    }
    XdiRtn mSelect(xui32 vcid, const xc8* whereCond, ...) XDI_ROW_COND_FMT(3) {
        XDI_ROW_VA_CALL(xdiRowSelect, sTable, this, vcid);
    }
    // Takes no vcid because it goes on from an earlier mSelect. The cursor belongs to the class,
    // so a mSelect through another object in between affects this sequence too.
    XdiRtn mSelectNext() { return xdiRowSelectNext(sTable, this); }
    XdiRtn mCreateShadow(xui32 vcid, xi32 rowMaxCnt) {
        return xdiRowCreateShadow(sTable, vcid, rowMaxCnt);
    }
    // VCID and mRowId must be set in the object beforehand: they are passed on separately from the
    // vcid argument. The same holds for the update and the delete.
    XdiRtn mInsertShadow(xui32 vcid) {
        return xdiRowInsertShadow(sTable, vcid, this, VCID, mRowId);
    }
    XdiRtn mUpdateShadow(xui32 vcid) {
        return xdiRowUpdateShadow(sTable, vcid, this, VCID, mRowId);
    }
    XdiRtn mDeleteShadow(xui32 vcid) {
        return xdiRowDeleteShadow(sTable, vcid, this, VCID, mRowId);
    }

  private:
    // type: 1 B-tree, 2 R-tree.
    XdiRtn mCreateIndex(xc8* connName, xui32 vcid, const xc8* indexName, Boolean unique, xi32 type,
                        const xc8* columns) {
        return xdiRowCreateIndex(sTable, connName, vcid, indexName, unique, type, columns);
    }
    XdiRtn mDropIndex(xc8* connName, xui32 vcid, const xc8* indexName) {
        return xdiRowDropIndex(sTable, connName, vcid, indexName);
    }

  public:
    // Eight bits wide while the operations take a 32-bit vcid: only 0 to 255 fit, and 300 would be
    // stored as 44.
    xui8 VCID;
    xui32 mRowId;
    xui8 instId;
    xui64 bindId;
    xc8 canContact[129];
    xc8 aor[129];
    xc8 contact[1025];
    xui32 contactInfoFlag;
    xc8 fromUri[129];
    xc8 sipCallId[129];
    xui32 cseq;
    xc8 uaInfo[65];
    xc8 prid[129];
    xui32 defaultRegiExpires;
    xui32 minRegiExpires;
    xui32 maxRegiExpires;
    // Held here as a binary record, while the shadow row has a 97-byte character field for it.
    SipRegTime timeInfo;
    xf32 qval;
    xui32 expires;
    xui8 bindState;
    xui64 userPtr;
    xui8 deRegRsn;
    SipRegFlags flags;
    SipRegAssocUriList assocUriList;
    xc8 pathList[257];
    SipMultiAuthInfo multiAuthInfo;
    xc8 nonce[129];
    xui32 nonceCnt;
    xc8 opaque[129];
};

// A row of TBL_PREG_BINDING_<vcid>, over its table record sTable.
class TBL_PREG_BINDING {
  public:
    static const XdiRowTable sTable;

    TBL_PREG_BINDING() {}
    ~TBL_PREG_BINDING() {}

    // This class has numbers and text only, with no binary records that callers must set
    // separately.
    void mSetZero() { xdiRowSetZero(sTable, this, uTrue); }
    void mSetHostVarZero() { xdiRowHostVarZero(sTable); }
    void mSetDefaultVal() {}
    XdiRtn mCreateTable(xui32 vcid) { return xdiRowCreateTable(sTable, vcid); }
    XdiRtn mDropTable(xui32 vcid) { return xdiRowDropTable(sTable, vcid); }
    XdiRtn mInsert(xui32 vcid) { return xdiRowInsert(sTable, this, vcid); }
    XdiRtn mUpdate(xui32 vcid, const xc8* whereCond, ...) XDI_ROW_COND_FMT(3) {
        XDI_ROW_VA_CALL(xdiRowUpdate, sTable, this, vcid);
    }
    XdiRtn mDelete(xui32 vcid, const xc8* whereCond, ...) XDI_ROW_COND_FMT(3) {
        XDI_ROW_VA_CALL(xdiRowDelete, sTable, vcid);
    }
    XdiRtn mSelect(xui32 vcid, const xc8* whereCond, ...) XDI_ROW_COND_FMT(3) {
        XDI_ROW_VA_CALL(xdiRowSelect, sTable, this, vcid);
    }
    XdiRtn mSelectNext() { return xdiRowSelectNext(sTable, this); }
    XdiRtn mCreateShadow(xui32 vcid, xi32 rowMaxCnt) {
        return xdiRowCreateShadow(sTable, vcid, rowMaxCnt);
    }
    XdiRtn mInsertShadow(xui32 vcid) {
        return xdiRowInsertShadow(sTable, vcid, this, VCID, mRowId);
    }
    XdiRtn mUpdateShadow(xui32 vcid) {
        return xdiRowUpdateShadow(sTable, vcid, this, VCID, mRowId);
    }
    XdiRtn mDeleteShadow(xui32 vcid) {
        return xdiRowDeleteShadow(sTable, vcid, this, VCID, mRowId);
    }

  private:
    // type: 1 B-tree, 2 R-tree.
    XdiRtn mCreateIndex(xc8* connName, xui32 vcid, const xc8* indexName, Boolean unique, xi32 type,
                        const xc8* columns) {
        return xdiRowCreateIndex(sTable, connName, vcid, indexName, unique, type, columns);
    }
    XdiRtn mDropIndex(xc8* connName, xui32 vcid, const xc8* indexName) {
        return xdiRowDropIndex(sTable, connName, vcid, indexName);
    }

  public:
    // The members follow the order of the shadow row, one for each of its 23 columns.
    xui8 VCID;
    xui32 mRowId;
    xui64 mBindId;
    xui8 mInstId;
    xc8 mAor[129];
    xc8 mPrid[129];
    xc8 mSipCallId[129];
    xc8 mCanContact[129];
    xc8 mContact[257];
    xui32 mContactInfoFlag;
    xc8 mUaInfo[65];
    xc8 mUEAddr[257];
    xc8 mRmtAddr[257];
    // Signed here, while expires in TBL_REG_BINDING is unsigned; take care when comparing or
    // copying between the two.
    xi32 mExpires;
    xc8 mServiceRte[129];
    xc8 mIK[65];
    xc8 mCK[65];
    xui8 mBindState;
    xui8 mPAssocURICnt;
    xc8 mPAssocURI[1025];
    xc8 mPKTUEIP[129];
    // Text, not the SipRegFlags word that the other class keeps under a similar name; mBindTime is
    // likewise text and not a SipRegTime.
    xc8 mFlags[257];
    xc8 mBindTime[257];
};

#endif
