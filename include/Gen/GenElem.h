// How the by-value container families (object lists, by-value hashes) copy
// an element in and hand it back out. The default is the element type's
// assignment. GenString's assignment shares its text pointer, so a container
// that held it that way would release a text its caller (or another
// container) still uses; its specialisation makes every held copy own a text
// of its own.
#ifndef VORM_GENELEM_H
#define VORM_GENELEM_H

#include "GenUtil.h"

#include <cstdlib>
#include <cstring>

template <class T> struct GenElemCopy {
    // *dst becomes a copy of *src.
    static void copyIn(T* dst, const T* src) { *dst = *src; }
    // *dst receives the element of a copy that is about to be destroyed.
    static void moveOut(T* dst, T* held) { *dst = *held; }
};

template <> struct GenElemCopy<GenString> {
    static void copyIn(GenString* dst, const GenString* src) {
        if (dst == src)
            return;
        xc8* dup = nullptr;
        if (src->val != nullptr) {
            size_t n = strlen(src->val) + 1;
            dup = static_cast<xc8*>(malloc(n));
            if (dup != nullptr)
                memcpy(dup, src->val, n);
        }
        free(dst->val);
        dst->val = dup;
    }
    // The caller takes over the held text; the text it held before is
    // released, as an owning assignment would.
    static void moveOut(GenString* dst, GenString* held) {
        if (dst->val != held->val)
            free(dst->val);
        dst->val = held->val;
        held->val = nullptr;
    }
};

#endif
