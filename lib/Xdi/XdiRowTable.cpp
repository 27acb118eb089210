// The row-table engine: table and index statements, row statement texts,
// host variables, outcomes and shadow rows of every row-table class, driven
// by the class's column table.
#include "XdiRowTable.h"

#include "XdiApp.h"
#include "XdiConn.h"
#include "XdiInternal.h"
#include "XdiString.h"
#include "XdiUtil.h"

#include <cstdio>
#include <cstring>

namespace {

// Room for 65536 characters and the closing NUL. The three buffers below are shared by every table
// class, so conditions are built one at a time, and an argument of a condition must not point into
// them.
#define XDI_ROW_COND_SIZE 65537
xc8 expr[XDI_ROW_COND_SIZE];
xc8 where[XDI_ROW_COND_SIZE];
xc8 number[XDI_ROW_COND_SIZE]; // one converted argument of a condition

// The largest VARCHAR host variable of any table and the most columns.
const xi32 kHvTextMax = 4369;
// Sizes the arrays on the stack that are filled up to colCnt in fetch, xdiRowInsert and
// xdiRowCreateShadow, so a table's colCnt has to stay within it.
const xi32 kMaxCols = 32;

// What a kind of column is to the runtime, in the order of XdiRowKind.
struct KindInfo {
    // Stays 0 for the VARCHAR kinds, whose size differs by column; hvEntry gives theirs in mLen
    // and mMaxlen.
    xi32 hvSize;
    ulpHostVarType hvType;
    xi16 isUnsigned;
};
// Indexed directly by c.kind in hvEntry. A one-byte member travels as an unsigned SHORT, which is
// why loadHv widens it to 16 bits and storeHv narrows it again.
const KindInfo kKinds[] = {{2, ulpHv_SHORT, 1},  {4, ulpHv_INT, 1},   {4, ulpHv_INT, 0},
                           {8, ulpHv_LONG, 1},   {4, ulpHv_FLOAT, 0}, {0, ulpHv_VARCHAR, 0},
                           {0, ulpHv_VARCHAR, 0}};
// Compares the number of rows with the last kind, so a kind added before xdiRow_HEX without a row
// stops the build. Two rows in the wrong order would still pass.
static_assert(sizeof kKinds / sizeof kKinds[0] == xdiRow_HEX + 1, "one row per kind");

// The owner's trace of one entry point, for the length of the call.
class Traced {
  public:
    // Calls the owner's trace at the start and remembers its answer; the destructor reports the
    // end only if that answer was uTrue, so begin and end stay paired on every return path.
    Traced(const XdiRowTable& t, const xc8* fn)
        : mT(t), mFn(fn), mOn(t.trace != nullptr && t.trace(fn, uTrue) == uTrue) {}
    ~Traced() {
        if (mOn)
            mT.trace(mFn, uFalse);
    }
    // A copy would have its own destructor and report the end of the same call twice.
    Traced(const Traced&) = delete;
    Traced& operator=(const Traced&) = delete;

