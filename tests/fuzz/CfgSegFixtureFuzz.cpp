// Fuzz target: the text fixture of the configuration-segment tool, read by
// the same code as the tool. Checked: a refusal names its line and a
// reason; an accepted fixture holds at most one store per line.
#include "CfgSegFixture.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    CfgSegFixture fx;
    int line = 0;
    std::string why;
    const bool ok = cfgSegParse(in, fx, &line, &why);
    size_t lines = 1;
    for (char c : text)
        if (c == '\n')
            lines++;
    if (!ok && (line <= 0 || why.empty())) {
        std::fprintf(stderr, "invariant broken: refusal without line or reason\n");
        std::abort();
    }
    if (ok && fx.stores.size() > lines) {
        std::fprintf(stderr, "invariant broken: more stores than lines\n");
        std::abort();
    }
    return 0;
}
