// vorm-zozu: a stand-in for the platform's ZOZU synchronisation server. It
// listens on the loopback host, accepts the synchronisation client's link,
// decodes every message with the system's own record layouts and writes one
// JSON line per message (and per connection event). It can be told to drop
// its connections or to stop reading, to show what the client does then.
// See README.md beside this file for the options, the control commands and
// the line format.
#include "GssMsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Full writes a line per message with its records, Heads the same line without them, and None no
// message lines at all. Decoding, counting and connection events go on in all three.
enum class Mode { Full, Heads, None };

struct Options {
    int port = 30002;
    std::string out; // empty: standard output
    std::string ctl; // control FIFO, optional
    Mode mode = Mode::Full;
    int rcvBuf = 0; // SO_RCVBUF of accepted links; 0 leaves the system's
    bool v4 = true;
    bool v6 = true;
};

struct Link {
    int fd = -1;
    unsigned id = 0;
    // Holds the tail of a message whose rest has not arrived, so the next read continues it. It
    // starts at a message head, because readLink erases only whole messages.
    std::vector<char> buf; // bytes received and not yet decoded
    bool hup = false;      // the peer hung up while reading was stalled
};

// The flags are all that a signal handler and the main loop share. The control commands drop and
// quit set the same ones, so both routes end in the same code.
volatile sig_atomic_t s_drop = 0;
// A flag and not a count: two signals that arrive before the loop looks make one toggle.
volatile sig_atomic_t s_stallToggle = 0;
volatile sig_atomic_t s_quit = 0;

FILE* s_out = stdout;
bool s_stalled = false;
unsigned long long s_msgs = 0;
unsigned long long s_records = 0;

// Only sets flags, since closing links or writing through stdio is not allowed in a signal
// handler. The main loop acts on them at the top of its next turn.
void onSignal(int sig) {
    if (sig == SIGUSR1)
        s_drop = 1;
    else if (sig == SIGUSR2)
        s_stallToggle = 1;
    else
        s_quit = 1;
}

void usage() {
    fprintf(stderr,
            "usage: vorm-zozu [-p port] [-o file] [-c fifo] [-m full|heads|none] [-r rcvbuf] "
            "[-4|-6]\n");
}

bool parse(int argc, char** argv, Options* o) {
    int c;
    while ((c = getopt(argc, argv, "p:o:c:m:r:46h")) != -1) {
        switch (c) {
        case 'p':
            o->port = atoi(optarg);
            break;
        case 'o':
            o->out = optarg;
            break;
        case 'c':
            o->ctl = optarg;
            break;
        case 'm':
            if (strcmp(optarg, "full") == 0)
                o->mode = Mode::Full;
            else if (strcmp(optarg, "heads") == 0)
                o->mode = Mode::Heads;
            else if (strcmp(optarg, "none") == 0)
                o->mode = Mode::None;
            else
                return false;
            break;
        case 'r':
            o->rcvBuf = atoi(optarg);
            break;
        case '4':
            o->v6 = false;
            break;
        case '6':
            o->v4 = false;
            break;
        default:
            return false;
        }
    }
    // Text that is no number comes out of atoi as 0, so this range check refuses it as well as a
    // port beyond 65535.
    return o->port > 0 && o->port < 65536;
}

void line(const std::string& s) {
    fputs(s.c_str(), s_out);
    fputc('\n', s_out);
    // Flushed line by line, so that a reader following the output sees each message as it is
    // decoded and not when the stdio buffer fills.
    fflush(s_out);
}

// The extra text is ready-made JSON members without the leading comma: "by":"peer" for link 3
// gives {"event":"close","conn":3,"by":"peer"}. Connection 0 stands for the program itself, as
// link ids start at 1.
void event(const char* what, unsigned conn, const std::string& extra = "") {
    if (s_out == nullptr)
        return;
    std::string s = "{\"event\":\"";
    s += what;
    s += "\",\"conn\":" + std::to_string(conn);
    if (!extra.empty())
        s += "," + extra;
    s += "}";
    line(s);
}

