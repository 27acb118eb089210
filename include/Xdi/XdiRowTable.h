// One engine for the database row tables. A row-table class (its members
// are the columns of one row) describes itself once: a column table that
// gives each column's name, type as created, member offset and size,
// process-wide host variable and shadow field, and a table record with its
// names and shadow buffers. From that the engine builds every statement
// text, host-variable list, shadow row and shadow column description, runs
// the row statements through the embedded-SQL runtime on the main
// connection and maps their outcome.
//
// Conditions (mUpdate, mDelete, mSelect) are printf formats: every text or
// character argument has its single quotes doubled, so that a value cannot
// end an SQL literal; a format with a conversion the engine does not take
// (%n, '*' widths, %p ...), a null format, or a condition or statement that
// does not fit its buffer is refused (xdiRtn_INVALID_VALUE) with the
// statement buffer emptied and nothing sent.
//
// Host variables, shadow rows, the condition buffers and the statement
// buffer are process-wide: one thread, one operation at a time.
#ifndef VORM_XDIROWTABLE_H
#define VORM_XDIROWTABLE_H

#include "XdiType.h"

#include <cstdarg>
#include <cstddef>

// How a column travels: the member, its host variable, its value in an
// UPDATE text and its shadow field follow from the kind.
enum XdiRowKind : xi32 {
    xdiRow_U8,   // 8-bit member in a 16-bit host variable
    xdiRow_U32,  // unsigned 32-bit
    xdiRow_I32,  // signed 32-bit
    xdiRow_U64,  // unsigned 64-bit
    xdiRow_F32,  // 32-bit float
    xdiRow_TEXT, // NUL-terminated text in a VARCHAR of the member's size
    xdiRow_HEX   // binary record as upper-case hex digits (VARCHAR of 2 x size + 1)
};

// A VARCHAR host variable: the length, then the characters.
template <int N> struct XdiVarchar {
    xi32 len;
    xc8 arr[N];
};

// A column's host variable: a number's own variable, or a VARCHAR's length
// and characters.
struct XdiRowHv {
    void* num;
    xi32* len;
    xc8* arr;
};
template <class T> constexpr XdiRowHv xdiRowHv(T& v) {
    return {&v, nullptr, nullptr};
}
template <int N> constexpr XdiRowHv xdiRowHv(XdiVarchar<N>& v) {
    return {nullptr, &v.len, v.arr};
}

struct XdiRowCol {
    const xc8* name; // column and member name
    const xc8* ddl;  // column type as created
    XdiRowKind kind;
    xsize_t memOff; // member in the row object
    xi32 memSize;   // member bytes (a text's with its NUL)
    XdiColType shType;
    xi32 shSize; // shadow field
    xi32 shOff;
    xi32 key; // XDI_COL_KEY_* bits; a primary-key column is never updated
    XdiRowHv hv;
};

// One column of class Cls: member m, its host variable hv.
#define XDI_ROW_COL(Cls, m, ddl, kind, shType, shSize, shOff, key, hv)                             \
    {                                                                                              \
#m, ddl, kind, offsetof(Cls, m), static_cast < xi32>(sizeof(Cls::m)), shType, shSize,      \
            shOff, key, xdiRowHv(hv)                                                               \
    }

// The runtime's codes as the last row statement of a table left them, kept
// before a lost connection is closed (which overwrites the status areas).
struct XdiRowResult {
    xi32 sqlcode;
    xc8 sqlstate[6];
};

struct XdiRowTable {
    const xc8* name; // the table, or with perVcid the prefix of name_<vcid>
    Boolean perVcid; // statements and shadow requests name name_<vcid>
    const XdiRowCol* cols;
    xi32 colCnt;
    const xc8* stmtName;
    const xc8* curName;
    xi32 logModule;     // the module bit of the lines
    Boolean quietFail;  // failure lines name the SQLSTATE only (rows hold secrets)
    XdiRowResult* last; // receives the codes of each row statement, or null
    void* shadow;       // the shadow row buffer
    xi32 rowSize;       // its bytes
    xi32 updColCnt;     // colCnt of an update request
    void* delKey;       // the shadow delete key
    xi32 delCol;        // the column that fills it
    xi32 delRowSize;    // rowSize and colCnt of a delete request
    xi32 delColCnt;
};

// The body of a class's entry point with a condition (whereCond, ...): the
// condition and its arguments go to fn after the arguments given.
#define XDI_ROW_VA_CALL(fn, ...)                                                                   \
    va_list ap;                                                                                    \
    va_start(ap, whereCond);                                                                       \
    XdiRtn rtn = fn(__VA_ARGS__, whereCond, ap);                                                   \
    va_end(ap);                                                                                    \
    return rtn

// A fetch whose text did not fit its field (sqlcode 1, SQLSTATE 01004)
// writes its failure line at DEB0 instead of MAJ while this is on: for a
// reader that counts such rows itself and says so once.
void xdiRowQuietTruncation(Boolean on);

// Row statements on the main connection (vcid only with perVcid).
XdiRtn xdiRowInsert(const XdiRowTable& t, const void* row, xui32 vcid);
XdiRtn xdiRowUpdate(const XdiRowTable& t, const void* row, xui32 vcid, const xc8* cond, va_list ap);
XdiRtn xdiRowDelete(const XdiRowTable& t, xui32 vcid, const xc8* cond, va_list ap);
XdiRtn xdiRowSelect(const XdiRowTable& t, void* row, xui32 vcid, const xc8* cond, va_list ap);
XdiRtn xdiRowSelectNext(const XdiRowTable& t, void* row);

// Numbers 0, texts empty; with keepHex the binary records stay.
void xdiRowSetZero(const XdiRowTable& t, void* row, Boolean keepHex);
// Numbers 0, VARCHARs empty, hex VARCHARs all zero digits.
void xdiRowHostVarZero(const XdiRowTable& t);

// The shadow column descriptions of n columns.
void xdiRowColMeta(const XdiRowCol* cols, xi32 n, XdiColMeta* out);
template <int N> struct XdiRowMeta {
    XdiColMeta rows[N];
    explicit XdiRowMeta(const XdiRowCol* cols) { xdiRowColMeta(cols, N, rows); }
};

// Shadow requests: the row (insert, update) or its key (delete) goes into
// the table's shadow buffer and travels to the DBRM block.
XdiRtn xdiRowCreateShadow(const XdiRowTable& t, xui32 vcid, xi32 rowMaxCnt);
XdiRtn xdiRowInsertShadow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId);
XdiRtn xdiRowUpdateShadow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId);
XdiRtn xdiRowDeleteShadow(const XdiRowTable& t, xui32 vcid, const void* row, xui8 vc, xui32 rowId);

#endif
