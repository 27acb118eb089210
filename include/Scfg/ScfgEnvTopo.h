// The environment topology: the one reader of X_CLUST_L, X_SERVER_L,
// X_HOST_L, X_VIP_L, X_LINKSET_L, X_BLOCK_L and X_PARAM_L, and the look-ups
// over what it read. The HA and IPC clients each keep their own tables of
// their own records; scfgEnvRead fills either kind in place.
//
// Each list variable holds blank-separated names; for each name N the item
// variable of its list ("C_N", "S_N", "H_N", "V_N", "LS_N", "B_N", "P_N")
// holds the record's blank-separated values: its fixed fields, then a count
// and that many list entries. The records decide the formats: a link-set
// record with an mType field reads type letters (G, M, I) after its id and
// a letter other than these ends the whole read; a block record with an
// mMaxInst field reads a third number; a source with an mParam table reads
// X_PARAM_L.
//
// Nothing read goes past a table or a field: a name over its field, a name
// beyond a full table and a name without its item variable are skipped,
// texts are cut to their fields, counts clamped to their lists and to the
// entries present, each with a MIN line. What a missing or malformed fixed
// field does is the caller's choice (ScfgEnvTexts::skipBadRecord).
//
// The reader writes no line itself: every line goes to the caller's sink,
// called as line(level, format, args...), which writes it with its own log
// macro, so each library's lines keep its module bit and its source file.
// The texts in which the libraries differ come from the caller.
#ifndef VORM_SCFGENVTOPO_H
#define VORM_SCFGENVTOPO_H

#include "ScfgType.h"
#include "ULog.h"
#include "UStr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unistd.h>

// One library's texts for the reader's lines. Each departure line is a
// printf format taking the arguments named beside it, in that order (a
// format may leave trailing arguments unused, or take them by position).
struct ScfgEnvTexts {
    const xc8* who;          // the source's name in the departure lines
    const xc8* linkSetShown; // what X_LINKSET_L's INFO line calls the variable
    const xc8* blockLine;    // block summary: id, name, port, highest instance (0 if none)
    const xc8* nameTooLong;  // who, list variable, name length (int), name, longest
    const xc8* tableFull;    // who, list variable, capacity, name length (int), name
    const xc8* notSet;       // who, item variable, name
    const xc8* textCut;      // who, item variable, field, length (int), text, characters kept
    const xc8* countClamped; // who, item variable, field, count (long), clamped count
    const xc8* listShort;    // who, item variable, field, count, entries present
    const xc8* linkEntry;    // the field a link text's cut line names
    const xc8* badLetter;    // who, type letters, letter (char)
    size_t listTextLen;      // room of a summary line's list text; 0: the whole list
    // With skipBadRecord a missing fixed field or one that is not a whole
    // number skips its record, and an entry that is not a number ends its
    // list, each with a line; without it they read as 0 (a number as the
    // leading digits strtol takes), a missing one also cutting the lists.
    bool skipBadRecord;
    const xc8* fieldMissing;   // who, item variable, field
    const xc8* notNumber;      // who, item variable, field, length (int), word
    const xc8* entryNotNumber; // who, item variable, field, length (int), word, entries kept
};

// ------------------------------------------------------------ look-ups

// The first record of a table, in table order, whose field f equals v.
template <class R, class F, class V> R* scfgEnvFind(R* table, xui32 n, F R::*f, V v) {
    for (xui32 i = 0; i < n; ++i)
        if (table[i].*f == (F)v)
            return &table[i];
    return nullptr;
}

// The first record named exactly name; null for a null name.
template <class R> R* scfgEnvFindName(R* table, xui32 n, const xc8* name) {
    if (name == nullptr)
        return nullptr;
    for (xui32 i = 0; i < n; ++i)
        if (strcmp(table[i].mName, name) == 0)
            return &table[i];
    return nullptr;
}

// The first cluster, in table order, whose server list holds vs.
template <class C> const C* scfgEnvClustOf(const C* clusters, xui32 n, xVServerID vs) {
    for (xui32 c = 0; c < n; ++c)
        for (xui32 s = 0; s < clusters[c].mVServerNum; ++s)
            if (clusters[c].mVServer[s] == vs)
                return &clusters[c];
    return nullptr;
}

// ------------------------------------------------------------ the reader's parts

