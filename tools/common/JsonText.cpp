// JSON strings (JsonText.h).
#include "JsonText.h"

#include <cstdio>

// Escapes byte by byte, testing max before s[i], so a field filled without a terminator is not
// read past its end.
std::string jsonEscape(const char* s, size_t max) {
    std::string o;
    for (size_t i = 0; i < max && s[i] != 0; ++i) {
        const unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o;
}

std::string jsonQuote(const char* s, size_t max) {
    return "\"" + jsonEscape(s, max) + "\"";
}
