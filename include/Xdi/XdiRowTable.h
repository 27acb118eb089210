// One engine for the database row tables. A row-table class (its members
// are the columns of one row) describes itself once: a column table that
// gives each column's name, type as created, member offset and size,
// process-wide host variable and shadow field, and a table record with its
// names, shadow buffers and how its table is created. From that the engine
// builds every statement text, host-variable list, shadow row and shadow
// column description, creates and drops the table on the replication
// connections, runs the row statements through the embedded-SQL runtime on
// the main connection (or one named instead, xdiRowUseConn) and maps their
// outcome. The classes' entry points
// are one-line forwards to the functions below. A shadow request fills the
// class's shadow row and goes to DBRM through XdiApp.h.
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

// How a class's table is created. Its key constraint is pkName (with
// perVcid, "_<vcid>" follows) over pkCols; each copy that a creation makes
// gets the unique index ukName on (VCID, mRowId) when one is named, and a
// copy whose index fails is dropped again.
struct XdiRowDdl {
    const xc8* pkName;
    const xc8* pkCols;
    const xc8* ukName; // or null
    // A table found or made on some of the replication connections only
    // answers xdiRtn_SUCCESS (else xdiRtn_NOT_EXIST); it gets no
    // replication entry either way.
    Boolean partialOk;
    // The database-user connections close before the system-user ones open
    // for the replication entry (mEstablishRepConn closes each one again).
    Boolean closeBeforeSys;
};

// The owner's trace of an entry point: called with entry uTrue as it starts
// (the result says whether a line was written) and, when one was, with
// entry uFalse as it ends.
typedef Boolean (*XdiRowTraceFn)(const xc8* fn, Boolean entry);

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
    const XdiRowDdl* create;
    const xc8* srcName;  // the class's source: its table and index lines name it
    XdiRowTraceFn trace; // or null
};

// An entry point whose condition is argument n (the object is argument 1).
#define XDI_ROW_COND_FMT(n) __attribute__((format(printf, n, n + 1)))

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

// Table statements on the replication connections (vcid only with
// perVcid). Creating makes the table, with its unique index, on every
// connection that lacks it and then adds it to the replication; dropping
// takes it out of the replication and drops it on every connection.
XdiRtn xdiRowCreateTable(const XdiRowTable& t, xui32 vcid);
XdiRtn xdiRowDropTable(const XdiRowTable& t, xui32 vcid);
// An index on the named connection. Names go into the statement as they
// are, so only plain names pass (else xdiRtn_INVALID_VALUE); type 1 is a
// B-tree, 2 an R-tree.
XdiRtn xdiRowCreateIndex(const XdiRowTable& t, xc8* connName, xui32 vcid, const xc8* indexName,
                         Boolean unique, xi32 type, const xc8* columns);
XdiRtn xdiRowDropIndex(const XdiRowTable& t, xc8* connName, xui32 vcid, const xc8* indexName);

// Row statements on the main connection (vcid only with perVcid), or on
// the connection xdiRowUseConn names while one is named.
XdiRtn xdiRowInsert(const XdiRowTable& t, const void* row, xui32 vcid);
XdiRtn xdiRowUpdate(const XdiRowTable& t, const void* row, xui32 vcid, const xc8* cond, va_list ap);
// An update of the rows its condition finds by the created key's columns:
// those columns are left out of the SET list, which then rewrites no entry
// of the key's index.
XdiRtn xdiRowUpdateByKey(const XdiRowTable& t, const void* row, xui32 vcid, const xc8* cond,
                         va_list ap);
XdiRtn xdiRowDelete(const XdiRowTable& t, xui32 vcid, const xc8* cond, va_list ap);
XdiRtn xdiRowSelect(const XdiRowTable& t, void* row, xui32 vcid, const xc8* cond, va_list ap);
XdiRtn xdiRowSelectNext(const XdiRowTable& t, void* row);

// The row statements of every table, cursors included, on the named
// connection instead of the main one until it is cleared (null or empty):
// an owner that reads and writes one host through a connection of its own
// names it around its own statements only. A lost link found there closes
// nothing (the connection is its owner's to close); the statement answers
// xdiRtn_DISCONNECTED as on the main connection. The name is copied (a
// longer one than a connection name clears it). xdiRowConn: the name, or
// null while none is named.
void xdiRowUseConn(const xc8* connName);
xc8* xdiRowConn();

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
