// Wildcard identities: a stored text "!regex!" holds a POSIX extended
// expression between its first and last '!'. wildcardMatch compiles it with
// GNU regex and matches an identity from its start; URegExpr holds one
// compiled expression with its last error.
#ifndef VORM_UREGEXPR_H
#define VORM_UREGEXPR_H

#include "ComType.h"

#include <regex.h>

#define UREGEXPR_BUFF_LEN 128 // expression buffer: at most 127 characters

// uTrue when wild holds a first and a last '!' at different places.
Boolean wildcardIsStored(const xc8* wild);
// uTrue when src, or a non-empty prefix of it, matches the expression of
// wild; *count (when given) gets the matched length. An expression too long
// for the buffer matches nothing.
Boolean wildcardMatch(const xc8* wild, const xc8* src, xi32* count);

struct ErrorData {
    xi32 mErrorNum;
    xc8 mErrorString[125];
};

class URegExpr {
  public:
    URegExpr();
    ~URegExpr();
    URegExpr(const URegExpr&) = delete;
    URegExpr& operator=(const URegExpr&) = delete;

    // regex is a stored wildcard "!...!"; -3 in mErrorNum when it is not one.
    Boolean mMakePattern(const xc8* regex);
    // regex is the expression itself.
    Boolean mCreatePattern(const xc8* regex);
    // Searches text anywhere; start only changes mRegex_size.
    Boolean mMatchPattern(const xc8* text, xi32 start);
    // Releases the compiled expression; nothing is held afterwards.
    void mFree();
    // "ErroNum : %d, ErrorReason : %s" in a static buffer.
    xc8* mError2Str();

    struct re_pattern_buffer mPattern_buffer;
    struct re_registers mRegisters;
    xi32 mRegex_size;
    xi32 mMatchCnt; // last mMatchPattern: 0 match, 1 no match
    Boolean mRtnPattern;
    ErrorData mErrorInfo;
};

#endif
