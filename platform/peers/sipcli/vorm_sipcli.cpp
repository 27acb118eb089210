// vorm-sipcli: the smallest SIP client over TCP, for machines without
// sipsak. It connects, sends one OPTIONS request and prints the first line
// of the response.
//
//   vorm-sipcli <ip> <port> [timeout ms, 5000]
//
// Exit status 0 when a response line ("SIP/2.0 ...") arrived, 1 otherwise.
#include "SipOptionsProbe.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: vorm-sipcli <ip> <port> [timeout ms]\n");
        return 2;
    }
    const long port = strtol(argv[2], nullptr, 10);
    const long ms = argc > 3 ? strtol(argv[3], nullptr, 10) : 5000;
    in_addr probe;
    if (port <= 0 || port > 65535 || ms <= 0 || ms > 3600000 ||
        inet_pton(AF_INET, argv[1], &probe) != 1) {
        fprintf(stderr, "vorm-sipcli: bad address %s:%s\n", argv[1], argv[2]);
        return 2;
    }
    std::string why;
    std::string first = sipOptionsProbe(argv[1], (int)port, (int)ms, "vorm-sipcli", &why);
    if (first.empty()) {
        fprintf(stderr, "vorm-sipcli: %s\n", why.c_str());
        return 1;
    }
    printf("%s\n", first.c_str());
    return 0;
}