namespace scfgenv {

template <class R, class = void> struct HasLetters : std::false_type {};
template <class R> struct HasLetters<R, std::void_t<decltype(&R::mType)>> : std::true_type {};
template <class R, class = void> struct HasMaxInst : std::false_type {};
template <class R> struct HasMaxInst<R, std::void_t<decltype(&R::mMaxInst)>> : std::true_type {};
template <class S, class = void> struct HasParams : std::false_type {};
template <class S> struct HasParams<S, std::void_t<decltype(&S::mParam)>> : std::true_type {};

// A whole word as a signed decimal number.
inline bool wholeNum(const xc8* w, size_t len, long* out) {
    xc8 tmp[32];
    if (len == 0 || len >= sizeof(tmp))
        return false;
    memcpy(tmp, w, len);
    tmp[len] = 0;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(tmp, &end, 10);
    if (errno != 0 || end == tmp || *end != 0)
        return false;
    *out = v;
    return true;
}

// The number strtol reads from the first 31 characters of a word.
inline long leadingNum(const xc8* w, size_t len) {
    xc8 tmp[32];
    const size_t k = len < sizeof(tmp) - 1 ? len : sizeof(tmp) - 1;
    memcpy(tmp, w, k);
    tmp[k] = 0;
    return strtol(tmp, nullptr, 10);
}

// The list text of a summary line: entries joined by ':'. With a room, a
// text that does not fit ends at the last whole entry, then "...".
class ListText {
  public:
    explicit ListText(size_t room) : mRoom(room), mLen(0) { mBuf[0] = 0; }
    void num(unsigned v) {
        xc8 one[16];
        snprintf(one, sizeof(one), mLen ? ":%u" : "%u", v);
        add(one);
    }
    void text(const xc8* s) {
        xc8 one[64];
        snprintf(one, sizeof(one), mLen ? ":%s" : "%s", s);
        add(one);
    }
    template <class T> const xc8* ids(const T* ids, xui32 n) {
        for (xui32 i = 0; i < n; ++i)
            num((unsigned)ids[i]);
        return str();
    }
    const xc8* str() {
        if (mRoom == 0 || mLen < mRoom)
            return mBuf;
        size_t cut = mRoom - 5;
        while (cut > 0 && mBuf[cut] != ':')
            --cut;
        const size_t at = mBuf[cut] == ':' ? cut + 1 : 0;
        memcpy(mBuf + at, "...", 4);
        mLen = at + 3;
        return mBuf;
    }

