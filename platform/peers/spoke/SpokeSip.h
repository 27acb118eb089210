// The spoke simulator's SIP side: cuts requests out of a stream and answers
// each with "SIP/2.0 200 OK" carrying its Via, From, To, Call-ID and CSeq.
#ifndef VORM_SPOKESIP_H
#define VORM_SPOKESIP_H

#include <cstdlib>
#include <string>
#include <strings.h>

namespace spokesip {

// The header name of a line ("Via: a" gives "Via"), compact forms expanded.
inline std::string headerName(const std::string& line) {
    size_t c = line.find(':');
    if (c == std::string::npos)
        return std::string();
    std::string n = line.substr(0, c);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
        n.pop_back();
    if (n.size() == 1) {
        switch (n[0] | 0x20) {
        case 'v':
            return "Via";
        case 'f':
            return "From";
        case 't':
            return "To";
        case 'i':
            return "Call-ID";
        case 'l':
            return "Content-Length";
        }
    }
    return n;
}

// Takes one complete message off the front of buf; false while it is not
// whole. Responses (a first line beginning "SIP/") are taken and not
// answered (answer stays empty).
inline bool nextAnswer(std::string& buf, std::string* answer, std::string* method) {
    answer->clear();
    method->clear();
    // Blank lines between messages are keep-alives.
    while (buf.compare(0, 2, "\r\n") == 0)
        buf.erase(0, 2);
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::string head = buf.substr(0, end + 2);
    size_t bodyLen = 0;
    std::string copied;
    size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    for (size_t at = pos + 2; at < head.size();) {
        size_t e = head.find("\r\n", at);
        std::string line = head.substr(at, e - at);
        at = e + 2;
        std::string n = headerName(line);
        if (strcasecmp(n.c_str(), "Content-Length") == 0)
            bodyLen = strtoul(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        else if (strcasecmp(n.c_str(), "Via") == 0 || strcasecmp(n.c_str(), "From") == 0 ||
                 strcasecmp(n.c_str(), "To") == 0 || strcasecmp(n.c_str(), "Call-ID") == 0 ||
                 strcasecmp(n.c_str(), "CSeq") == 0)
            copied += line + "\r\n";
    }
    // Compared by subtraction: a huge Content-Length must not wrap round.
    if (buf.size() - (end + 4) < bodyLen)
        return false;
    buf.erase(0, end + 4 + bodyLen);
    if (first.compare(0, 4, "SIP/") == 0)
        return true;
    *method = first.substr(0, first.find(' '));
    *answer = "SIP/2.0 200 OK\r\n" + copied + "Content-Length: 0\r\n\r\n";
    return true;
}

} // namespace spokesip

#endif
