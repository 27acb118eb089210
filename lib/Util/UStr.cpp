// String helpers. Every copy into a static buffer is bounded by the buffer:
// an overlong input is cut, never written past the end.
#include "UStr.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Holds the result of the latest uStrTokFind call, including those made inside uStrTok.
Boolean isFind = uFalse;

namespace {

// Field buffer shared by uStrGetNthSep and uStrGetNth.
char s_fieldStr[1024];

// uStrTok's copy of the text being split and its position.
char s_tokStr[8192];
// Starting on the zero-filled array makes uStrTok return null until a text has been given.
char* s_tokPos = s_tokStr;

char s_wordCopy[1024]; // _uGetToken without a caller's buffer
char s_trimBuf[4096];  // uStrTrimBoth without a caller's buffer
char s_empty[1] = "";

bool inSet(char c, const char* set) {
    // strchr also finds the terminator, so without the zero test the end of a text would count as
    // a set member.
    return c != 0 && set && strchr(set, c) != nullptr;
}

} // namespace

char* uStrGetNthSep(const char* src, const char* sep, int nth) {
    if (!src || !sep || !*sep)
        return nullptr;
    const char c = sep[0];
    const char* p = src;
    // Fields count from 0, only the first character of sep is used, and empty fields are kept. In
    // "a,b,,d" field 1 is "b", field 2 is empty, field 3 is "d" and field 4 gives null.
    for (int i = 0; i < nth; ++i) {
        p = strchr(p, c);
        if (!p)
            return nullptr;
        ++p;
    }
    const char* end = strchr(p, c);
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n > sizeof s_fieldStr - 1)
        n = sizeof s_fieldStr - 1;
    memcpy(s_fieldStr, p, n);
    s_fieldStr[n] = 0;
    return s_fieldStr;
}

char* uStrGetNth(const char* src, int nth) {
    return uStrGetNthSep(src, ",", nth);
}

Boolean uStrTokFind(char src, const char* sep) {
    isFind = inSet(src, sep) ? uTrue : uFalse;
    return isFind;
}

char* uStrTok(const char* src, const char* sep) {
    // Null and empty src both continue with the text copied earlier.
    if (src && *src) {
        snprintf(s_tokStr, sizeof s_tokStr, "%s", src);
        s_tokPos = s_tokStr;
    }
    if (!sep)
        sep = "";
    char* p = s_tokPos;
    // Runs of separators are skipped, so "a,,b" gives "a" and "b" with no empty token between
    // them.
    while (*p && uStrTokFind(*p, sep))
        ++p;
    if (!*p) {
        s_tokPos = p;
        return nullptr;
    }
    char* token = p;
    while (*p && !uStrTokFind(*p, sep))
        ++p;
    // The position moves past the separator just overwritten; at the end of the text it stays on
    // the terminator, so the next call returns null.
    if (*p)
        *p++ = 0;
    s_tokPos = p;
    return token;
}

void uStrCutEndSpace(char* src) {
    if (!src)
        return;
    size_t n = strlen(src);
    // The first character is never removed, so a text of three spaces becomes one space.
    while (n > 1 && src[n - 1] == ' ')
        src[--n] = 0;
}

void uStrLower(char* src) {
    for (; src && *src; ++src)
        *src = (char)tolower((unsigned char)*src);
}

void uStrUpper(char* src) {
    for (; src && *src; ++src)
        *src = (char)toupper((unsigned char)*src);
}

xi32 _uGetToken(const xc8* pStr, xc8** argv, xi32 maxArgv, xc8* pBuf, const xc8* pSep) {
    if (!argv || maxArgv <= 0)
        return 0;
    xc8* copy = pBuf;
    if (copy) {
        // pBuf must have room for all of pStr and its terminator. The argv entries point into this
        // copy, so they last only as long as its contents.
        strcpy(copy, pStr ? pStr : "");
    } else {
        snprintf(s_wordCopy, sizeof s_wordCopy, "%s", pStr ? pStr : "");
        copy = s_wordCopy;
    }
    // Slots beyond the returned count are thus never null.
    for (xi32 i = 0; i < maxArgv; ++i)
        argv[i] = s_empty;
    const xc8* sep = pSep ? pSep : "";
    xi32 n = 0;
    for (xc8* w = strtok(copy, sep); w && n < maxArgv; w = strtok(nullptr, sep))
        argv[n++] = w;
    return n;
}

