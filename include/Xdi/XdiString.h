// SQL text built piece by piece in a fixed buffer: text, characters, numbers
// and truth values are appended with <<.
//
// The buffer never wraps: once an append would pass XDI_STRING_MAX
// characters, the text is emptied, marked overflowed and every later append
// is refused until mInit clears the mark. A statement is only run when
// mIsOverflow() is false, so no truncated statement ever reaches the
// database.
#ifndef VORM_XDISTRING_H
#define VORM_XDISTRING_H

#include "ComType.h"

#define XDI_STRING_SIZE 32768
#define XDI_STRING_MAX (XDI_STRING_SIZE - 1)

class XdiString {
  public:
    // A null text gives the empty text; a text longer than XDI_STRING_MAX
    // gives the empty, overflowed text.
    XdiString(const xc8* valArg = nullptr);
    ~XdiString() {}

    xc8* mGet() { return mStr; }
    xi32 mGetLen() const { return mLen; }
    // Empties the text and clears the overflow mark.
    void mInit();
    Boolean mIsOverflow() const { return mOverflow; }

    XdiString& operator<<(xc8 c);
    XdiString& operator<<(const xc8* s);
    XdiString& operator<<(const xuc8* s);

    // Appends n characters (no NUL needed); the whole piece or nothing.
    XdiString& mAppend(const xc8* s, xsize_t n);
    // Empties the text and refuses appends until mInit.
    void mSetOverflow();

    xc8 mStr[XDI_STRING_SIZE];
    xi32 mLen;

  private:
    Boolean mOverflow;
};

XdiString& operator<<(XdiString& s, int v);
XdiString& operator<<(XdiString& s, long v);
XdiString& operator<<(XdiString& s, unsigned int v);
XdiString& operator<<(XdiString& s, unsigned long v);
XdiString& operator<<(XdiString& s, long long v);
XdiString& operator<<(XdiString& s, float v);
XdiString& operator<<(XdiString& s, double v);
// "TRUE" for any value but 0, else "FALSE".
XdiString& operator<<(XdiString& s, Boolean v);
XdiString& operator<<(XdiString& s, bool v);

#endif
