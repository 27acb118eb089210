// Text that reaches the database layer from outside: hexadecimal keys read
// back from text columns, names checked before they are spliced into SQL,
// and pieces appended to the SQL text buffer.
#include "XdiAltibase.h"
#include "XdiString.h"
#include "XdiUtil.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str(); // stops at the first NUL of the input

    size_t n = strlen(s);
    std::unique_ptr<xuc8[]> bin(new xuc8[n / 2 + 1]);
    xui32 binSize = 0;
    xdiHexStr2Bin(s, bin.get(), &binSize);
    if (binSize != n / 2)
        __builtin_trap();
    std::unique_ptr<xc8[]> hex(new xc8[2 * binSize + 1]);
    xdiBin2HexStr(bin.get(), binSize, hex.get());
    if (strlen(hex.get()) != 2 * static_cast<size_t>(binSize))
        __builtin_trap();

    Boolean plain = xdiIsSqlIdent(s, 127, uFalse);
    Boolean qualified = xdiIsSqlIdent(s, 127, uTrue);
    if (plain && !qualified)
        __builtin_trap();
    if (plain && strpbrk(s, "'\";. -") != nullptr)
        __builtin_trap();

    static XdiString sql;
    sql.mInit();
    for (int i = 0; i < 64 && !sql.mIsOverflow(); ++i)
        sql << s << static_cast<int>(n) << ' ';
    if (sql.mLen < 0 || sql.mLen > XDI_STRING_MAX || sql.mGet()[sql.mLen] != '\0')
        __builtin_trap();
    if (sql.mIsOverflow() && sql.mLen != 0)
        __builtin_trap();
    return 0;
}
