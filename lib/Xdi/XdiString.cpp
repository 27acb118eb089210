/*
 * Builds SQL text in a fixed-size buffer through chained << calls. Values are turned into
 * characters and handed to mAppend, which either adds the whole piece or empties the text and
 * marks it as overflowed. Later pieces are then ignored until mInit, so a chain ends with complete
 * text or an empty string.
 */
#include "XdiString.h"

#include "XdiLog.h"

#include <cstdio>
#include <cstring>

XdiString::XdiString(const xc8* valArg) {
    mInit();
    if (valArg != nullptr)
        *this << valArg;
}

void XdiString::mSetOverflow() {
    mStr[0] = '\0';
    mLen = 0;
    mOverflow = uTrue;
}

void XdiString::mInit() {
    mStr[0] = '\0';
    mLen = 0;
    mOverflow = uFalse;
}

XdiString& XdiString::mAppend(const xc8* s, xsize_t n) {
    if (mOverflow)
        return *this;
    // Compares n with the room left instead of adding it to mLen, so a huge n cannot wrap the sum.
    // The terminator may land at index XDI_STRING_MAX, so mStr must hold one character more than
    // that.
    if (n > static_cast<xsize_t>(XDI_STRING_MAX - mLen)) {
        // Keeping a tail would run the statement's end as a fragment: the
        // whole text is dropped and stays refused until mInit.
        XDILOG(LOG_MAJ, "XdiString", "SQL text overflow: len(%d) + append(%zu) > max(%d)", mLen, n,
               XDI_STRING_MAX);
        mSetOverflow();
        return *this;
    }
    memcpy(mStr + mLen, s, n);
    mLen += static_cast<xi32>(n);
    mStr[mLen] = '\0';
    return *this;
}

XdiString& XdiString::operator<<(xc8 c) {
    return mAppend(&c, 1);
}

XdiString& XdiString::operator<<(const xc8* s) {
    if (s == nullptr)
        return *this;
    // Never scan further than could fit plus one.
    xsize_t room = static_cast<xsize_t>(XDI_STRING_MAX - mLen);
    // With 5 characters of room, a 1000-character text counts as 6, which is enough for mAppend to
    // refuse it.
    return mAppend(s, strnlen(s, room + 1));
}

XdiString& XdiString::operator<<(const xuc8* s) {
    return *this << reinterpret_cast<const xc8*>(s);
}

namespace {

template <class T> XdiString& appendFmt(XdiString& s, const char* fmt, T v) {
    xc8 buf[64];
    int n = snprintf(buf, sizeof buf, fmt, v);
    // Integers fit easily, but %f writes out the digits of a large value: 1e100 needs over 100
    // characters and ends in overflow.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        // A number whose text does not fit its buffer would be cut short.
        XDILOG(LOG_MAJ, "XdiString", "number text too long(%d)", n);
        s.mSetOverflow();
        return s;
    }
    return s.mAppend(buf, static_cast<xsize_t>(n));
}

} // namespace

XdiString& operator<<(XdiString& s, int v) {
    return appendFmt(s, "%d", v);
}
XdiString& operator<<(XdiString& s, long v) {
    return appendFmt(s, "%ld", v);
}
XdiString& operator<<(XdiString& s, unsigned int v) {
    return appendFmt(s, "%u", v);
}
XdiString& operator<<(XdiString& s, unsigned long v) {
    return appendFmt(s, "%lu", v);
}
XdiString& operator<<(XdiString& s, long long v) {
    return appendFmt(s, "%lld", v);
}
XdiString& operator<<(XdiString& s, float v) {
    return appendFmt(s, "%f", static_cast<double>(v));
}
XdiString& operator<<(XdiString& s, double v) {
    return appendFmt(s, "%f", v);
}
XdiString& operator<<(XdiString& s, Boolean v) {
    return s << (v != uFalse ? "TRUE" : "FALSE");
}
XdiString& operator<<(XdiString& s, bool v) {
    return s << (v ? "TRUE" : "FALSE");
}
