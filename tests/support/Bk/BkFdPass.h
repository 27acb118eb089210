// One record with one descriptor over a UNIX stream socket, written with
// plain sendmsg/recvmsg: the bare hand-over that the descriptor-passing
// service and the hub's hand-over of accepted connections are measured
// against.
#ifndef VORM_TEST_BKFDPASS_H
#define VORM_TEST_BKFDPASS_H

#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace bktest {

// The record and fd in one sendmsg; its result.
inline ssize_t sendRecordFd(int sock, const void* rec, size_t len, int fd) {
    msghdr m{};
    iovec iov{const_cast<void*>(rec), len};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    union {
        cmsghdr align;
        char b[CMSG_SPACE(sizeof(int))];
    } ctl;
    m.msg_control = ctl.b;
    m.msg_controllen = sizeof(ctl.b);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return sendmsg(sock, &m, 0);
}

// One record of len bytes into rec (read on when it comes in pieces) and
// the descriptor that came with it, close-on-exec; -1 when the socket
// failed or closed first (a descriptor that came is closed then).
inline int recvRecordFd(int sock, void* rec, size_t len) {
    union {
        cmsghdr align;
        char b[CMSG_SPACE(sizeof(int))];
    } ctl;
    iovec iov{rec, len};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.b;
    m.msg_controllen = sizeof(ctl.b);
    ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return -1;
    int got = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&got, CMSG_DATA(c), sizeof(int));
    size_t have = (size_t)n;
    while (have < len) {
        ssize_t k = recv(sock, static_cast<char*>(rec) + have, len - have, 0);
        if (k <= 0) {
            if (got >= 0)
                close(got);
            return -1;
        }
        have += (size_t)k;
    }
    return got;
}

} // namespace bktest

#endif
