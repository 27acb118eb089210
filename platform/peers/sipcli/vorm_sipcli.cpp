// vorm-sipcli: the smallest SIP client over TCP, for machines without
// sipsak. It connects, sends one OPTIONS request and prints the first line
// of the response.
//
//   vorm-sipcli <ip> <port> [timeout ms, 5000]
//
// Exit status 0 when a response line ("SIP/2.0 ...") arrived, 1 otherwise.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Returns 2 for unusable arguments, before any socket exists. After that the result hangs on the
// response line alone: even an error status such as "SIP/2.0 404 Not Found" gives 0, because it
// proves that a SIP peer answered.
int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: vorm-sipcli <ip> <port> [timeout ms]\n");
        return 2;
    }
    const char* ip = argv[1];
    // Text without leading digits parses as 0 and fails the range test below. Trailing text is
    // ignored, so a timeout of "5s" means 5 ms.
    const long port = strtol(argv[2], nullptr, 10);
    const long ms = argc > 3 ? strtol(argv[3], nullptr, 10) : 5000;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (port <= 0 || port > 65535 || ms <= 0 || inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        fprintf(stderr, "vorm-sipcli: bad address %s:%s\n", ip, argv[2]);
        return 2;
    }
    // Non-blocking, so that only poll waits and the timeout also bounds connect.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 1;
    const auto t0 = std::chrono::steady_clock::now();
    // Time left of the single allowance shared by all stages, never below 0. After 4990 of 5000
    // ms, the next poll waits at most 10 ms.
    auto left = [&]() {
        long used = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
        return used >= ms ? 0 : (int)(ms - used);
    };
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
        if (errno != EINPROGRESS) {
            fprintf(stderr, "vorm-sipcli: connect: %s\n", strerror(errno));
            return 1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // poll also reports a refused connection as ready, so the outcome has to be fetched from
        // SO_ERROR. err keeps its 0 when poll times out, and the message depends on that.
        if (poll(&p, 1, left()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0) {
            fprintf(stderr, "vorm-sipcli: connect: %s\n", err ? strerror(err) : "timed out");
            return 1;
        }
    }
    sockaddr_in me;
    socklen_t meLen = sizeof me;
    getsockname(fd, (sockaddr*)&me, &meLen);
    char meIp[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &me.sin_addr, meIp, sizeof meIp);
    // Connections open at the same time from one address to the same target have different local
    // ports, and mixing in the pid varies the value between runs.
    const unsigned tag = (unsigned)getpid() ^ (unsigned)ntohs(me.sin_port);
    char req[1024];
    int n = snprintf(req, sizeof req,
                     "OPTIONS sip:probe@%s:%ld SIP/2.0\r\n"
                     "Via: SIP/2.0/TCP %s:%u;branch=z9hG4bK%08x\r\n"
                     "Max-Forwards: 70\r\n"
                     "From: <sip:vorm-sipcli@%s>;tag=%08x\r\n"
                     "To: <sip:probe@%s>\r\n"
                     "Call-ID: %08x@%s\r\n"
                     "CSeq: 1 OPTIONS\r\n"
                     "Contact: <sip:vorm-sipcli@%s:%u;transport=tcp>\r\n"
                     "Content-Length: 0\r\n\r\n",
                     ip, port, meIp, ntohs(me.sin_port), tag, meIp, tag, ip, tag, meIp, meIp,
                     ntohs(me.sin_port));
    int sent = 0;
    while (sent < n) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, left()) != 1)
            return 1;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the program.
        ssize_t w = send(fd, req + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (w <= 0 && errno != EAGAIN)
            return 1;
        if (w > 0)
            sent += (int)w;
    }
    std::string in;
    // Ends at the first CRLF or once 4096 bytes have arrived without one. Headers read along with
    // the line stay in the buffer and are cut off below.
    while (in.find("\r\n") == std::string::npos && in.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left()) != 1) {
            fprintf(stderr, "vorm-sipcli: no response\n");
            return 1;
        }
        char b[1024];
        ssize_t r = recv(fd, b, sizeof b, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
            fprintf(stderr, "vorm-sipcli: connection closed before a response\n");
            return 1;
        }
        if (r > 0)
            in.append(b, (size_t)r);
    }
    close(fd);
    // Without a CRLF, find gives npos and substr takes the whole buffer.
    std::string first = in.substr(0, in.find("\r\n"));
    printf("%s\n", first.c_str());
    // The line is printed even when it isn't SIP, so scripts should test the status. A line
    // shorter than eight characters compares unequal and gives 1.
    return first.compare(0, 8, "SIP/2.0 ") == 0 ? 0 : 1;
}
