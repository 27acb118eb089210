// Datagram sockets of the logging. All sockets are non-blocking: a full send
// queue counts as a failed send and the record is lost, the process never
// waits for its log collector.
#include "ULogNet.h"
#include "ULog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct sockaddr_in m_serverUdpAddr;
struct sockaddr_un m_serverUdnAddr;

namespace {

// Creates a non-blocking datagram socket with address reuse; -1 on failure.
int openSocket(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR socket open : %s", strerror(errno));
        return -1;
    }
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR : uLogNetMakeNonBlocking %s",
                strerror(errno));
        close(fd);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR : uLogNetMakeReusable %s",
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int bindOrFail(int fd, const struct sockaddr* a, socklen_t len) {
    if (bind(fd, a, len) < 0) {
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR bind : %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The first IPv4 address of a host. A dotted address is taken as it is:
// only names go through the resolver, so a collector without a reverse
// entry still gets its lines.
bool resolveHost(const xc8* text, struct in_addr* out) {
    xc8 host[256];
    snprintf(host, sizeof host, "%s", text ? text : "");
    if (inet_pton(AF_INET, host, out) == 1)
        return true;
    struct hostent* he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR [%s] gethostbyname : [%s]", host,
                hstrerror(h_errno));
        return false;
    }
    memcpy(out, he->h_addr_list[0], sizeof *out);
    return true;
}

// Removes a stale socket left at path by an earlier run; anything else there
// (a file, a directory, a link) stays and makes the bind fail.
void unlinkStaleSocket(const xc8* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
}

void setUdnPath(struct sockaddr_un* a, const xc8* path) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    snprintf(a->sun_path, sizeof a->sun_path, "%s", path);
}

} // namespace

xi32 uLogNetEstablishUdpClient(const xc8* pServerAddr, xi32 serverPort) {
    int fd = openSocket(AF_INET);
    if (fd < 0)
        return -1;
    struct in_addr addr;
    if (!resolveHost(pServerAddr, &addr)) {
        close(fd);
        return -1;
    }
    memset(&m_serverUdpAddr, 0, sizeof m_serverUdpAddr);
    m_serverUdpAddr.sin_family = AF_INET;
    m_serverUdpAddr.sin_port = htons((uint16_t)serverPort);
    m_serverUdpAddr.sin_addr = addr;

    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bindOrFail(fd, (struct sockaddr*)&local, sizeof local) < 0)
        return -1;
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uLogNetEstablishClient(fd=%d serverPort=%d) Ok", fd,
            serverPort);
    return fd;
}

xi32 uLogNetEstablishClient(const xc8* pServerAddr, xi32 serverPort, const xc8*, xi32) {
    xi32 fd = uLogNetEstablishUdpClient(pServerAddr, serverPort);
    if (fd < 0)
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR uLogNetEstablishUdpClient");
    return fd;
}

xi32 uLogNetEstablishUdpServer(xi32 serverPort) {
    int fd = openSocket(AF_INET);
    if (fd < 0)
        return -1;
    memset(&m_serverUdpAddr, 0, sizeof m_serverUdpAddr);
    // The host's own name only decides success, as it did for the client.
    xc8 self[81];
    memset(self, 0, sizeof self);
    gethostname(self, sizeof self - 1);
    struct in_addr ignored;
    if (!resolveHost(self, &ignored)) {
        close(fd);
        return -1;
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons((uint16_t)serverPort);
    if (bindOrFail(fd, (struct sockaddr*)&local, sizeof local) < 0)
        return -1;
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uLogNetEstablishServer(listenPort=%d) Ok",
            serverPort);
    return fd;
}

xi32 uLogNetEstablishServer(const xc8*, xi32 serverPort) {
    xi32 fd = uLogNetEstablishUdpServer(serverPort);
    if (fd < 0)
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR uLogNetEstablishUdpServer");
    return fd;
}

xi32 uLogNetEstablishUdnServer() {
    int fd = openSocket(AF_UNIX);
    if (fd < 0)
        return -1;
    struct sockaddr_un a;
    setUdnPath(&a, ULOG_NET_SERVER_PATH);
    unlinkStaleSocket(ULOG_NET_SERVER_PATH);
    return bindOrFail(fd, (struct sockaddr*)&a, sizeof a);
}

xi32 uLogNetEstablishUdnClient(const xc8*, xi32, const xc8* pBlkName, xi32 instId) {
    if (pBlkName && strchr(pBlkName, '/')) {
        // The name becomes part of a path under /tmp: it must not leave it.
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR block name(%s) with '/' refused",
                pBlkName);
        return -1;
    }
    xc8 path[sizeof(((struct sockaddr_un*)nullptr)->sun_path)];
    int n = snprintf(path, sizeof path, "/tmp/netl_%s_%d.udm", pBlkName ? pBlkName : "", instId);
    if (n < 0 || (size_t)n >= sizeof path) {
        // A path cut to fit would bind a socket of another block.
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "ERROR bind : %s", strerror(ENAMETOOLONG));
        return -1;
    }
    int fd = openSocket(AF_UNIX);
    if (fd < 0)
        return -1;
    struct sockaddr_un a;
    setUdnPath(&a, path);
    unlinkStaleSocket(path);
    if (bindOrFail(fd, (struct sockaddr*)&a, sizeof a) < 0)
        return -1;
    setUdnPath(&m_serverUdnAddr, ULOG_NET_SERVER_PATH);
    return fd;
}

xi32 uLogNetWriteMsg(xi32 fd, const xc8* pBuf, xi32 bufLen) {
    ssize_t n = sendto(fd, pBuf, (size_t)bufLen, 0, (struct sockaddr*)&m_serverUdpAddr,
                       sizeof m_serverUdpAddr);
    if (n == bufLen)
        return (xi32)n;
    int e = n < 0 ? errno : EMSGSIZE;
    // Logged with NET off, which ends the collector stream: the line goes to
    // the file and the terminal, and the next NET line opens a new stream.
    const xui32 saved = g_logLev;
    g_logLev &= ~(xui32)LOG_NET;
    uLogGen(LOG_MIN, __FILE_NAME__, __LINE__, "ERROR uLogNetWriteMsg sendto(%d:%s)", e,
            strerror(e));
    g_logLev = saved;
    return -1;
}

xi32 uLogNetReadMsg(xi32 fd, xc8* pBuf, xi32 bufLen) {
    socklen_t len = sizeof m_serverUdpAddr;
    ssize_t n = recvfrom(fd, pBuf, (size_t)bufLen, 0, (struct sockaddr*)&m_serverUdpAddr, &len);
    if (n < 0)
        uLogGen(LOG_MIN, __FILE_NAME__, __LINE__, "ERROR uLogNetReadMsg xrecvfrom(%d:%s)", errno,
                strerror(errno));
    return (xi32)n;
}
