// The process-wide failure record and the callback types shared by the
// container families. Containers, pools and shared-memory primitives never
// log: they write the reason of a failure into errorData.string and return
// 0, uFalse or an empty pointer; the caller logs the text at once.
#ifndef VORM_GENTYPE_H
#define VORM_GENTYPE_H

#include "ComType.h"

#include <cstdio>

struct GenErrorData {
    xui32 code; // never written; kept for the record's shape
    xi32 index; // never written
    xc8 string[1024];
};

extern GenErrorData errorData;

// Overwrites errorData.string with a formatted reason.
void genErrSet(const xc8* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the reason only while the text is empty, keeping the first reason
// of a chain of failures.
void genErrSetFirst(const xc8* fmt, ...) __attribute__((format(printf, 1, 2)));

typedef xui32 (*GenKeyMethodFn)(void* key, xui32 keyLen, xui32 maxENum);
typedef void (*GenUserPtrNewFn)(void* newEntry, void* arg);
typedef void (*GenUserGrowNotifyFn)(void* container, xi32 oldCapacity);
typedef void (*GenPIdGrowEachNotifyFn)(void* a, void* b, void* c);

#endif
