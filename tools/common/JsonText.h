// JSON strings for the operator tools and the platform's stand-ins, which
// write what they see as JSON lines. It sits with the tools, which the
// stand-ins may use; the system's own code writes no JSON and includes
// neither from here nor from platform/.
#ifndef VORM_JSONTEXT_H
#define VORM_JSONTEXT_H

#include <cstddef>
#include <string>

// A text of at most max bytes, up to its terminator, as the inside of a JSON
// string: quotes and backslashes escaped, control bytes and bytes beyond
// ASCII as \u00XX, so that any bytes from a segment or a peer give valid
// JSON.
std::string jsonEscape(const char* s, size_t max);

// The same between double quotes.
std::string jsonQuote(const char* s, size_t max);

#endif
