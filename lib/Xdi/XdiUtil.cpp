/*
 * Translates XDI codes into readable names and into the SQL type codes used for binding, and
 * converts bytes to hexadecimal text and back. The functions are independent and share only
 * constant tables; where text or bytes are produced into a buffer, the caller owns it and must
 * size it. A code outside the known range gives a fallback result, which the lookups other than
 * xdiRtn2Str also log.
 */
#include "XdiUtil.h"

#include "XdiLog.h"

#include <cstring>

namespace {

const xc8 kHexDigit[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Value of one hexadecimal character; anything else counts as 0, so text
// from outside never indexes past a table.
xuc8 hexVal(xc8 c) {
    if (c >= '0' && c <= '9')
        return static_cast<xuc8>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<xuc8>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<xuc8>(c - 'a' + 10);
    return 0;
}

} // namespace

const xc8* xdiRtn2Str(XdiRtn rtn) {
    // Indexed directly by the return code, so the order must follow XdiRtn from 0 up to
    // xdiRtn_MAXIMUM. A value added to the enum needs its text at the same position here, or later
    // codes get the wrong name.
    static const xc8* const kText[] = {"xdiRtn_SUCCESS",
                                       "xdiRtn_NO_DATA",
                                       "xdiRtn_EXIST",
                                       "xdiRtn_INVAILD_HANDLE",
                                       "xdiRtn_SQL_ERROR",
                                       "xdiRtn_INVALID_VALUE",
                                       "xdiRtn_DISCONNECTED",
                                       "xdiRtn_NOT_EXIST",
                                       "xdiRtn_CONN_ERROR",
                                       "xdiRtn_SHADOW_KEY_NOT_EXIST",
                                       "xdiRtn_SHADOW_KEY_MAX_ERROR",
                                       "xdiRtn_METADB_ERROR",
                                       "xdiRtn_SHADOW_PAGE_CREATE_ERROR",
                                       "xdiRtn_INVALID_COMMAND",
                                       "xdiRtn_INVAILD_HSTMT",
                                       "xdiRtn_ALLOC_STMT_ERROR",
                                       "xdiRtn_SQL_PREPARE_ERROR",
                                       "xdiRtn_SQL_BIND_ERROR",
                                       "xdiRtn_SQL_EXECUTE_ERROR",
                                       "xdiRtn_MAXIMUM"};
    if (rtn < 0 || rtn > xdiRtn_MAXIMUM)
        return "xdiRtn_UNKNOWN";
    return kText[rtn];
}

// Writes two uppercase digits per byte, high half first: 0xA7 becomes "A7". hexStr must have room
// for 2 * binSize + 1 characters; a binSize of 0 gives an empty string.
void xdiBin2HexStr(const xuc8* bin, xui32 binSize, xc8* hexStr) {
    for (xui32 i = 0; i < binSize; ++i) {
        hexStr[2 * i] = kHexDigit[bin[i] >> 4];
        hexStr[2 * i + 1] = kHexDigit[bin[i] & 0x0F];
    }
    hexStr[2 * static_cast<xsize_t>(binSize)] = '\0';
}

// Pairs of digits become bytes, and an odd last digit is dropped: "A7F" gives the single byte
// 0xA7. bin must have room for half the length of hexStr, because binSize only receives the count
// and does not limit the writing; it may be null.
void xdiHexStr2Bin(const xc8* hexStr, xuc8* bin, xui32* binSize) {
    xsize_t n = strlen(hexStr) / 2;
    for (xsize_t i = 0; i < n; ++i)
        bin[i] = static_cast<xuc8>(16 * hexVal(hexStr[2 * i]) + hexVal(hexStr[2 * i + 1]));
    if (binSize != nullptr)
        *binSize = static_cast<xui32>(n);
}

// Repeats one digit over the width of binSize bytes instead of printing bin as a number: bin 15
// with binSize 4 gives "FFFFFFFF", and bin 1 with binSize 2 gives "1111". A bin of 16 or more has
// no single digit and fills with '0'. hexStr needs 2 * binSize + 1 characters.
void xdiSetBin2HexStr(xui32 bin, xui32 binSize, xc8* hexStr) {
    xc8 c = bin < 16 ? kHexDigit[bin] : '0';
    xsize_t n = 2 * static_cast<xsize_t>(binSize);
    memset(hexStr, c, n);
    hexStr[n] = '\0';
}

const xc8* xdiIdxType2Str(xi32 type) {
    switch (type) {
    case XDI_IDX_BTREE:
        return "BTREE";
    case XDI_IDX_RTREE:
        return "RTREE";
    }
    XDIAPPLOG(LOG_MAJ, __func__, "unknown xdi index type(%d)", type);
    return "";
}

const xc8* xdiCmd2Str(XdiCmd command) {
    // The command value is the index, so XDI_CMD_CREATE_SHADOW must be 0 and the other commands
    // must follow in this order up to 5.
    static const xc8* const kText[] = {"CREATE SHADOW", "INSERT SHADOW", "UPDATE SHADOW",
                                       "DELETE SHADOW", "CONNECT DB",    "DISCONNECT DB"};
    if (command >= XDI_CMD_CREATE_SHADOW && command <= XDI_CMD_DISCONNECT_DB)
        return kText[command];
    XDIAPPLOG(LOG_MAJ, __func__, "unknown XdiCmd(%d)", static_cast<xi32>(command));
    return "";
}

const xc8* xdiColType2Str(XdiColType colType) {
    // The empty first entry fills index 0, which puts "xc8" at 1 and "userdef" at 15; the
    // XdiColType values must match these positions.
    static const xc8* const kText[] = {"",      "xc8",     "xuc8",  "xi8",    "xui8",  "xi16",
                                       "xui16", "xi32",    "xui32", "xi64",   "xui64", "xf32",
                                       "xf64",  "Boolean", "enum",  "userdef"};
    if (colType >= XDI_CT_XC8 && colType <= XDI_CT_USERDEF)
        return kText[colType];
    XDIAPPLOG(LOG_MAJ, __func__, "unknown xdiColType(%d)", static_cast<xi32>(colType));
    return "";
}

const xc8* xdiColKey2Str(xi32 colKey) {
    if (colKey == 0)
        return "none";
    // The key is a set of bits, so both flags are tested separately. Other bits are ignored when
    // one of the two is set and reach the log only when neither is.
    bool primary = (colKey & XDI_COL_KEY_PRIMARY) != 0;
    bool shadow = (colKey & XDI_COL_KEY_SHADOW) != 0;
    if (primary && shadow)
        return "primary & shadow";
    if (primary)
        return "primary";
    if (shadow)
        return "shadow";
    XDIAPPLOG(LOG_MAJ, __func__, "unknown xdiColKey(%d)", colKey);
    return "";
}

// Chooses the host-side type by width and sign. Text and user-defined columns travel as
// characters, which is also the fallback for an unknown type.
SQLSMALLINT xdiColType2C(XdiColType colType) {
    switch (colType) {
    case XDI_CT_XC8:
    case XDI_CT_XUC8:
    case XDI_CT_USERDEF:
        return XDI_SQL_C_CHAR;
    case XDI_CT_XI8:
        return XDI_SQL_C_STINYINT;
    case XDI_CT_XUI8:
        return XDI_SQL_C_UTINYINT;
    case XDI_CT_XI16:
        return XDI_SQL_C_SSHORT;
    case XDI_CT_XUI16:
        return XDI_SQL_C_USHORT;
    case XDI_CT_XI32:
    // Boolean and enum fields are bound as 32-bit signed integers, so the bound variables must be
    // four bytes wide.
    case XDI_CT_BOOL:
    case XDI_CT_ENUM:
        return XDI_SQL_C_SLONG;
    case XDI_CT_XUI32:
        return XDI_SQL_C_ULONG;
    case XDI_CT_XI64:
        return XDI_SQL_C_SBIGINT;
    case XDI_CT_XUI64:
        return XDI_SQL_C_UBIGINT;
    case XDI_CT_XF32:
        return XDI_SQL_C_FLOAT;
    case XDI_CT_XF64:
        return XDI_SQL_C_DOUBLE;
    }
    XDIAPPLOG(LOG_MAJ, __func__, "unknown xdiColType2C(%d)", static_cast<xi32>(colType));
    return XDI_SQL_C_CHAR;
}

// Gives the database-side type and, through sqlSize, its size. Integers become NUMERIC with enough
// digits for the unsigned maximum of their width: 255 needs 3, 65535 needs 5, 4294967295 needs 10
// and 18446744073709551615 needs 20. Floating types report size 0. sqlSize may be null.
SQLSMALLINT xdiColType2Sql(XdiColType colType, xi32 colSize, xi32* sqlSize) {
    xi32 size = 0;
    SQLSMALLINT code = XDI_SQL_NUMERIC;
    switch (colType) {
    case XDI_CT_XC8:
    case XDI_CT_XUC8:
        size = colSize;
        // A column of size 1 becomes CHAR, one of size 20 VARCHAR.
        code = colSize > 1 ? XDI_SQL_VARCHAR : XDI_SQL_CHAR;
        break;
    case XDI_CT_XI8:
    case XDI_CT_XUI8:
        size = 3;
        break;
    case XDI_CT_XI16:
    case XDI_CT_XUI16:
        size = 5;
        break;
    case XDI_CT_XI32:
    case XDI_CT_XUI32:
    case XDI_CT_BOOL:
    case XDI_CT_ENUM:
        size = 10;
        break;
    case XDI_CT_XI64:
    case XDI_CT_XUI64:
        size = 20;
        break;
    case XDI_CT_XF32:
        code = XDI_SQL_FLOAT;
        break;
    case XDI_CT_XF64:
        code = XDI_SQL_DOUBLE;
        break;
    case XDI_CT_USERDEF:
        size = colSize;
        code = XDI_SQL_VARCHAR;
        break;
    default:
        XDIAPPLOG(LOG_MAJ, "xdiColType2Sql", "unknown xdiColType2C(%d)",
                  static_cast<xi32>(colType));
        // Returns before the size is stored, so *sqlSize keeps what the caller had in it.
        return XDI_SQL_CHAR;
    }
    if (sqlSize != nullptr)
        *sqlSize = size;
    return code;
}

// Copies the name into str and returns str, so the call can stand inside a log argument list; two
// calls in one list need separate buffers. The longest names have 14 characters, so str needs at
// least 15.
xc8* xdiSqlCtype2Str(SQLSMALLINT sqlCtype, xc8* str) {
    const xc8* t = nullptr;
    switch (sqlCtype) {
    case XDI_SQL_C_CHAR:
        t = "SQL_C_CHAR";
        break;
    case XDI_SQL_C_FLOAT:
        t = "SQL_C_FLOAT";
        break;
    case XDI_SQL_C_DOUBLE:
        t = "SQL_C_DOUBLE";
        break;
    case XDI_SQL_C_SSHORT:
        t = "SQL_C_SSHORT";
        break;
    case XDI_SQL_C_SLONG:
        t = "SQL_C_SLONG";
        break;
    case XDI_SQL_C_USHORT:
        t = "SQL_C_USHORT";
        break;
    case XDI_SQL_C_ULONG:
        t = "SQL_C_ULONG";
        break;
    case XDI_SQL_C_SBIGINT:
        t = "SQL_C_SBIGINT";
        break;
    case XDI_SQL_C_STINYINT:
        t = "SQL_C_STINYINT";
        break;
    case XDI_SQL_C_UBIGINT:
        t = "SQL_C_UBIGINT";
        break;
    case XDI_SQL_C_UTINYINT:
        t = "SQL_C_UTINYINT";
        break;
    default:
        XDIAPPLOG(LOG_MAJ, __func__, "unknown sqlCtype(%d)", sqlCtype);
        t = "unknonw";
    }
    strcpy(str, t);
    return str;
}

// Works like xdiSqlCtype2Str for the database-side codes; the longest names have 11 characters, so
// str needs at least 12.
xc8* xdiSqlType2Str(SQLSMALLINT sqlType, xc8* str) {
    const xc8* t = nullptr;
    switch (sqlType) {
    case XDI_SQL_CHAR:
        t = "SQL_CHAR";
        break;
    case XDI_SQL_NUMERIC:
        t = "SQL_NUMERIC";
        break;
    case XDI_SQL_FLOAT:
        t = "SQL_FLOAT";
        break;
    case XDI_SQL_DOUBLE:
        t = "SQL_DOUBLE";
        break;
    case XDI_SQL_VARCHAR:
        t = "SQL_VARCHAR";
        break;
    default:
        XDIAPPLOG(LOG_MAJ, __func__, "unknown sqlType(%d)", sqlType);
        t = "unknown";
    }
    strcpy(str, t);
    return str;
}
