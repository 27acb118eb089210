// Bounded copies shared by the configuration sources.
#ifndef VORM_HACFGINT_H
#define VORM_HACFGINT_H

#include "ComType.h"
#include "ULog.h"

#include <cstddef>

namespace hacfg {

// Copies the text of a field of srcWidth bytes into dst (dstSize bytes,
// zero-filled behind the text); a longer text is cut with a MIN line naming
// who, the field and the record id, under the module bit mod.
void copyText(xc8* dst, size_t dstSize, const xc8* src, size_t srcWidth, const xc8* who,
              const xc8* field, xui32 id, xui32 mod = LOG_APP);
// n, or cap with a MIN line when n is above it.
xui32 clampCount(xui32 n, xui32 cap, const xc8* who, const xc8* field, xui32 id,
                 xui32 mod = LOG_APP);

} // namespace hacfg

#endif
