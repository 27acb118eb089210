// Fuzz target: the sectioned configuration-file reader.
//
// Input: a section name and a key (each up to its first newline), then the
// file text. The whole file, the named section, the key's texts and numbers
// are read; a value is then rewritten in place and read back (for a key that
// can start a key line). Checked: the
// entries' word counts match their words, and a text read into a small
// buffer is terminated inside it.
#include "UCfg.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void readSection(const char* file, const char* section) {
    UCfgEntryList entries;
    uCfgGetSection(file, section, &entries);
    UCfgEntry* e = nullptr;
    while (entries.pop(&e) == uTrue) {
        check(e != nullptr && e->argc >= 0, "entry without words");
        for (int k = 0; k < e->argc; k++)
            check(e->argv[k] != nullptr, "missing word");
        delete e;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ucfg-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string section = in.ConsumeRandomLengthString(64);
    std::string key = in.ConsumeRandomLengthString(64);
    std::string text = in.ConsumeRemainingBytesAsString();
    const char* file = "f.cfg";
    FILE* f = std::fopen(file, "w");
    if (f == nullptr)
        return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    readSection(file, "");
    readSection(file, section.c_str());

    {
        UCfgStrList strs; // its elements go with it
        uCfgGetStrs(file, section.c_str(), key.c_str(), &strs, " ,");
        UCfgIntList ints;
        uCfgGetInts(file, section.c_str(), key.c_str(), &ints, ",");
    }

    char small[8];
    std::memset(small, '#', sizeof small);
    if (uCfgGetStr(file, section.c_str(), key.c_str(), small, 5, " ") == 1)
        check(std::memchr(small, 0, 5) != nullptr, "text not terminated inside its buffer");
    check(small[5] == '#' && small[6] == '#' && small[7] == '#', "text written past its size");
    int v = 0;
    uCfgGetInt(file, section.c_str(), key.c_str(), &v, " ");

    // The key is written at the start of its line: one that begins with '['
    // or '#' (found on a line with leading blanks) turns that line into a
    // header or a comment, so only other keys must read back.
    const char k0 = key.c_str()[0];
    if (uCfgSetStr(file, section.c_str(), key.c_str(), "value", " ") == 1 && k0 != '[' &&
        k0 != '#') {
        char back[64];
        check(uCfgGetStr(file, section.c_str(), key.c_str(), back, sizeof back, " ") == 1,
              "a rewritten value cannot be read back");
    }
    unlink("f.cfg.bak");
    return 0;
}
