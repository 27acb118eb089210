// Conversions of the database layer: bytes to upper-case hexadecimal text
// and back, and the texts and ODBC codes of column types, commands, index
// types and key bits. A value outside a table is logged (MAJ, application
// module) and answered with the empty text, "unknonw"/"unknown" or code 1.
#ifndef VORM_XDIUTIL_H
#define VORM_XDIUTIL_H

#include "XdiType.h"

// The ODBC standard's 16-bit signed integer.
typedef signed short int SQLSMALLINT;

// ODBC value type codes and SQL type codes used here.
#define XDI_SQL_C_CHAR 1
#define XDI_SQL_C_FLOAT 7
#define XDI_SQL_C_DOUBLE 8
#define XDI_SQL_C_SSHORT (-15)
#define XDI_SQL_C_SLONG (-16)
#define XDI_SQL_C_USHORT (-17)
#define XDI_SQL_C_ULONG (-18)
#define XDI_SQL_C_SBIGINT (-25)
#define XDI_SQL_C_STINYINT (-26)
#define XDI_SQL_C_UBIGINT (-27)
#define XDI_SQL_C_UTINYINT (-28)
#define XDI_SQL_CHAR 1
#define XDI_SQL_NUMERIC 2
#define XDI_SQL_FLOAT 6
#define XDI_SQL_DOUBLE 8
#define XDI_SQL_VARCHAR 12

// 2 * binSize characters and a NUL into hexStr.
void xdiBin2HexStr(const xuc8* bin, xui32 binSize, xc8* hexStr);
// Each pair of characters gives one byte; binSize (when given) gets the
// number of bytes, an odd last character is dropped. Upper- and lower-case
// digits are read; any other character counts as 0.
void xdiHexStr2Bin(const xc8* hexStr, xuc8* bin, xui32* binSize);
// 2 * binSize copies of the digit of bin (bin below 16, else "0"), a NUL.
void xdiSetBin2HexStr(xui32 bin, xui32 binSize, xc8* hexStr);

const xc8* xdiIdxType2Str(xi32 type);
const xc8* xdiCmd2Str(XdiCmd command);
const xc8* xdiColType2Str(XdiColType colType);
const xc8* xdiColKey2Str(xi32 colKey);
SQLSMALLINT xdiColType2C(XdiColType colType);
// sqlSize is written only for a known type.
SQLSMALLINT xdiColType2Sql(XdiColType colType, xi32 colSize, xi32* sqlSize);
// str needs 15 characters.
xc8* xdiSqlCtype2Str(SQLSMALLINT sqlCtype, xc8* str);
// str needs 12 characters.
xc8* xdiSqlType2Str(SQLSMALLINT sqlType, xc8* str);

#endif