  private:
    const XdiRowTable& mT;
    const xc8* mFn;
    bool mOn;
};

bool isVarchar(const XdiRowCol& c) {
    return c.kind == xdiRow_TEXT || c.kind == xdiRow_HEX;
}

// The VARCHAR capacity of a column's host variable.
xi32 hvCap(const XdiRowCol& c) {
    // A record of 16 bytes needs 2 * 16 + 1 = 33: 32 digits and the NUL. For a text memSize
    // already counts the NUL, so 16 means 15 characters.
    return c.kind == xdiRow_HEX ? 2 * c.memSize + 1 : c.memSize;
}

// Finds a member by its byte offset in the caller's row, so row must be the struct that the column
// table was written for.
const xc8* mem(const void* row, const XdiRowCol& c) {
    return static_cast<const xc8*>(row) + c.memOff;
}
xc8* mem(void* row, const XdiRowCol& c) {
    return static_cast<xc8*>(row) + c.memOff;
}

// A text of at most cap - 1 characters out of a field of srcCap bytes.
void copyText(xc8* dst, xsize_t cap, const xc8* src, xsize_t srcCap) {
    // The source needs no NUL within srcCap. The cap must be at least 1, since cap - 1 is
    // unsigned: with cap 5, "ABCDEFG" becomes "ABCD".
    xsize_t n = strnlen(src, srcCap);
    if (n > cap - 1)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// ------------------------------------------------------------ statement text

// Appends to a fixed buffer; once an addition does not fit, the text is refused.
class Text {
  public:
    Text(xc8* buf, xsize_t size) : mBuf(buf), mSize(size) { mBuf[0] = '\0'; }
    Text& add(const xc8* s, xsize_t n) {
        // The >= keeps one byte for the NUL: a buffer of 8 takes 7 characters. Once mOk is false
        // later additions are dropped too, even short ones, so a caller can chain many and ask
        // ok() once at the end.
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
    // Meant for one short number, since n is the full length even if tmp cut the text. The longest
    // used here is %f of the largest float: a sign, 39 digits, a point and 6 decimals, 47
    // characters. The attribute counts the hidden this as argument 1.
    Text& fmt(const xc8* f, ...) __attribute__((format(printf, 2, 3))) {
        xc8 tmp[64];
        va_list ap;
        va_start(ap, f);
        int n = vsnprintf(tmp, sizeof tmp, f, ap);
        va_end(ap);
        return add(tmp, static_cast<xsize_t>(n));
    }
    // n characters with each single quote doubled.
    Text& doubled(const xc8* s, xsize_t n) {
        // O'Brien becomes O''Brien, which SQL reads back as the one quote. Each character is added
        // on its own, so the result may be up to twice as long as n.
        for (xsize_t i = 0; i < n; ++i)
            add(s[i] == '\'' ? "''" : s + i, s[i] == '\'' ? 2 : 1);
        return *this;
    }
    // A value between single quotes, each quote inside doubled.
    Text& quoted(const xc8* s) { return add("'", 1).doubled(s, strlen(s)).add("'", 1); }
    // The table's name, with "_<vcid>" for a table kept per virtual cluster.
    Text& table(const XdiRowTable& t, xui32 vcid) {
        // A table named T with vcid 7 gives T_7 if perVcid is set, and T otherwise.
        add(t.name);
        return t.perVcid ? fmt("_%u", vcid) : *this;
    }
    bool ok() const { return mOk; }

  private:
    xc8* mBuf;
    xsize_t mSize;
    xsize_t mLen = 0;
    bool mOk = true;
};

// TooLong and NotTaken both refuse the statement; they are kept apart so that buildWhere can log
// which of the two it was.
enum class Cond { Ok, TooLong, NotTaken };

// Formats a condition into out: printf rules for the usual conversions, and
// every %s and %c argument with its single quotes doubled, so that a value
// from a user cannot end an SQL literal. Refuses a result that does not fit
// and a conversion this does not take (%n, %p, '*' widths).
Cond formatCond(xc8* out, xsize_t cap, const xc8* fmt, va_list ap) {
    Text o(out, cap);
    for (const xc8* p = fmt; *p != '\0'; ++p) {
        // Plain characters of the format go out unchanged, quotes included, because the quotes
        // around a literal stand there. A %% gives one percent sign; a single % at the very end
        // falls through and is refused as an empty conversion.
        if (*p != '%' || p[1] == '%') {
            if (*p == '%')
                ++p;
            if (!o.add(p, 1).ok())
                return Cond::TooLong;
            continue;
        }
        // The conversion is copied here piece by piece and handed to snprintf alone. The limits on
        // sl leave at most 28 characters before the letter, so letter and NUL fit in 32. A digit
        // left over past a limit is taken as the letter and refused.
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
        // -1 means that no precision was given. A bare point, as in "%.s", sets 0 and so prints no
        // characters.
        long prec = -1;
        if (*p == '.') {
            cvt[sl++] = *p++;
            prec = 0;
            while (*p >= '0' && *p <= '9' && sl < 24) {
                prec = prec * 10 + (*p - '0');
                cvt[sl++] = *p++;
            }
        }
        int lng = 0; // 1 l, 2 ll, -1 h or hh, 3 z j t
        while (*p != '\0' && strchr("hlzjt", *p) != nullptr && sl < 28) {
            // l gives 1 and ll gives 2; z, j and t give 3 and are read as long long, which relies
            // on a platform where they are 64 bits wide. An h changes nothing in the reading,
            // because short arguments arrive as int.
            lng = *p == 'h' ? -1 : *p == 'l' ? lng + 1 : 3;
            cvt[sl++] = *p++;
        }
        xc8 conv = *p;
        if (conv == '\0' || sl >= 30)
            return Cond::NotTaken;
        cvt[sl++] = conv;
        cvt[sl] = '\0';
        xc8* num = number;
        const xsize_t numSize = sizeof number;
        // The numeric cases set n and leave the switch for the checks below it; %c and %s append
        // by themselves and continue with the next format character.
        int n = -1;
        switch (conv) {
        case 'd':
        case 'i':
            if (lng >= 2)
                n = snprintf(num, numSize, cvt, va_arg(ap, long long));
            else if (lng == 1)
                n = snprintf(num, numSize, cvt, va_arg(ap, long));
            else
                n = snprintf(num, numSize, cvt, va_arg(ap, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (lng >= 2)
                n = snprintf(num, numSize, cvt, va_arg(ap, unsigned long long));
            else if (lng == 1)
                n = snprintf(num, numSize, cvt, va_arg(ap, unsigned long));
            else
                n = snprintf(num, numSize, cvt, va_arg(ap, unsigned int));
            break;
        case 'c': {
            // A character is text too: a quote is doubled.
            xc8 ch = static_cast<xc8>(va_arg(ap, int));
            // Flags and width of a %c are not applied: one character goes out, or two for a quote.
            if (!o.doubled(&ch, 1).ok())
                return Cond::TooLong;
            continue;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            n = snprintf(num, numSize, cvt, va_arg(ap, double));
            break;
        case 's': {
            const xc8* s = va_arg(ap, const xc8*);
            // A null pointer becomes the visible text (null) instead of being read by strlen.
            if (s == nullptr)
                s = "(null)";
            // With a precision the argument is read no further than that many characters, so a
            // fixed-width field without a NUL can be passed as "%.8s".
            xsize_t len = prec >= 0 ? strnlen(s, static_cast<xsize_t>(prec)) : strlen(s);
            // Padding counts the characters before doubling, so that the database sees the asked
            // width: "%5s" with a'b has length 3 and gets 2 blanks, then a''b, which is again 5
            // characters once parsed.
            xsize_t padN = width > 0 && static_cast<xsize_t>(width) > len
                               ? static_cast<xsize_t>(width) - len
                               : 0;
            for (xsize_t i = 0; !left && i < padN; ++i)
                o.add(" ", 1);
            o.doubled(s, len);
            for (xsize_t i = 0; left && i < padN; ++i)
                o.add(" ", 1);
            // One check covers blanks and text, since a failed addition keeps the text refused.
            if (!o.ok())
                return Cond::TooLong;
            continue;
        }
        default:
            return Cond::NotTaken;
        }
        // snprintf returns the length it wanted, so n at or above the buffer size means a cut
        // number: "%70000d" wants 70000 characters and is refused rather than sent short.
        if (n < 0 || static_cast<xsize_t>(n) >= numSize)
            return Cond::TooLong;
        // Numbers need no doubling, because none of the numeric conversions taken here can produce
        // a quote.
        if (!o.add(num, static_cast<xsize_t>(n)).ok())
            return Cond::TooLong;
    }
    return Cond::Ok;
}

// Empties the shared sql_stmt so that no half-built statement stays behind. The constant false
// lets buildWhere return the call directly; the row statements use it in a comma expression and
// return xdiRtn_INVALID_VALUE.
bool refuse(const XdiRowTable& t, const xc8* op, const xc8* what) {
    XDIROWLOG(t, LOG_CRIT, "%s> SQL TOO LONG ERROR: %s does not fit: statement refused", op, what);
    sql_stmt[0] = '\0';
    return false;
}

// The condition into expr and the clause into where (empty for all rows).
bool buildWhere(const XdiRowTable& t, const xc8* op, const xc8* cond, va_list ap) {
    // Both are cleared first, so a refusal does not leave the previous statement's condition
    // behind.
    expr[0] = '\0';
    where[0] = '\0';
    // A null condition is refused, not read as "all rows"; that takes an empty string. The
    // formatting uses up ap, so a caller who needs the arguments again must keep a va_copy.
    Cond c = cond == nullptr ? Cond::NotTaken : formatCond(expr, sizeof expr, cond, ap);
    if (c == Cond::NotTaken) {
        XDIROWLOG(t, LOG_CRIT,
                  "%s> SQL CONDITION ERROR: a format this does not take: statement refused", op);
        sql_stmt[0] = '\0';
        return false;
    }
    if (c == Cond::TooLong)
        return refuse(t, op, "condition");
    // The test is on the formatted result. An empty one leaves where empty, and the UPDATE, DELETE
    // or SELECT then covers the whole table.
    if (expr[0] == '\0')
        return true;
    // where is as large as expr but also holds the 7 characters of " WHERE ", so a condition of
    // more than 65529 characters passes formatCond and is refused here.
    Text w(where, sizeof where);
    w.add(" WHERE ").add(expr);
    return w.ok() ? true : refuse(t, op, "clause");
}

// ------------------------------------------------------------ host variables

// The members into the host variables (with hexOnly only the records).
void loadHv(const XdiRowTable& t, const void* row, bool hexOnly) {
    // An INSERT binds its values and needs all columns here. An UPDATE writes most values into its
    // text straight from the row and needs just the hex images, hence hexOnly.
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const XdiRowCol& c = t.cols[i];
        const xc8* m = mem(row, c);
        if (hexOnly && c.kind != xdiRow_HEX)
            continue;
        switch (c.kind) {
        case xdiRow_U8:
            *static_cast<xui16*>(c.hv.num) = *reinterpret_cast<const xui8*>(m);
            break;
        case xdiRow_TEXT:
            // Copied to at most memSize - 1 characters, so a member that fills its field without a
            // NUL is still terminated before strlen measures it.
            copyText(c.hv.arr, static_cast<xsize_t>(c.memSize), m, static_cast<xsize_t>(c.memSize));
            *c.hv.len = static_cast<xi32>(strlen(c.hv.arr));
            break;
        case xdiRow_HEX:
            xdiBin2HexStr(reinterpret_cast<const xuc8*>(m), static_cast<xui32>(c.memSize),
                          c.hv.arr);
            *c.hv.len = 2 * c.memSize;
            break;
        default:
            // The remaining numbers have the same width in the row as in the host variable, so
            // memSize bytes are copied as they lie.
            memcpy(c.hv.num, m, static_cast<xsize_t>(c.memSize));
            break;
        }
    }
}

// A fetched row from the host variables into the members.
void storeHv(const XdiRowTable& t, void* row) {
    // Called by outcome for sqlcode 0 alone, so after an error or the end of the data the caller's
    // row keeps what it held.
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const XdiRowCol& c = t.cols[i];
        xc8* m = mem(row, c);
        if (c.kind == xdiRow_U8) {
            *reinterpret_cast<xui8*>(m) = static_cast<xui8>(*static_cast<xui16*>(c.hv.num) & 0xFF);
            continue;
        }
        if (!isVarchar(c)) {
            memcpy(m, c.hv.num, static_cast<xsize_t>(c.memSize));
            continue;
        }
        // The length held to the column's capacity.
        xi32 cap = hvCap(c);
        // With a capacity of 33 a reported length of 40 becomes 32, and a negative one, the usual
        // sign of an SQL NULL, becomes 0. The NUL written next therefore stays inside arr.
        xi32 n = *c.hv.len < 0 ? 0 : (*c.hv.len > cap - 1 ? cap - 1 : *c.hv.len);
        c.hv.arr[n] = '\0';
        if (c.kind == xdiRow_TEXT) {
            // The source is bounded by the fetched length n and the target by memSize, so the
            // member ends in a NUL whatever arrived.
            copyText(m, static_cast<xsize_t>(c.memSize), c.hv.arr, static_cast<xsize_t>(n));
            continue;
        }
        // A short image leaves the record's remaining bytes zero.
        xuc8 bin[kHvTextMax / 2 + 1];
        // bin has 4369 / 2 + 1 = 2185 bytes. The widest record that kHvTextMax allows has 2184, as
        // 2 * 2184 + 1 = 4369. The zeros have to be set before decoding, because memSize bytes are
        // copied however few digits came.
        memset(bin, 0, sizeof bin);
        xui32 got = 0;
        xdiHexStr2Bin(c.hv.arr, bin, &got);
        memcpy(m, bin, static_cast<xsize_t>(c.memSize));
    }
}

// The entry points into the column's own host variable and copies nothing, so a fetch writes there
// directly and storeHv picks the values up afterwards.
ulpHostVar hvEntry(const XdiRowCol& c, ulpHostVarDir dir) {
    const KindInfo& k = kKinds[c.kind];
    ulpHostVar e;
    // Numbers leave the indicator and the two lengths unset, so they must start as zero.
    memset(&e, 0, sizeof e);
    e.mInOut = dir;
    e.mType = k.hvType;
    e.mSizeof = k.hvSize;
    e.mUnsign = k.isUnsigned;
    if (isVarchar(c)) {
        e.mHostVar = c.hv.arr;
        // The real length of a VARCHAR travels through this pointer, in or out; mLen and mMaxlen
        // give the capacity.
        e.mHostInd = c.hv.len;
        e.mLen = hvCap(c);
        e.mMaxlen = hvCap(c);
    } else {
        e.mHostVar = c.hv.num;
    }
    return e;
}

xi32 hostVars(const XdiRowTable& t, ulpHostVar* hv, ulpHostVarDir dir) {
    // Entries follow the order of the column table. The INSERT and SELECT texts list their columns
    // in the same order, which is what ties value i to column i.
    for (xi32 i = 0; i < t.colCnt; ++i)
        hv[i] = hvEntry(t.cols[i], dir);
    return t.colCnt;
}

// Numbers 0, VARCHARs empty, hex VARCHARs all zero digits.
void hostVarZero(const XdiRowTable& t) {
    // Run before a fetch so that a column the fetch leaves untouched does not show the previous
    // row's value.
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const XdiRowCol& c = t.cols[i];
        if (c.kind == xdiRow_U8)
            *static_cast<xui16*>(c.hv.num) = 0;
        else if (c.kind == xdiRow_HEX)
            xdiSetBin2HexStr(0, static_cast<xui32>(c.memSize), c.hv.arr);
        else if (c.kind == xdiRow_TEXT)
            memset(c.hv.arr, 0, static_cast<xsize_t>(c.memSize));
        else
            memset(c.hv.num, 0, static_cast<xsize_t>(c.memSize));
        // The length must agree with the content just set: a record of 16 bytes is 32 zero digits
        // with length 32 and decodes to a zero record, while a text is empty with length 0.
        if (isVarchar(c))
            *c.hv.len = c.kind == xdiRow_HEX ? 2 * c.memSize : 0;
    }
}

// ------------------------------------------------------------ running

// The connection named instead of the main one ("" none).
xc8 gRowConn[XDI_CONF_LEN] = "";

// The connection check; false (pConnName cleared) when the main connection
// is down. A named one is its owner's: a statement there finds it.
bool connUp(const XdiRowTable& t, const xc8* op) {
    // Sets the shared pConnName that send uses, so it has to run before the first send of each
    // entry point; a statement of another table may have left a different name there.
    pConnName = gRowConn[0] != '\0' ? gRowConn : gXdiConn.mGetDbConnName();
    if (pConnName == nullptr)
        return false;
    XDIROWLOG(t, LOG_DEB3, "%s> conn(%s)", op, pConnName);
    return true;
}

// Returns nothing: the result lies in the runtime's SQLCA, where outcome reads it after the last
// send of a sequence.
void send(xi32 kind, const xc8* stmt, const xc8* stmtName, const xc8* curName,
          ulpHostVar* hv = nullptr, xi32 hvCnt = 0, xi32 sqlinfo = 0) {
    xdiEsqlRun(pConnName, kind, stmt, stmtName, curName, hv, hvCnt, sqlinfo);
}

void autocommit() {
    // Sent before INSERT, UPDATE and DELETE with the flag's present value, so a change of
    // gAutoCommitFlag takes effect at the next of them.
    send(ulpStmt_AUTOCOMMIT, nullptr, nullptr, nullptr, nullptr, 0, gAutoCommitFlag ? 1 : 0);
}

// One switch for all row tables, set by xdiRowQuietTruncation. It lowers the log level of a
// truncation but leaves its return code as it is.
bool gQuietTruncation = false;

// The outcome of the last statement; a fetched row goes into row.
XdiRtn outcome(const XdiRowTable& t, const xc8* op, void* row) {
    // Must follow directly on the last send, before another statement overwrites the SQLCA and the
    // SQLSTATE.
    ulpSqlca* ca = ulpGetSqlca();
    xi32 code = ca->sqlcode;
    xc8 state[6];
    // The five characters are copied by count and terminated here, so the source needs no NUL.
    memcpy(state, ulpGetSqlstate(), 5);
    state[5] = '\0';
    if (t.last != nullptr) {
        t.last->sqlcode = code;
        memcpy(t.last->sqlstate, state, sizeof state);
    }
    // The error text only for the lines of a failure: a fetch loop's rows
    // need none of it.
    xc8 msg[sizeof ca->sqlerrm.sqlerrmc + 1];
    msg[0] = '\0';
    // Tables with quietFail log neither the message nor the SQL text, so the copy is skipped for
    // them as well.
    if (code != 0 && !t.quietFail) {
        memcpy(msg, ca->sqlerrm.sqlerrmc, sizeof ca->sqlerrm.sqlerrmc);
        // msg is one byte longer than the runtime's field, so a message that fills the field still
        // gets its NUL.
        msg[sizeof ca->sqlerrm.sqlerrmc] = '\0';
    }
    switch (code) {
    case 0:
        // Statements without a result row pass null here. A fetch passes the caller's row, which
        // is changed in this case alone.
        if (row != nullptr)
            storeHv(t, row);
        return xdiRtn_SUCCESS;
    case -1:
    case 1:
    case -2:
        // SQLSTATE 01004 is the standard warning for text cut on the right. Even when quiet,
        // sqlcode 1 is returned as xdiRtn_SQL_ERROR and the row is not stored.
        if (code == 1 && gQuietTruncation && memcmp(state, "01004", 5) == 0)
            XDIROWLOG(t, LOG_DEB0, "%s> FAIL: [%d:%s]", op, code, state);
        else if (t.quietFail)
            XDIROWLOG(t, LOG_MAJ, "%s> FAIL: [%d:%s]", op, *ulpGetSqlcode(), state);
        else
            XDIROWLOG(t, LOG_MAJ, "%s> FAIL: [%d:%s] str(%s) SQL(%s)", op, code, state, msg,
                      sql_stmt);
        // SQLSTATE class 08 is the standard's connection exception, 08S01 for example. The main
        // connection is closed here; one named through xdiRowUseConn is left to its owner, but the
        // caller is told of the loss in both cases.
        if (state[0] == '0' && state[1] == '8') {
            if (gRowConn[0] == '\0')
                gXdiConn.mCloseDbConn();
            return xdiRtn_DISCONNECTED;
        }
        return xdiRtn_SQL_ERROR;
    // The end of the data has its own code, so a loop over xdiRowSelectNext can stop on it without
    // taking it for an error.
    case 100:
        if (t.quietFail)
            XDIROWLOG(t, LOG_DEB0, "%s> [%d:%s]", op, *ulpGetSqlcode(), state);
        else
            XDIROWLOG(t, LOG_DEB0, "%s> [%d:%s] str(%s) SQL(%s)", op, code, state, msg, sql_stmt);
        return xdiRtn_NO_DATA;
    default:
        XDIROWLOG(t, LOG_MAJ, "%s> FAIL: unknown sqlcode(%d) SQLSTATE(%s)", op, code, state);
        return xdiRtn_SQL_ERROR;
    }
}

XdiRtn execImmediate(const XdiRowTable& t, const xc8* op) {
    // Expects the complete statement in sql_stmt. Without a connection nothing is sent, and t.last
    // keeps the outcome of an earlier statement.
    if (!connUp(t, op))
        return xdiRtn_INVAILD_HANDLE;
    autocommit();
    send(ulpStmt_EXEC_IMMEDIATE, sql_stmt, nullptr, nullptr);
    return outcome(t, op, nullptr);
}

XdiRtn fetch(const XdiRowTable& t, void* row, const xc8* op) {
    ulpHostVar hv[kMaxCols];
    // The variables are described afresh for each fetch, now as output, since the same storage
    // serves as input for an INSERT.
    xi32 n = hostVars(t, hv, ulpHv_OUT);
    send(ulpStmt_FETCH, nullptr, nullptr, t.curName, hv, n);
    return outcome(t, op, row);
}

// The value of column i of an UPDATE text.
void updateValue(Text& s, const XdiRowCol& c, const xc8* m, bool first) {
    switch (c.kind) {
    case xdiRow_U8:
        // The value is an int by promotion and lies between 0 and 255, where both formats give the
        // same digits.
        s.fmt(first ? "%d" : "%u", *reinterpret_cast<const xui8*>(m));
        break;
    case xdiRow_U32: {
        xui32 v;
        // The numbers are copied out byte by byte, so nothing depends on how the member is aligned
        // at memOff.
        memcpy(&v, m, 4);
        s.fmt("%u", v);
        break;
    }
    case xdiRow_I32: {
        xi32 v;
        memcpy(&v, m, 4);
        s.fmt("%d", v);
        break;
    }
    case xdiRow_U64: {
        xui64 v;
        memcpy(&v, m, 8);
        s.fmt("%llu", static_cast<unsigned long long>(v));
        break;
    }
    case xdiRow_F32: {
        xf32 v;
        memcpy(&v, m, 4);
        // Written with six decimals: 1.5 becomes 1.500000.
        s.fmt("%f", static_cast<double>(v));
        break;
    }
    case xdiRow_TEXT: {
        xc8 tmp[kHvTextMax];
        // quoted measures with strlen, so the member first needs a terminated copy. tmp bounds a
        // text column's memSize to kHvTextMax.
        copyText(tmp, static_cast<xsize_t>(c.memSize), m, static_cast<xsize_t>(c.memSize));
        s.quoted(tmp);
        break;
    }
    case xdiRow_HEX:
        // Takes the hex image from the host variable, not from m, so loadHv must have run for this
        // same row; updateRow does that first.
        s.quoted(c.hv.arr);
        break;
    }
}

// ------------------------------------------------------------ shadows

// A column's shadow field: texts zero-padded (no NUL at full width),
// records as their hex image, numbers as they lie.
void fillField(const XdiRowCol& c, const void* row, xc8* f) {
    const xc8* m = mem(row, c);
    switch (c.kind) {
    case xdiRow_TEXT: {
        xsize_t n = strnlen(m, static_cast<xsize_t>(c.memSize));
        // With a shadow width of 4, "ABCDE" is stored as ABCD without a NUL, and "AB" as AB and
        // two zero bytes. Clearing the field first gives equal texts equal bytes, whatever the
        // previous row left there.
        if (n > static_cast<xsize_t>(c.shSize))
            n = static_cast<xsize_t>(c.shSize);
        memset(f, 0, static_cast<xsize_t>(c.shSize));
        memcpy(f, m, n);
        break;
    }
    case xdiRow_HEX:
        xdiBin2HexStr(reinterpret_cast<const xuc8*>(m), static_cast<xui32>(c.memSize), f);
        break;
    default:
        // Copies shSize bytes, not memSize, so for a number the shadow width may not exceed the
        // member's.
        memcpy(f, m, static_cast<xsize_t>(c.shSize));
        break;
    }
}

void fillShadow(const XdiRowTable& t, const void* row) {
    // The image is built in the table's single shadow buffer, which the next insert or update
    // request for that table overwrites.
    xc8* sh = static_cast<xc8*>(t.shadow);
    for (xi32 i = 0; i < t.colCnt; ++i)
        fillField(t.cols[i], row, sh + t.cols[i].shOff);
}

void tblMeta(const XdiRowTable& t, xui32 vcid, XdiTblMeta* m, xi32 rowMaxCnt, xi32 rowSize,
             xi32 cols) {
    memset(m, 0, sizeof *m);
    if (t.perVcid)
        snprintf(m->tblName, sizeof m->tblName, "%s_%d", t.name, static_cast<int>(vcid));
    else
        snprintf(m->tblName, sizeof m->tblName, "%s", t.name);
    // The row limit matters to the create request; the insert, update and delete requests pass 0.
    m->rowMaxCnt = rowMaxCnt;
    m->rowSize = rowSize;
    m->colCnt = cols;
}

// A failure that the DBRM outage's count already stands for is not logged
// again.
XdiRtn shadowResult(const XdiRowTable& t, const xc8* op, const xc8* req, XdiRtn r, xi32 okLev) {
    // The request has already run when this is called, as its result is an argument. The text of a
    // code is looked up only between 0 and xdiRtn_SQL_EXECUTE_ERROR; other codes are logged as a
    // bare number. The result is passed on unchanged.
    if (r == xdiRtn_SUCCESS)
        XDIROWLOG(t, okLev, "%s> %s SUCCESS(%d)", op, req, r);
    else if (xdiShadowOutageQuiet() != uTrue)
        XDIROWLOG(t, LOG_CRIT, "%s> %s ERROR(%d:%s)", op, req, r,
                  (r >= 0 && r <= xdiRtn_SQL_EXECUTE_ERROR) ? xdiRtn2Str(r) : "");
    return r;
}

// An insert or an update request with the whole row. The row's own keys
// travel in an update too: it names its shadow row by them.
XdiRtn sendRow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId,
               bool update) {
    // Must come before the request, which is given t.shadow.
    fillShadow(t, row);
    XdiTblMeta m;
    // An update announces updColCnt columns but keeps the full rowSize, because the buffer holds
    // the whole row either way.
    tblMeta(t, vcid, &m, 0, t.rowSize, update ? t.updColCnt : t.colCnt);
    if (update)
        return shadowResult(t, "mUpdateShadow", "xdiUpdateShadow",
                            xdiUpdateShadow(&m, vc, rowId, t.shadow), LOG_DEB0);
    return shadowResult(t, "mInsertShadow", "xdiInsertShadow",
                        xdiInsertShadow(&m, vc, rowId, t.shadow), LOG_DEB0);
}

// ------------------------------------------------------------ table statements

// Replication connection j is one of the two and open.
bool repConnUp(xi32 j) {
    // The index is tested first, so mRepConn is not read beyond its second entry if mRepCnt is
    // larger.
    return j < 2 && gXdiConn.mRepConn[j].mConnStatus != 0;
}

// The table's name, with "_<vcid>" for a table kept per virtual cluster.
XdiString& tableIn(XdiString& s, const XdiRowTable& t, xui32 vcid) {
    s << t.name;
    if (t.perVcid)
        s << "_" << vcid;
    return s;
}

XdiRtn execText(xc8* connName, XdiString& s) {
    // A statement that did not fit is refused here instead of being sent cut off.
    if (s.mIsOverflow())
        return xdiRtn_INVALID_VALUE;
    // Passed through "%s" so that a percent sign in the statement is not taken for a conversion.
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
        // Quotes, parentheses and semicolons are refused, so the list cannot close its bracket and
        // carry on as another statement. Expressions and quoted names are refused with them.
        if (!ok)
            return false;
    }
    return true;
}

XdiRtn createIndex(const XdiRowTable& t, xc8* connName, xui32 vcid, const xc8* indexName,
                   Boolean unique, xi32 type, const xc8* columns) {
    // Names cannot be bound as host variables and go into the text as they are, so both are
    // checked before anything is built.
    if (!xdiIsSqlIdent(indexName, XDI_TBL_NAME_LEN - 1, uFalse) || !isColumnList(columns)) {
        XDIROWDDLLOG(t, LOG_MAJ, "%s> FAIL: index or column name refused", "mCreateIndex");
        return xdiRtn_INVALID_VALUE;
    }
    static XdiString s;
    // The string is static and still holds the previous call's text, so it must be reset before
    // use.
    s.mInit();
    s << "CREATE " << (unique ? "UNIQUE " : "") << "INDEX " << indexName;
    if (t.perVcid)
        s << "_" << vcid;
    s << " ON ";
    // A per-cluster table's text has no blank before the column list.
    tableIn(s, t, vcid) << (t.perVcid ? "(" : " (") << columns << " ) INDEXTYPE IS "
                        << xdiIdxType2Str(type);
    return execText(connName, s);
}

// Drops the table on the replication connections that only[] marks (null:
// every one), after taking it out of the replication when delRep allows.
XdiRtn dropOn(const XdiRowTable& t, xui32 vcid, const bool* only, bool delRep) {
    const xc8* op = "mDropTable";
    // Two rounds of connections are needed: those opened with 1 carry the replication change,
    // those opened with 0 the DROP TABLE itself. createTable uses the same two values for the same
    // purposes.
    if (gXdiConn.mEstablishRepConn(1) == 0) {
        XDIROWDDLLOG(t, LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    // Skipped when no replication is configured. A failure here is logged, but the drop is still
    // tried.
    if (delRep && gXdiConn.mConnScfg.mRepName[0] != '\0') {
        XdiRtn r = xdiDelReplication(t.name, vcid);
        if (r != xdiRtn_SUCCESS)
            XDIROWDDLLOG(t, LOG_CRIT, "%s> ALTER REPLICATION DROP ERROR(%d)", op, r);
    }
    gXdiConn.mCloseRepConn();
    if (gXdiConn.mEstablishRepConn(0) == 0) {
        XDIROWDDLLOG(t, LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    static XdiString s;
    XdiRtn rtn = xdiRtn_SUCCESS;
    for (xi32 j = 0; j < gXdiConn.mRepCnt; ++j) {
        if (!repConnUp(j)) {
            XDIROWDDLLOG(t, LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", op);
            continue;
        }
        // Spares the connections whose copy was there before a failed createTable.
        if (only != nullptr && !only[j])
            continue;
        s.mInit();
        tableIn(s << "DROP TABLE ", t, vcid);
        XdiRtn r = execText(gXdiConn.mRepConn[j].mConnName, s);
        if (r != xdiRtn_SUCCESS) {
            XDIROWDDLLOG(t, LOG_CRIT, "%s> DROP TABLE %s ERROR(%d)", op, t.name, r);
            // Keeps the last failure; a later success on the other connection does not clear it.
            rtn = r;
        } else {
            XDIROWDDLLOG(t, LOG_CRIT, "%s> DROP TABLE %s SUCCESS(%d)", op, t.name, 0);
        }
    }
    gXdiConn.mCloseRepConn();
    return rtn;
}

// Creates the table where it is missing, with its key constraint and its
// unique index, and adds it to the replication once every connection has it.
XdiRtn createTable(const XdiRowTable& t, xui32 vcid) {
    const xc8* op = "mCreateTable";
    // t.create is followed without a test, so a table class that calls this must supply its DDL.
    const XdiRowDdl& d = *t.create;
    if (gXdiConn.mEstablishRepConn(0) == 0) {
        XDIROWDDLLOG(t, LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    static XdiString ddl;
    ddl.mInit();
    // Built once and sent to each connection that lacks the table. Every column ends in a comma
    // because the key constraint follows: for vcid 7 and perVcid, "CREATE TABLE T_7 ( A ..., B
    // ..., CONSTRAINT P_7 PRIMARY KEY (A) )".
    tableIn(ddl << "CREATE TABLE ", t, vcid) << " (";
    for (xi32 i = 0; i < t.colCnt; ++i)
        ddl << " " << t.cols[i].name << " " << t.cols[i].ddl << ",";
    ddl << " CONSTRAINT " << d.pkName;
    if (t.perVcid)
        ddl << "_" << vcid;
    ddl << " PRIMARY KEY (" << d.pkCols << ")"
        << " )";

    const xi32 repCnt = gXdiConn.mRepCnt;
    // tableCnt counts connections that have the table, found or made; failCnt counts failed index
    // creations only. A failed CREATE TABLE shows up as tableCnt below repCnt.
    xi32 tableCnt = 0, failCnt = 0;
    XdiRtn failRtn = xdiRtn_SUCCESS;
    bool created[XDI_REP_HOST_NUM] = {false, false};
    // One older copy is enough to set this, and the clean-up then leaves the replication entry
    // alone.
    bool preexisting = false;
    for (xi32 j = 0; j < repCnt; ++j) {
        if (!repConnUp(j)) {
            XDIROWDDLLOG(t, LOG_CRIT, "%s> REP CONNECT IS ABNORMAL", op);
            continue;
        }
        xc8* conn = gXdiConn.mRepConn[j].mConnName;
        if (xdiAltibaseExistTable(conn, t.name, vcid) == xdiRtn_EXIST) {
            ++tableCnt;
            preexisting = true;
            XDIROWDDLLOG(t, LOG_INFO,
                         "%s> TABLE %s EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", op,
                         t.name, conn, j, tableCnt, repCnt);
            // A copy that already exists is taken as it stands; its columns and its index are not
            // compared with the column table.
            continue;
        }
        XDIROWDDLLOG(t, LOG_CRIT,
                     "%s> TABLE %s NOT EXIST: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", op,
                     t.name, conn, j, tableCnt, repCnt);
        XdiRtn r =
            ddl.mIsOverflow() ? xdiRtn_SQL_ERROR : xdiAltibaseSQLExecute(conn, "%s", ddl.mGet());
        if (r != xdiRtn_SUCCESS) {
            XDIROWDDLLOG(t, LOG_CRIT,
                         "%s> CREATE TABLE %s ERROR: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)",
                         op, t.name, conn, j, tableCnt, repCnt);
            continue;
        }
        ++tableCnt;
        // Marked before the index is tried, so that a failed index has this copy dropped again.
        created[j] = true;
        XDIROWDDLLOG(t, LOG_INFO,
                     "%s> CREATE TABLE %s SUCCESS: CONN(%s) REPNO(%d) TABLECNT(%d) REPCNT(%d)", op,
                     t.name, conn, j, tableCnt, repCnt);
        if (d.ukName == nullptr)
            continue;
        // The columns of the unique index are fixed, so a table with a ukName must have VCID and
        // mRowId among its columns.
        r = createIndex(t, conn, vcid, d.ukName, uTrue, XDI_IDX_BTREE, "VCID, mRowId");
        if (r != xdiRtn_SUCCESS) {
            ++failCnt;
            failRtn = r;
            XDIROWDDLLOG(t, LOG_CRIT,
                         "%s> CREATE INDEX %s ON %s ERROR: REPCNT(%d) TABLECNT(%d) FAILCNT(%d)", op,
                         d.ukName, t.name, repCnt, tableCnt, failCnt);
        }
    }
    if (failCnt > 0) {
        // Only the copies made by this call go; older copies keep their
        // rows and their replication entry.
        gXdiConn.mCloseRepConn();
        XdiRtn r = dropOn(t, vcid, created, !preexisting);
        if (r == xdiRtn_SUCCESS)
            XDIROWDDLLOG(t, LOG_CRIT, "%s> DROP TABLE %s SUCCESS", op, t.name);
        else
            XDIROWDDLLOG(t, LOG_CRIT, "%s> DROP TABLE %s ERROR", op, t.name);
        gXdiConn.mCloseRepConn();
        // The caller gets the index failure that started the clean-up, not the result of the drop.
        return failRtn;
    }
    // With two connections and the table on one of them, tableCnt 1 differs from repCnt 2 and
    // nothing is added to the replication; partialOk then decides between success and
    // xdiRtn_NOT_EXIST. A missing replication name takes the same path, even with all copies
    // present.
    if (gXdiConn.mConnScfg.mRepName[0] == '\0' || tableCnt != repCnt) {
        gXdiConn.mCloseRepConn();
        return d.partialOk == uTrue && tableCnt > 0 ? xdiRtn_SUCCESS : xdiRtn_NOT_EXIST;
    }
    if (d.closeBeforeSys == uTrue)
        gXdiConn.mCloseRepConn();
    if (gXdiConn.mEstablishRepConn(1) == 0) {
        XDIROWDDLLOG(t, LOG_CRIT, "%s> mEstablishRepConn ERROR: connection not exist", op);
        return xdiRtn_SQL_ERROR;
    }
    // Also reached when every copy existed before the call, and a failure to add becomes the
    // result although the tables remain.
    XdiRtn r = xdiAddReplication(t.name, vcid);
    if (r != xdiRtn_SUCCESS)
        XDIROWDDLLOG(t, LOG_CRIT, "%s> ALTER REPLICATION ADD ERROR", op);
    else
        XDIROWDDLLOG(t, LOG_CRIT, "%s> ALTER REPLICATION ADD SUCCESS", op);
    gXdiConn.mCloseRepConn();
    return r;
}

} // namespace

// ------------------------------------------------------------ table statements

XdiRtn xdiRowCreateTable(const XdiRowTable& t, xui32 vcid) {
    Traced tr(t, "mCreateTable");
    return createTable(t, vcid);
}

XdiRtn xdiRowDropTable(const XdiRowTable& t, xui32 vcid) {
    Traced tr(t, "mDropTable");
    // The null marks no selection, so all open replication connections drop their copy, and the
    // table leaves the replication first.
    return dropOn(t, vcid, nullptr, true);
}

XdiRtn xdiRowCreateIndex(const XdiRowTable& t, xc8* connName, xui32 vcid, const xc8* indexName,
                         Boolean unique, xi32 type, const xc8* columns) {
    Traced tr(t, "mCreateIndex");
    return createIndex(t, connName, vcid, indexName, unique, type, columns);
}

XdiRtn xdiRowDropIndex(const XdiRowTable& t, xc8* connName, xui32 vcid, const xc8* indexName) {
    Traced tr(t, "mDropIndex");
    if (!xdiIsSqlIdent(indexName, XDI_TBL_NAME_LEN - 1, uFalse)) {
        XDIROWDDLLOG(t, LOG_MAJ, "%s> FAIL: index name refused", "mDropIndex");
        return xdiRtn_INVALID_VALUE;
    }
    static XdiString s;
    s.mInit();
    s << "DROP INDEX " << indexName;
    // Must add the same suffix as createIndex, or the index of a per-cluster table would not be
    // found under its name.
    if (t.perVcid)
        s << "_" << vcid;
    return execText(connName, s);
}

// ------------------------------------------------------------ row statements

XdiRtn xdiRowInsert(const XdiRowTable& t, const void* row, xui32 vcid) {
    Traced tr(t, "mInsert");
    const xc8* op = "mInsert";
    // Copies the row into the shared host variables that the question marks are bound to below;
    // bound values need no quote doubling.
    loadHv(t, row, false);
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("INSERT INTO ").table(t, vcid).add(" (");
    for (xi32 i = 0; i < t.colCnt; ++i)
        s.add(i == 0 ? "" : ",").add(t.cols[i].name);
    s.add(") VALUES (");
    for (xi32 i = 0; i < t.colCnt; ++i)
        s.add(i == 0 ? "?" : ",?");
    s.add(")");
    if (!s.ok())
        return refuse(t, op, "statement"), xdiRtn_INVALID_VALUE;
    if (!connUp(t, op))
        return xdiRtn_INVAILD_HANDLE;
    ulpHostVar hv[kMaxCols];
    xi32 n = hostVars(t, hv, ulpHv_IN);
    autocommit();
    // PREPARE and EXECUTE are linked by t.stmtName, and outcome reads the SQLCA after the EXECUTE.
    send(ulpStmt_PREPARE, sql_stmt, t.stmtName, nullptr);
    send(ulpStmt_EXECUTE, nullptr, t.stmtName, nullptr, hv, n);
    return outcome(t, op, nullptr);
}

namespace {

// Whether column c is one of the created key's (the DDL's key list).
bool inCreatedKey(const XdiRowTable& t, const XdiRowCol& c) {
    if (t.create == nullptr || t.create->pkCols == nullptr)
        return false;
    // Names are compared whole and with case: in the list "VCID, mRowId" the column mRowId
    // matches, while mRow does not, because its length of 4 differs from 6.
    const size_t n = strlen(c.name);
    for (const xc8* p = t.create->pkCols; *p != '\0';) {
        while (*p == ' ' || *p == ',')
            ++p;
        const xc8* e = p;
        while (*e != '\0' && *e != ',' && *e != ' ')
            ++e;
        if ((size_t)(e - p) == n && strncmp(p, c.name, n) == 0)
            return true;
        p = e;
    }
    return false;
}

XdiRtn updateRow(const XdiRowTable& t, const void* row, xui32 vcid, const xc8* op, bool byKey,
                 const xc8* cond, va_list ap) {
    loadHv(t, row, true);
    // Done before sql_stmt is touched, because a refusal empties that buffer.
    if (!buildWhere(t, op, cond, ap))
        return xdiRtn_INVALID_VALUE;
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("UPDATE ").table(t, vcid).add(" SET ");
    // Tracks the comma of the SET list separately from i, since skipped key columns may come
    // first.
    bool first = true;
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const XdiRowCol& c = t.cols[i];
        // Columns marked primary are left out of both kinds of update; byKey also leaves out those
        // in the created table's key list, so the update does not rewrite the key it finds its row
        // by.
        if ((c.key & XDI_COL_KEY_PRIMARY) != 0 || (byKey && inCreatedKey(t, c)))
            continue;
        s.add(first ? "" : ", ").add(c.name).add(" = ");
        updateValue(s, c, mem(row, c), i == 0);
        first = false;
    }
    s.add(" ").add(where);
    if (!s.ok())
        return refuse(t, op, "statement"), xdiRtn_INVALID_VALUE;
    return execImmediate(t, op);
}

} // namespace

XdiRtn xdiRowUpdate(const XdiRowTable& t, const void* row, xui32 vcid, const xc8* cond,
                    va_list ap) {
    Traced tr(t, "mUpdate");
    return updateRow(t, row, vcid, "mUpdate", false, cond, ap);
}

XdiRtn xdiRowUpdateByKey(const XdiRowTable& t, const void* row, xui32 vcid, const xc8* cond,
                         va_list ap) {
    Traced tr(t, "mUpdateByKey");
    return updateRow(t, row, vcid, "mUpdateByKey", true, cond, ap);
}

XdiRtn xdiRowDelete(const XdiRowTable& t, xui32 vcid, const xc8* cond, va_list ap) {
    Traced tr(t, "mDelete");
    const xc8* op = "mDelete";
    if (!buildWhere(t, op, cond, ap))
        return xdiRtn_INVALID_VALUE;
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    // where brings its own leading blank, or is empty, in which case all rows are deleted.
    s.add("DELETE FROM ").table(t, vcid).add(where);
    if (!s.ok())
        return refuse(t, op, "statement"), xdiRtn_INVALID_VALUE;
    return execImmediate(t, op);
}

XdiRtn xdiRowSelect(const XdiRowTable& t, void* row, xui32 vcid, const xc8* cond, va_list ap) {
    Traced tr(t, "mSelect");
    const xc8* op = "mSelect";
    if (!buildWhere(t, op, cond, ap))
        return xdiRtn_INVALID_VALUE;
    Text s(sql_stmt, XDI_SQL_BUF_SIZE);
    s.add("SELECT ");
    for (xi32 i = 0; i < t.colCnt; ++i)
        s.add(i == 0 ? "" : ", ").add(t.cols[i].name);
    s.add(" FROM ").table(t, vcid).add(where);
    if (!s.ok())
        return refuse(t, op, "statement"), xdiRtn_INVALID_VALUE;
    if (!connUp(t, op))
        return xdiRtn_INVAILD_HANDLE;
    hostVarZero(t);
    // Closes a cursor that an earlier select left open under this name, so that it can be declared
    // again. If none was open, the failure goes unnoticed, because the SQLCA is read only after
    // the FETCH.
    send(ulpStmt_CLOSE, nullptr, nullptr, t.curName);
    send(ulpStmt_PREPARE, sql_stmt, t.stmtName, nullptr);
    send(ulpStmt_DECLARE_CURSOR, nullptr, t.stmtName, t.curName);
    send(ulpStmt_OPEN, nullptr, nullptr, t.curName);
    // Delivers the first row; the cursor stays open for xdiRowSelectNext.
    return fetch(t, row, op);
}

XdiRtn xdiRowSelectNext(const XdiRowTable& t, void* row) {
    Traced tr(t, "mSelectNext");
    const xc8* op = "mSelectNext";
    // Sets pConnName again, since statements of other tables may have run between two rows. The
    // connection has to be the one that the cursor was opened on.
    if (!connUp(t, op))
        return xdiRtn_INVAILD_HANDLE;
    hostVarZero(t);
    return fetch(t, row, op);
}

void xdiRowSetZero(const XdiRowTable& t, void* row, Boolean keepHex) {
    Traced tr(t, "mSetZero");
    for (xi32 i = 0; i < t.colCnt; ++i) {
        const XdiRowCol& c = t.cols[i];
        // Clears the members named in the column table and nothing else in the row; with keepHex
        // the binary records keep their content.
        if (!keepHex || c.kind != xdiRow_HEX)
            memset(mem(row, c), 0, static_cast<xsize_t>(c.memSize));
    }
}

void xdiRowHostVarZero(const XdiRowTable& t) {
    Traced tr(t, "mSetHostVarZero");
    hostVarZero(t);
}

// ------------------------------------------------------------ shadow requests

void xdiRowColMeta(const XdiRowCol* cols, xi32 n, XdiColMeta* out) {
    // out must have room for n entries. Clearing them first leaves any field not set below at
    // zero.
    memset(out, 0, sizeof(XdiColMeta) * static_cast<xsize_t>(n));
    for (xi32 i = 0; i < n; ++i) {
        snprintf(out[i].colName, sizeof out[i].colName, "%s", cols[i].name);
        out[i].colType = cols[i].shType;
        out[i].colSize = cols[i].shSize;
        out[i].colOffset = cols[i].shOff;
        out[i].colKey = cols[i].key;
    }
}

XdiRtn xdiRowCreateShadow(const XdiRowTable& t, xui32 vcid, xi32 rowMaxCnt) {
    Traced tr(t, "mCreateShadow");
    XdiTblMeta m;
    tblMeta(t, vcid, &m, rowMaxCnt, t.rowSize, t.colCnt);
    XdiColMeta cols[kMaxCols];
    xdiRowColMeta(t.cols, t.colCnt, cols);
    return shadowResult(t, "mCreateShadow", "xdiCreateShadow", xdiCreateShadow(&m, cols), LOG_MIN);
}

XdiRtn xdiRowInsertShadow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId) {
    Traced tr(t, "mInsertShadow");
    return sendRow(t, vcid, row, vc, rowId, false);
}

XdiRtn xdiRowUpdateShadow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId) {
    Traced tr(t, "mUpdateShadow");
    return sendRow(t, vcid, row, vc, rowId, true);
}

XdiRtn xdiRowDeleteShadow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId) {
    Traced tr(t, "mDeleteShadow");
    // A delete needs one column only: delCol is put into the separate delKey buffer, and the full
    // row image in t.shadow stays as it was.
    fillField(t.cols[t.delCol], row, static_cast<xc8*>(t.delKey));
    XdiTblMeta m;
    tblMeta(t, vcid, &m, 0, t.delRowSize, t.delColCnt);
    return shadowResult(t, "mDeleteShadow", "xdiDeleteShadow", xdiDeleteShadow(&m, vc, rowId),
                        LOG_DEB0);
}

void xdiRowUseConn(const xc8* connName) {
    const xsize_t n = connName != nullptr ? strlen(connName) : 0;
    // A name that does not fit falls back to the main connection instead of being cut, since a
    // shortened name could belong to another connection.
    if (n >= sizeof gRowConn) {
        gRowConn[0] = '\0';
        return;
    }
    // Keeps a copy, so the caller's string may go away afterwards. Null or "" returns to the main
    // connection; the choice holds for the row statements of all tables until the next call.
    memcpy(gRowConn, connName != nullptr ? connName : "", n + 1);
}

xc8* xdiRowConn() {
    // Null stands for the main connection. Otherwise this is the buffer itself, whose content
    // changes with the next xdiRowUseConn.
    return gRowConn[0] != '\0' ? gRowConn : nullptr;
}

void xdiRowQuietTruncation(Boolean on) {
    gQuietTruncation = on == uTrue;
}