int listenOn(int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted server bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (family == AF_INET) {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        // Keeps the IPv6 socket off IPv4 traffic, so that both listeners can hold the same port
        // number.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 a;
        memset(&a, 0, sizeof(a));
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string hex(const char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The cast comes first because a plain char may be negative, and the shift would then give
        // a negative index. Byte 0xa7 gives d[10] and d[7], which is "a7".
        unsigned char c = static_cast<unsigned char>(p[i]);
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// One record of a known kind as a JSON object.
std::string record(xui32 kind, const char* p, xui32 avail) {
    char b[256];
    switch (kind) {
    case TBL_INFO: {
        GssMsgTblInfo r;
        memcpy(&r, p, sizeof(r));
        snprintf(b, sizeof(b), "{\"shmKey\":%d,\"shmSize\":%llu,\"tblOffset\":%lld}", r.mShmKey,
                 static_cast<unsigned long long>(r.mShmSize), static_cast<long long>(r.mTblOffset));
        return b;
    }
    case CHG_INFO: {
        GenShmChgInfo r;
        memcpy(&r, p, sizeof(r));
        snprintf(b, sizeof(b), "{\"tblId\":%u,\"clustId\":%u,\"op\":%d,\"index\":%u}", r.mTblId,
                 r.mClustId, static_cast<int>(r.mOp), r.mIndex);
        return b;
    }
    case REQ_COPY:
    case END_COPY: {
        GssMsgReqCopy r;
        memcpy(&r, p, sizeof(r));
        snprintf(b, sizeof(b), "{\"clustId\":%u,\"tblId\":%u}", r.mClustId, r.mTblId);
        return b;
    }
    case COPY:
    case SYNC: {
        GssMsgPieceInfo r;
        memcpy(&r, p, sizeof(r));
        // The bytes that really follow the piece's head in this message. The size the piece claims
        // may be larger, so the dump is bounded by both.
        xui32 have = avail > sizeof(r) ? avail - static_cast<xui32>(sizeof(r)) : 0;
        xui32 show = r.mSize < have ? r.mSize : have;
        // At most 32 bytes are shown: a piece of 100 bytes gives 64 hex digits, while its size
        // member still says 100.
        if (show > 32)
            show = 32;
        snprintf(b, sizeof(b),
                 "{\"tblId\":%u,\"clustId\":%u,\"op\":%d,\"eleId\":%u,\"offset\":%lld,\"size\":%u,"
                 "\"data\":\"",
                 r.mTblId, r.mClustId, static_cast<int>(r.mOp), r.mEleId,
                 static_cast<long long>(r.mOffset), r.mSize);
        // The hex text is joined to the string outside b, so the fixed buffer needs room only for
        // the numeric members.
        return std::string(b) + hex(p + sizeof(r), show) + "\"}";
    }
    case HEARTBEAT: {
        snprintf(b, sizeof(b), "{\"hostID\":%u}", static_cast<unsigned char>(p[0]));
        return b;
    }
    }
    return "{}";
}

// Decodes one whole message (size checked by the caller) into a line.
void message(unsigned conn, const char* m, xui32 size, Mode mode) {
    GssMsgHead h;
    memcpy(&h, m, sizeof(h));
    // Counted before anything is judged, so the exit line's total includes messages of unknown
    // kind and those marked bad.
    s_msgs++;
    xui32 recSize = 0;
    Boolean opt = uFalse;
    bool known = gssMsgGetSize(h.mMsgId, &recSize, &opt) == uTrue;
    std::string recs;
    xui32 n = 0;
    bool bad = false;
    if (known) {
        // Walks the records after the head. at stays within size, and a record is read only once
        // its fixed part is known to fit.
        xui32 at = GSS_MSG_HEAD_SIZE;
        while (at < size) {
            if (at + recSize > size) {
                bad = true;
                break;
            }
            // Kept in 64 bits because the payload size comes from the wire: 0xffffffff rounded up
            // to 8 would wrap to 0 in 32 bits and the walk would not see that it had left the
            // message.
            xui64 next = at + GssMsg::mChkAlign(recSize);
            if (opt == uTrue) {
                GssMsgPieceInfo pi;
                memcpy(&pi, m + at, sizeof(pi));
                // The payload after a piece is padded to a multiple of 8: a size of 13 gives (13 +
                // 7) & ~7 = 16.
                next += (static_cast<xui64>(pi.mSize) + 7u) & ~7ull;
            }
            if (mode == Mode::Full) {
                if (n != 0)
                    recs += ",";
                recs += record(h.mMsgId, m + at, size - at);
            }
            n++;
            // The fixed part was there but its payload or padding runs past the end. The record is
            // already counted and shown, unlike one whose fixed part is cut off, and the walk
            // stops here.
            if (next > size) {
                bad = true;
                break;
            }
            at = static_cast<xui32>(next);
        }
    }
    s_records += n;
    // Comes after the counting, so the exit totals are the same in every mode.
    if (mode == Mode::None || s_out == nullptr)
        return;
    char b[320];
    // A known kind is marked bad when the walk broke off or when the records found differ from the
    // head's count, such as 2 found where the head says 3. An unknown kind is never walked, so it
    // shows 0 records and no mark.
    snprintf(b, sizeof(b),
             "{\"conn\":%u,\"msgId\":\"0x%08x\",\"kind\":\"%s\",\"size\":%u,\"infoCnt\":%u,"
             "\"seq\":%u,\"records\":%u%s",
             conn, h.mMsgId, known ? gssMsgID2Str(h.mMsgId) : "unknown", h.mSize, h.mInfoCnt,
             h.mSeq, n, bad || (known && n != h.mInfoCnt) ? ",\"bad\":true" : "");
    std::string s = b;
    if (mode == Mode::Full && known)
        s += ",\"info\":[" + recs + "]";
    s += "}";
    line(s);
}

// Reads what is there and decodes every whole message; false when the link
// ended (peer closed, error, or a head whose length cannot be a message).
bool readLink(Link* l, Mode mode) {
    // Reading and decoding are separate steps: first the socket is emptied into the link's buffer,
    // then whole messages are cut from it. On false the closing line is already written, and the
    // caller closes the descriptor.
    char tmp[65536];
    for (;;) {
        ssize_t r = read(l->fd, tmp, sizeof(tmp));
        if (r == 0) {
            event("close", l->id, "\"by\":\"peer\"");
            return false;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            event("close", l->id,
                  std::string("\"by\":\"error\",\"error\":\"") + strerror(errno) + "\"");
            return false;
        }
        l->buf.insert(l->buf.end(), tmp, tmp + r);
        // A short read means the socket is most likely empty, which saves a read that would only
        // give EAGAIN. Bytes that arrive later make poll report the link again.
        if (static_cast<size_t>(r) < sizeof(tmp))
            break;
    }
    size_t at = 0;
    while (l->buf.size() - at >= GSS_MSG_HEAD_SIZE) {
        GssMsgHead h;
        memcpy(&h, l->buf.data() + at, sizeof(h));
        // The lower bound also makes the loop move on: a size of 0 would leave at where it is for
        // ever. With a wrong length the next head cannot be found, so the link is given up.
        if (h.mSize < GSS_MSG_HEAD_SIZE || h.mSize > GSS_MSG_MAX_SIZE) {
            event("close", l->id, "\"by\":\"bad head\",\"size\":" + std::to_string(h.mSize));
            return false;
        }
        if (l->buf.size() - at < h.mSize)
            break;
        message(l->id, l->buf.data() + at, h.mSize, mode);
        at += h.mSize;
    }
    // Erased once after the loop and not per message, so the remaining bytes are moved only one
    // time.
    l->buf.erase(l->buf.begin(), l->buf.begin() + static_cast<long>(at));
    return true;
}

// Control commands, one per line: drop, stall, resume, quit.
void control(int fd, std::vector<Link>* links, std::string* pending) {
    char b[256];
    ssize_t r;
    // The descriptor is non-blocking, so the loop ends when the FIFO is empty. A command cut
    // between two reads, "dr" and then "op\n", waits in pending for its newline.
    while ((r = read(fd, b, sizeof(b))) > 0)
        pending->append(b, static_cast<size_t>(r));
    size_t nl;
    while ((nl = pending->find('\n')) != std::string::npos) {
        std::string cmd = pending->substr(0, nl);
        pending->erase(0, nl + 1);
        while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' '))
            cmd.pop_back();
        if (cmd == "drop")
            s_drop = 1;
        else if (cmd == "stall")
            s_stalled = true;
        else if (cmd == "resume")
            s_stalled = false;
        else if (cmd == "quit")
            s_quit = 1;
        else if (!cmd.empty())
            event("unknown-command", 0, "\"command\":\"" + cmd + "\"");
        // Only these two are reported here; drop and quit show in the main loop's close and exit
        // lines.
        if (cmd == "stall" || cmd == "resume")
            event(cmd == "stall" ? "stall" : "resume", 0);
    }
    (void)links;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        usage();
        return 2;
    }
    if (!o.out.empty()) {
        s_out = fopen(o.out.c_str(), "a");
        if (s_out == nullptr) {
            fprintf(stderr, "vorm-zozu: cannot open %s: %s\n", o.out.c_str(), strerror(errno));
            return 1;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Without this, writing to a pipe whose reader has gone would kill the process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<int> listeners;
    if (o.v4) {
        int fd = listenOn(AF_INET, o.port);
        if (fd >= 0)
            listeners.push_back(fd);
    }
    if (o.v6) {
        int fd = listenOn(AF_INET6, o.port);
        if (fd >= 0)
            listeners.push_back(fd);
    }
    // One family is enough, so a host without IPv6 still serves over IPv4.
    if (listeners.empty()) {
        fprintf(stderr, "vorm-zozu: cannot listen on port %d: %s\n", o.port, strerror(errno));
        return 1;
    }
    int ctl = -1;
    if (!o.ctl.empty()) {
        // A FIFO left by an earlier run is used again.
        if (mkfifo(o.ctl.c_str(), 0600) != 0 && errno != EEXIST) {
            fprintf(stderr, "vorm-zozu: cannot make %s: %s\n", o.ctl.c_str(), strerror(errno));
            return 1;
        }
        // Opened for writing too, so that a writer closing it is no end of file.
        ctl = open(o.ctl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (ctl < 0) {
            fprintf(stderr, "vorm-zozu: cannot open %s: %s\n", o.ctl.c_str(), strerror(errno));
            return 1;
        }
    }
    event("listen", 0, "\"port\":" + std::to_string(o.port));

    std::vector<Link> links;
    std::string pending;
    unsigned nextId = 1;
    while (!s_quit) {
        if (s_stallToggle) {
            s_stallToggle = 0;
            s_stalled = !s_stalled;
            event(s_stalled ? "stall" : "resume", 0);
        }
        // Done before the poll set is built, so no closed descriptor gets into it. Bytes received
        // but not yet decoded go with the link.
        if (s_drop) {
            s_drop = 0;
            for (Link& l : links) {
                event("close", l.id, "\"by\":\"drop\"");
                close(l.fd);
            }
            links.clear();
        }
        std::vector<pollfd> pfds;
        for (int fd : listeners)
            pfds.push_back({fd, POLLIN, 0});
        if (ctl >= 0)
            pfds.push_back({ctl, POLLIN, 0});
        // Link i has its result at first + i: with two listeners and a control FIFO, link 0 is at
        // index 3.
        size_t first = pfds.size();
        for (Link& l : links)
            // While stalled a hung-up link is left out: poll would report it
            // at once on every turn.
            pfds.push_back(
                {s_stalled && l.hup ? -1 : l.fd, static_cast<short>(s_stalled ? 0 : POLLIN), 0});
        // A signal that lands between the flag checks and this call does not interrupt it; the
        // timeout bounds that delay to 100 ms.
        int n = poll(pfds.data(), pfds.size(), 100);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("vorm-zozu: poll");
            return 1;
        }
        for (size_t i = 0; i < listeners.size(); i++) {
            if (!(pfds[i].revents & POLLIN))
                continue;
            // The listeners are non-blocking, so a client that went away after poll reported it
            // cannot hold up the loop here.
            int fd = accept4(listeners[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // With a small buffer a stalled server makes the client's sends back up sooner.
            if (o.rcvBuf > 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvBuf, sizeof(o.rcvBuf));
            Link l;
            l.fd = fd;
            l.id = nextId++;
            links.push_back(l);
            event("accept", l.id);
        }
        if (ctl >= 0 && (pfds[listeners.size()].revents & POLLIN))
            control(ctl, &links, &pending);
        std::vector<Link> kept;
        for (size_t i = 0; i < links.size(); i++) {
            Link& l = links[i];
            // Links accepted in this turn have no entry in the poll set; they count as quiet until
            // the next one.
            short ev = first + i < pfds.size() ? pfds[first + i].revents : 0;
            // poll reports a hang-up even when no events are asked for. The link is kept, and
            // after the resume it is polled again, so what the peer sent last is still read.
            if (s_stalled && (ev & (POLLHUP | POLLERR)))
                l.hup = true;
            bool alive = true;
            if (!s_stalled && (ev & (POLLIN | POLLHUP | POLLERR)))
                alive = readLink(&l, o.mode);
            if (alive) {
                kept.push_back(std::move(l));
            } else {
                close(l.fd);
            }
        }
        links.swap(kept);
    }
    for (Link& l : links)
        close(l.fd);
    if (s_out != nullptr)
        line("{\"event\":\"exit\",\"messages\":" + std::to_string(s_msgs) +
             ",\"records\":" + std::to_string(s_records) + "}");
    if (ctl >= 0)
        close(ctl);
    return 0;
}