xc8* uStrTrimBoth(const xc8* pStr, const xc8* pDel, const xc8* pOneDel, xc8* pExtBuf) {
    char trimSet[256];
    snprintf(trimSet, sizeof trimSet, "%s%s", pDel ? pDel : "", pOneDel ? pOneDel : "");
    const char* oneSet = pOneDel ? pOneDel : "";
    if (!pStr)
        pStr = "";

    xc8* buf = pExtBuf;
    if (!buf) {
        // A text over 4094 characters is not trimmed; the caller receives this message in its
        // place.
        if (strlen(pStr) > sizeof s_trimBuf - 2) {
            snprintf(s_trimBuf, sizeof s_trimBuf, "Internal Buffer Is %d", (int)sizeof s_trimBuf);
            return s_trimBuf;
        }
        buf = s_trimBuf;
    }
    // memmove allows pExtBuf to overlap pStr, and equal pointers trim in place.
    if (buf != pStr)
        memmove(buf, pStr, strlen(pStr) + 1);

    size_t n = strlen(buf);
    // Characters of pDel are removed repeatedly, but one from pOneDel ends the trimming on that
    // side. With a space and a double quote as the sets, ""a"" loses one quote at each end and
    // becomes "a".
    while (n > 0 && inSet(buf[n - 1], trimSet)) {
        const char c = buf[--n];
        buf[n] = 0;
        if (inSet(c, oneSet))
            break;
    }
    xc8* p = buf;
    while (*p && inSet(*p, trimSet)) {
        const char c = *p++;
        if (inSet(c, oneSet))
            break;
    }
    // The result may begin inside the buffer, so callers must use this pointer and not pExtBuf.
    return p;
}

Boolean uStrExpendEnv(const xc8* src, xi32 destSize, xc8* dest) {
    if (!dest || destSize <= 0)
        return uFalse;
    // One byte is set aside for the terminator, so dest[out] is in bounds at each exit.
    xi32 room = destSize - 1;
    xi32 out = 0;
    const xc8* p = src ? src : "";
    while (*p && room > 0) {
        if (*p != '$') {
            dest[out++] = *p++;
            --room;
            continue;
        }
        ++p;
        char name[256];
        size_t n = 0;
        bool tooLong = false;
        auto take = [&](char c) {
            if (n < sizeof name - 1)
                name[n++] = c;
            else
                tooLong = true;
        };
        // Accepts ${NAME}, $(NAME) and $NAME. The bare form ends at the first character that is
        // not a letter, digit or underscore; an unclosed bracket takes the rest of the text as the
        // name.
        if (*p == '{' || *p == '(') {
            const char close = *p == '{' ? '}' : ')';
            ++p;
            while (*p && *p != close)
                take(*p++);
            if (*p == close)
                ++p;
        } else {
            while (*p && (isalnum((unsigned char)*p) || *p == '_'))
                take(*p++);
        }
        name[n] = 0;
        // A name too long for the work buffer cannot be a variable we know.
        const char* val = tooLong ? nullptr : getenv(name);
        // A value is copied whole or not at all. With destSize 8, "a/$V" has 5 characters left for
        // V: "12345" fits, while "123456" leaves "a/" in dest and returns uFalse.
        if (!val || (xi32)strlen(val) > room) {
            dest[out] = 0;
            return uFalse;
        }
        size_t vl = strlen(val);
        memcpy(dest + out, val, vl);
        out += (xi32)vl;
        room -= (xi32)vl;
    }
    dest[out] = 0;
    return uTrue;
}