  private:
    void add(const xc8* s) {
        const size_t n = strlen(s);
        if (mLen + n >= sizeof(mBuf))
            return; // past any room a caller gives
        memcpy(mBuf + mLen, s, n + 1);
        mLen += n;
    }
    size_t mRoom;
    size_t mLen;
    xc8 mBuf[1536]; // 256 block ids with their separators, or 12 link texts
};

// The values of one item variable, read in order.
template <class Line> class Item {
  public:
    Item(const ScfgEnvTexts& tx, const Line& line, const xc8* var, const xc8* value)
        : mTx(tx), mLine(line), mVar(var), mWords(value) {}

    long num(const xc8* field) {
        const xc8* w = nullptr;
        size_t n = 0;
        long v = 0;
        if (mBad)
            return 0;
        if (!mWords.next(&w, &n)) {
            missing(field);
            return 0;
        }
        if (!mTx.skipBadRecord)
            return leadingNum(w, n);
        if (!wholeNum(w, n, &v)) {
            mLine(LOG_MIN, mTx.notNumber, mTx.who, mVar, field, (int)n, w);
            mBad = true;
        }
        return v;
    }
    // A word into a field of width bytes (width - 1 characters at most).
    void text(xc8* out, size_t width, const xc8* field) {
        const xc8* w = nullptr;
        size_t n = 0;
        memset(out, 0, width);
        if (mBad)
            return;
        if (!mWords.next(&w, &n)) {
            missing(field);
            return;
        }
        copyCut(out, width, w, n, field);
    }
    // A count and that many ids: the count clamped to the room and cut to
    // the ids present. False when the record is to be skipped.
    template <class T, size_t N>
    bool ids(T (&ids)[N], xui32* n, const xc8* countField, const xc8* field) {
        if (!count(N, n, countField))
            return false;
        xui32 got = 0;
        const xc8* w = nullptr;
        size_t len = 0;
        for (; got < *n && entry(&w, &len, got, *n, field); ++got) {
            long v = 0;
            if (!mTx.skipBadRecord) {
                v = leadingNum(w, len);
            } else if (!wholeNum(w, len, &v)) {
                mLine(LOG_MIN, mTx.entryNotNumber, mTx.who, mVar, field, (int)len, w, got);
                break;
            }
            ids[got] = (T)v;
        }
        cut(got, n, field);
        return true;
    }
    // The same with texts of W bytes each.
    template <size_t N, size_t W>
    bool texts(xc8 (&out)[N][W], xui32* n, const xc8* countField, const xc8* field) {
        if (!count(N, n, countField))
            return false;
        xui32 got = 0;
        const xc8* w = nullptr;
        size_t len = 0;
        for (; got < *n && entry(&w, &len, got, *n, field); ++got)
            copyCut(out[got], W, w, len, mTx.linkEntry);
        cut(got, n, field);
        return true;
    }
    bool bad() const { return mBad; }

  private:
    // A list count into *n: negative reads as 0, above cap is clamped.
    bool count(size_t cap, xui32* n, const xc8* field) {
        const long c = num(field);
        *n = 0;
        if (mBad)
            return false;
        *n = (xui32)c;
        if (c < 0 || (unsigned long)c > cap) {
            *n = c < 0 ? 0 : (xui32)cap;
            mLine(LOG_MIN, mTx.countClamped, mTx.who, mVar, field, c, *n);
        }
        return true;
    }
    void missing(const xc8* field) {
        if (mTx.skipBadRecord) {
            mLine(LOG_MIN, mTx.fieldMissing, mTx.who, mVar, field);
            mBad = true;
        } else {
            mShort = true;
        }
    }
    bool entry(const xc8** w, size_t* len, xui32 at, xui32 n, const xc8* field) {
        if (mWords.next(w, len))
            return true;
        if (mTx.skipBadRecord)
            mLine(LOG_MIN, mTx.listShort, mTx.who, mVar, field, n, at);
        mShort = true;
        return false;
    }
    // Without skipBadRecord a shortage anywhere in the value is reported
    // once per list, after it.
    void cut(xui32 got, xui32* n, const xc8* field) {
        if (!mTx.skipBadRecord && mShort)
            mLine(LOG_MIN, mTx.listShort, mTx.who, mVar, field, *n, got);
        *n = got;
    }
    void copyCut(xc8* out, size_t width, const xc8* w, size_t n, const xc8* field) {
        const size_t k = n < width - 1 ? n : width - 1;
        memcpy(out, w, k);
        out[k] = 0;
        if (k < n)
            mLine(LOG_MIN, mTx.textCut, mTx.who, mVar, field, (int)n, w, (unsigned)k);
    }

    const ScfgEnvTexts& mTx;
    const Line& mLine;
    const xc8* mVar;
    UStrWords mWords;
    bool mBad = false;
    bool mShort = false;
};

template <class R, size_t N> void zero(R (&table)[N]) {
    memset(static_cast<void*>(table), 0, sizeof(table));
}

enum Verdict { kKeep, kSkip, kEnd };

// Reads one list variable into table (*count records held); false when a
// record ended the whole read. fill(item, record) reads a record's values.
template <class R, size_t N, class Line, class Fill>
bool readList(const ScfgEnvTexts& tx, const Line& line, R (&table)[N], xui32* count, const xc8* var,
              const xc8* shown, const xc8* prefix, Fill fill) {
    const xc8* names = getenv(var);
    line(LOG_INFO, "%s = %s", shown, names != nullptr ? names : "");
    UStrWords walk(names);
    const xc8* w = nullptr;
    size_t len = 0;
    while (walk.next(&w, &len)) {
        constexpr size_t kName = sizeof(table[0].mName);
        if (len >= kName) {
            line(LOG_MIN, tx.nameTooLong, tx.who, var, (int)len, w, (unsigned)(kName - 1));
            continue;
        }
        if (*count >= N) {
            line(LOG_MIN, tx.tableFull, tx.who, var, (unsigned)N, (int)len, w);
            continue;
        }
        xc8 name[kName] = {0};
        memcpy(name, w, len);
        xc8 item[kName + 8];
        snprintf(item, sizeof(item), "%s%s", prefix, name);
        const xc8* value = getenv(item);
        line(LOG_INFO, "%s = %s", item, value != nullptr ? value : "");
        if (value == nullptr) {
            line(LOG_MIN, tx.notSet, tx.who, item, name);
            continue;
        }
        R& r = table[*count];
        memset(static_cast<void*>(&r), 0, sizeof(r));
        memcpy(r.mName, name, kName);
        Item<Line> it(tx, line, item, value);
        const Verdict v = fill(it, r);
        if (v == kEnd)
            return false;
        if (v == kKeep)
            ++*count;
    }
    return true;
}

// The per-record readers: the fixed fields, then the list.

template <class R, class Line> Verdict clust(Item<Line>& it, R& r) {
    r.mVCID = (xVClustID)it.num("cluster id");
    it.text(r.mType, sizeof(r.mType), "type");
    return it.ids(r.mVServer, &r.mVServerNum, "server count", "servers") ? kKeep : kSkip;
}

template <class R, class Line> Verdict server(Item<Line>& it, R& r) {
    r.mVSID = (xVServerID)it.num("server id");
    r.mHostID = (xHostID)it.num("host id");
    return it.ids(r.mBlockID, &r.mBlockNum, "block count", "blocks") ? kKeep : kSkip;
}

template <class R, class Line> Verdict host(Item<Line>& it, R& r) {
    r.mHostID = (xHostID)it.num("host id");
    return it.ids(r.mBlockID, &r.mBlockNum, "block count", "blocks") ? kKeep : kSkip;
}

template <class R, class Line> Verdict vip(Item<Line>& it, R& r) {
    r.mVIPID = (xui32)it.num("vip id");
    it.text(r.mIP, sizeof(r.mIP), "address");
    it.text(r.mNetmask, sizeof(r.mNetmask), "netmask");
    r.mVCID = (xVClustID)it.num("cluster id");
    return it.ids(r.mLinkSetID, &r.mLinkSetNum, "link-set count", "link sets") ? kKeep : kSkip;
}

template <class R, class Line>
Verdict linkSet(Item<Line>& it, R& r, const ScfgEnvTexts& tx, const Line& line) {
    r.mLinkSetID = (xui32)it.num("link-set id");
    if constexpr (HasLetters<R>::value) {
        xc8 letters[sizeof(r.mName)];
        it.text(letters, sizeof(letters), "type");
        // The configuration segment's link-set type bits.
        for (const xc8* c = letters; *c != 0; ++c) {
            if (*c == 'G') {
                r.mType |= 0x1;
            } else if (*c == 'M') {
                r.mType |= SCFG_LINKSET_TYPE_MCLOC;
            } else if (*c == 'I') {
                r.mType |= SCFG_LINKSET_TYPE_IPC;
            } else {
                // No further link set, no block and no own host.
                line(LOG_MIN, tx.badLetter, tx.who, letters, *c);
                return kEnd;
            }
        }
    }
    r.mHostID = (xHostID)it.num("host id");
    it.text(r.mHostIP, sizeof(r.mHostIP), "address");
    it.text(r.mNetmask, sizeof(r.mNetmask), "netmask");
    return it.texts(r.mLinkList, &r.mLinkNum, "link count", "links") ? kKeep : kSkip;
}

template <class R, class Line> Verdict block(Item<Line>& it, R& r) {
    r.mBlockID = (xBlockID)it.num("block id");
    r.mPort = (xui16)it.num("port");
    if constexpr (HasMaxInst<R>::value)
        r.mMaxInst = (xui32)it.num("maximum instance");
    return it.bad() ? kSkip : kKeep;
}

template <class R> unsigned maxInst(const R& r) {
    if constexpr (HasMaxInst<R>::value)
        return r.mMaxInst;
    return 0;
}

} // namespace scfgenv

