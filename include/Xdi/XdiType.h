// Types of the database layer: results, column types and key bits, and the
// records of a shadow-table request (table and column descriptions).
#ifndef VORM_XDITYPE_H
#define VORM_XDITYPE_H

#include "ComType.h"

#include <cstddef>

// Results of the database layer; xdiRtn2Str gives the enumerator's name.
enum XdiRtn : xi32 {
    xdiRtn_SUCCESS = 0,
    xdiRtn_NO_DATA = 1,
    xdiRtn_EXIST = 2,
    xdiRtn_INVAILD_HANDLE = 3,
    xdiRtn_SQL_ERROR = 4,
    xdiRtn_INVALID_VALUE = 5,
    xdiRtn_DISCONNECTED = 6,
    xdiRtn_NOT_EXIST = 7,
    xdiRtn_CONN_ERROR = 8,
    xdiRtn_SHADOW_KEY_NOT_EXIST = 9,
    xdiRtn_SHADOW_KEY_MAX_ERROR = 10,
    xdiRtn_METADB_ERROR = 11,
    xdiRtn_SHADOW_PAGE_CREATE_ERROR = 12,
    xdiRtn_INVALID_COMMAND = 13,
    xdiRtn_INVAILD_HSTMT = 14,
    xdiRtn_ALLOC_STMT_ERROR = 15,
    xdiRtn_SQL_PREPARE_ERROR = 16,
    xdiRtn_SQL_BIND_ERROR = 17,
    xdiRtn_SQL_EXECUTE_ERROR = 18,
    xdiRtn_MAXIMUM = 19
};

// "xdiRtn_SUCCESS" ...; "xdiRtn_UNKNOWN" for a value outside the table.
const xc8* xdiRtn2Str(XdiRtn rtn);

// Column types of the database layer.
enum XdiColType : xi32 {
    XDI_CT_XC8 = 1,
    XDI_CT_XUC8 = 2,
    XDI_CT_XI8 = 3,
    XDI_CT_XUI8 = 4,
    XDI_CT_XI16 = 5,
    XDI_CT_XUI16 = 6,
    XDI_CT_XI32 = 7,
    XDI_CT_XUI32 = 8,
    XDI_CT_XI64 = 9,
    XDI_CT_XUI64 = 10,
    XDI_CT_XF32 = 11,
    XDI_CT_XF64 = 12,
    XDI_CT_BOOL = 13,
    XDI_CT_ENUM = 14,
    XDI_CT_USERDEF = 15
};

// Key bits of a column description.
#define XDI_COL_KEY_PRIMARY 0x01
#define XDI_COL_KEY_SHADOW 0x10

// Index types (xdiIdxType2Str).
#define XDI_IDX_BTREE 1
#define XDI_IDX_RTREE 2

// Commands of a shadow request; only the first four are ever sent.
enum XdiCmd : xi32 {
    XDI_CMD_CREATE_SHADOW = 0,
    XDI_CMD_INSERT_SHADOW = 1,
    XDI_CMD_UPDATE_SHADOW = 2,
    XDI_CMD_DELETE_SHADOW = 3,
    XDI_CMD_CONNECT_DB = 4,
    XDI_CMD_DISCONNECT_DB = 5,
    XDI_MAX_CMD_NO = 6
};

#define XDI_TBL_NAME_LEN 128
#define XDI_COL_NAME_LEN 128

// A table as the caller describes it. The same bytes travel in a create
// request to the shadow keeper, so the layout is frozen.
struct XdiTblMeta {
    xc8 tblName[XDI_TBL_NAME_LEN]; // NUL-terminated, at most 127 characters
    xi32 rowMaxCnt;                // the most rows the shadow must hold
    xi32 rowSize;                  // bytes of one row image
    xi32 colCnt;                   // number of column descriptions
};
static_assert(sizeof(XdiTblMeta) == 140, "XdiTblMeta is 140 bytes on the wire");
static_assert(offsetof(XdiTblMeta, rowMaxCnt) == 128, "XdiTblMeta::rowMaxCnt");
static_assert(offsetof(XdiTblMeta, rowSize) == 132, "XdiTblMeta::rowSize");
static_assert(offsetof(XdiTblMeta, colCnt) == 136, "XdiTblMeta::colCnt");

// One column of a table; travels after the table description, frozen alike.
struct XdiColMeta {
    xc8 colName[XDI_COL_NAME_LEN];
    XdiColType colType;
    xi32 colSize;   // bytes of the column in the row image
    xi32 colOffset; // byte offset of the column in the row image
    xi32 colKey;    // XDI_COL_KEY_* bits
};
static_assert(sizeof(XdiColMeta) == 144, "XdiColMeta is 144 bytes on the wire");
static_assert(offsetof(XdiColMeta, colType) == 128, "XdiColMeta::colType");
static_assert(offsetof(XdiColMeta, colSize) == 132, "XdiColMeta::colSize");
static_assert(offsetof(XdiColMeta, colOffset) == 136, "XdiColMeta::colOffset");
static_assert(offsetof(XdiColMeta, colKey) == 140, "XdiColMeta::colKey");

#endif
