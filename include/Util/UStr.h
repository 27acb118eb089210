// String helpers over NUL-terminated texts: fields of a separated text, a
// tokenizer on a private copy, trimming, case changes, an argument vector
// and environment references. Text results live in static buffers that the
// next call of the same function overwrites; none of this is re-entrant.
#ifndef VORM_USTR_H
#define VORM_USTR_H

#include "ComType.h"

#include <cctype>
#include <cstddef>

// Field nth (from 0) of src, fields separated by sep's first character;
// empty pointer when src has fewer than nth separators. Fields longer than
// 1023 characters are cut.
char* uStrGetNthSep(const char* src, const char* sep, int nth);
char* uStrGetNth(const char* src, int nth); // ',' as the separator

extern Boolean isFind; // outcome of the last membership test
Boolean uStrTokFind(char src, const char* sep);
// Next token of a copy of src (at most 8191 characters); an empty src goes
// on with the previous text. The caller's text is never changed.
char* uStrTok(const char* src, const char* sep);

void uStrCutEndSpace(char* src);
void uStrLower(char* src);
void uStrUpper(char* src);

// Splits a copy of pStr (into pBuf, or a 1024-byte static copy when pBuf is
// empty) into at most maxArgv words; unused slots hold an empty text.
xi32 _uGetToken(const xc8* pStr, xc8** argv, xi32 maxArgv, xc8* pBuf, const xc8* pSep);
// pDel removed in any number at both ends, at most one pOneDel character at
// each end (the one nearest the text).
xc8* uStrTrimBoth(const xc8* pStr, const xc8* pDel, const xc8* pOneDel, xc8* pExtBuf);
// $NAME, ${NAME} and $(NAME) replaced from the environment; uFalse when a
// name is unset or its value does not fit.
Boolean uStrExpendEnv(const xc8* src, xi32 destSize, xc8* dest);

// Blank-separated words of a text, left to right, in place (no copy, no
// static buffer). Runs of blanks count as one separator, so a leading or a
// doubled blank changes nothing.
class UStrWords {
  public:
    explicit UStrWords(const xc8* s) : mPos(s != nullptr ? s : "") {}
    // The next word and its length; false at the end.
    bool next(const xc8** word, size_t* len) {
        while (*mPos != 0 && isspace((unsigned char)*mPos))
            ++mPos;
        if (*mPos == 0)
            return false;
        *word = mPos;
        while (*mPos != 0 && !isspace((unsigned char)*mPos))
            ++mPos;
        *len = (size_t)(mPos - *word);
        return true;
    }

  private:
    const xc8* mPos;
};

#endif