// A cluster's summary line.
template <class C, class Line>
void scfgEnvVClustLine(const C& r, const ScfgEnvTexts& tx, const Line& line) {
    line(LOG_MIN, "VCLUST : ID[%u] Name[%s] Type[%s] VSNum[%u][%s]", (unsigned)r.mVCID, r.mName,
         r.mType, r.mVServerNum, scfgenv::ListText(tx.listTextLen).ids(r.mVServer, r.mVServerNum));
}

// ------------------------------------------------------------ the reader

// Fills the source's tables from the environment, each list in order, and
// finds this host among the hosts by its name (mMyHostID, 0 when it is not
// listed). True when this host was found.
template <class S, class Line> bool scfgEnvRead(S& s, const ScfgEnvTexts& tx, const Line& line) {
    using namespace scfgenv;
    typedef Item<Line> It;
    s.mMyHostID = 0;
    s.mVClustNum = s.mVServerNum = s.mVIPNum = s.mHostNum = s.mLinkSetNum = s.mBlockNum = 0;
    // Every field no variable sets reads 0, in the slots past the counts too.
    zero(s.mVClust);
    zero(s.mVServer);
    zero(s.mVIP);
    zero(s.mHost);
    zero(s.mLinkSet);
    zero(s.mBlock);

    // Clusters first: each server takes its cluster from their lists.
    readList(tx, line, s.mVClust, &s.mVClustNum, "X_CLUST_L", "X_CLUST_L", "C_",
             [&](It& it, auto& r) {
                 const Verdict v = clust(it, r);
                 if (v == kKeep)
                     scfgEnvVClustLine(r, tx, line);
                 return v;
             });
    readList(tx, line, s.mVServer, &s.mVServerNum, "X_SERVER_L", "X_SERVER_L", "S_",
             [&](It& it, auto& r) {
                 if (server(it, r) != kKeep)
                     return kSkip;
                 // A server no cluster lists keeps cluster id 0.
                 if (const auto* c = scfgEnvClustOf(s.mVClust, s.mVClustNum, r.mVSID))
                     r.mVCID = c->mVCID;
                 line(LOG_MIN, "VSERVER : ID[%u] Name[%s] HostID[%u] VCID[%u] BlockNum[%u][%s]",
                      (unsigned)r.mVSID, r.mName, (unsigned)r.mHostID, (unsigned)r.mVCID,
                      r.mBlockNum, ListText(tx.listTextLen).ids(r.mBlockID, r.mBlockNum));
                 return kKeep;
             });
    readList(tx, line, s.mHost, &s.mHostNum, "X_HOST_L", "X_HOST_L", "H_", [&](It& it, auto& r) {
        if (host(it, r) != kKeep)
            return kSkip;
        line(LOG_MIN, "Host : ID[%u] Name[%s] BlockNum[%u][%s]", (unsigned)r.mHostID, r.mName,
             r.mBlockNum, ListText(tx.listTextLen).ids(r.mBlockID, r.mBlockNum));
        return kKeep;
    });
    readList(tx, line, s.mVIP, &s.mVIPNum, "X_VIP_L", "X_VIP_L", "V_", [&](It& it, auto& r) {
        if (vip(it, r) != kKeep)
            return kSkip;
        line(LOG_MIN, "VIP : ID[%u] Name[%s] IP[%s] Netmask[%s] VCID[%u] LinkSetNum[%u][%s]",
             r.mVIPID, r.mName, r.mIP, r.mNetmask, (unsigned)r.mVCID, r.mLinkSetNum,
             ListText(tx.listTextLen).ids(r.mLinkSetID, r.mLinkSetNum));
        return kKeep;
    });
    const bool whole = readList(tx, line, s.mLinkSet, &s.mLinkSetNum, "X_LINKSET_L",
                                tx.linkSetShown, "LS_", [&](It& it, auto& r) {
                                    const Verdict v = linkSet(it, r, tx, line);
                                    if (v != kKeep)
                                        return v;
                                    ListText lt(tx.listTextLen);
                                    for (xui32 i = 0; i < r.mLinkNum; ++i)
                                        lt.text(r.mLinkList[i]);
                                    line(LOG_MIN,
                                         "LinkSet : ID[%u] Name[%s] IP[%s] Netmask[%s] "
                                         "HostID[%u] LinkNum[%u][%s]",
                                         r.mLinkSetID, r.mName, r.mHostIP, r.mNetmask,
                                         (unsigned)r.mHostID, r.mLinkNum, lt.str());
                                    return kKeep;
                                });
    if (!whole)
        return false;
    readList(tx, line, s.mBlock, &s.mBlockNum, "X_BLOCK_L", "X_BLOCK_L", "B_",
             [&](It& it, auto& r) {
                 if (block(it, r) != kKeep)
                     return kSkip;
                 line(LOG_MIN, tx.blockLine, (unsigned)r.mBlockID, r.mName, (unsigned)r.mPort,
                      maxInst(r));
                 return kKeep;
             });
    if constexpr (HasParams<S>::value) {
        s.mParamNum = 0;
        zero(s.mParam);
        readList(tx, line, s.mParam, &s.mParamNum, "X_PARAM_L", "X_PARAM_L", "P_",
                 [&](It& it, auto& r) {
                     it.text(r.mValue, sizeof(r.mValue), "value");
                     if (it.bad())
                         return kSkip;
                     line(LOG_MIN, "Param : Name[%s] Value[%s]", r.mName, r.mValue);
                     return kKeep;
                 });
    }

    xc8 me[64] = {0};
    gethostname(me, sizeof(me) - 1);
    const auto* h = scfgEnvFindName(s.mHost, s.mHostNum, me);
    if (h == nullptr)
        return false;
    s.mMyHostID = h->mHostID;
    line(LOG_MIN, "MyHost[%s] HostID[%u]", me, (unsigned)s.mMyHostID);
    return true;
}

#endif
