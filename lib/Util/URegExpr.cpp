#include "URegExpr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The backtracking limit of 200000 failure points (re_max_failures) is not
// set: glibc's matcher no longer backtracks, marks the variable obsolete and
// ignores it.

// The expression of a stored wildcard: the text without its first and last
// '!'. False when there are not two distinct '!' or the result does not fit
// UREGEXPR_BUFF_LEN (terminator included).
static bool wildcardExpr(const xc8* wild, xc8* out, bool* tooLong) {
    *tooLong = false;
    const xc8* first = strchr(wild, '!');
    const xc8* last = strrchr(wild, '!');
    if (first == nullptr || first == last)
        return false;
    size_t len = strlen(wild);
    if (len - 2 >= UREGEXPR_BUFF_LEN) {
        *tooLong = true;
        return false;
    }
    size_t n = 0;
    for (const xc8* p = wild; *p; ++p)
        if (p != first && p != last)
            out[n++] = *p;
    out[n] = 0;
    return true;
}

Boolean wildcardIsStored(const xc8* wild) {
    if (wild == nullptr || wild[0] == 0)
        return uFalse;
    const xc8* first = strchr(wild, '!');
    return (first != nullptr && first != strrchr(wild, '!')) ? uTrue : uFalse;
}

Boolean wildcardMatch(const xc8* wild, const xc8* src, xi32* count) {
    if (wild == nullptr || src == nullptr)
        return uFalse;
    xc8 expr[UREGEXPR_BUFF_LEN];
    bool tooLong;
    if (!wildcardExpr(wild, expr, &tooLong))
        return uFalse;

    regex_t re;
    memset(&re, 0, sizeof(re));
    if (regcomp(&re, expr, REG_EXTENDED | REG_NOSUB) != 0)
        return uFalse;

    struct re_registers regs;
    memset(&regs, 0, sizeof(regs));
    size_t srcLen = strlen(src);
    regoff_t n = re_match(&re, src, (regoff_t)srcLen, 0, &regs);
    // The library may allocate the registers record even with no sub-matches.
    free(regs.start);
    free(regs.end);
    regfree(&re);

    bool match = (n >= 0 && (size_t)n == srcLen) || n > 0;
    if (!match)
        return uFalse;
    if (count != nullptr)
        *count = (xi32)n;
    return uTrue;
}

URegExpr::URegExpr() : mRegex_size(0), mMatchCnt(0), mRtnPattern(uFalse) {
    memset(&mPattern_buffer, 0, sizeof(mPattern_buffer));
    memset(&mRegisters, 0, sizeof(mRegisters));
    memset(&mErrorInfo, 0, sizeof(mErrorInfo));
}

URegExpr::~URegExpr() {
    mFree();
}

Boolean URegExpr::mMakePattern(const xc8* regex) {
    if (regex == nullptr)
        return uFalse;
    mRegex_size = (xi32)strlen(regex);
    xc8 expr[UREGEXPR_BUFF_LEN];
    bool tooLong;
    if (!wildcardExpr(regex, expr, &tooLong)) {
        if (!tooLong) {
            mErrorInfo.mErrorNum = -3;
            return uFalse;
        }
        // Refused like a failed compilation: nothing is held afterwards.
        mFree();
        mErrorInfo.mErrorNum = 1;
        snprintf(mErrorInfo.mErrorString, sizeof(mErrorInfo.mErrorString),
                 "expression longer than %d characters\n", UREGEXPR_BUFF_LEN - 1);
        return uFalse;
    }
    return mCreatePattern(expr);
}

Boolean URegExpr::mCreatePattern(const xc8* regex) {
    if (regex == nullptr)
        return uFalse;
    mRegex_size = (xi32)strlen(regex);
    mFree(); // a held expression is released, not leaked
    if (regcomp(&mPattern_buffer, regex, REG_EXTENDED | REG_NOSUB) != 0) {
        regfree(&mPattern_buffer);
        memset(&mPattern_buffer, 0, sizeof(mPattern_buffer));
        xc8 why[64];
        regerror(1, nullptr, why, sizeof(why));
        mErrorInfo.mErrorNum = 1;
        // Cut to the field; a long expression loses its tail.
        snprintf(mErrorInfo.mErrorString, sizeof(mErrorInfo.mErrorString), "%s:%s\n", regex, why);
        mRtnPattern = uFalse;
        return uFalse;
    }
    mErrorInfo.mErrorNum = 0;
    mRtnPattern = uTrue;
    return uTrue;
}

Boolean URegExpr::mMatchPattern(const xc8* text, xi32 start) {
    if (mRtnPattern != uTrue || text == nullptr)
        return uFalse;
    mRegex_size = (xi32)strlen(text) - start;
    if (regexec(&mPattern_buffer, text, 0, nullptr, 0) == 0) {
        mMatchCnt = 0;
        return uTrue;
    }
    mMatchCnt = 1;
    mErrorInfo.mErrorNum = 1;
    snprintf(mErrorInfo.mErrorString, sizeof(mErrorInfo.mErrorString), "No match");
    return uFalse;
}

void URegExpr::mFree() {
    regfree(&mPattern_buffer); // clears buffer, fastmap and translation table
    memset(&mPattern_buffer, 0, sizeof(mPattern_buffer));
    mRtnPattern = uFalse; // an emptied record would match every text
}

xc8* URegExpr::mError2Str() {
    static xc8 buf[256];
    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "ErroNum : %d, ErrorReason : %s", mErrorInfo.mErrorNum,
             mErrorInfo.mErrorString);
    return buf;
}
