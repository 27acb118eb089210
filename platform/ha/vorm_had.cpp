// vorm-had: a stand-in for the node's HA daemon on the HA link. It listens
// on the IPv6 and IPv4 loopback addresses at HA_PORT, reads the clients'
// frames (REGISTER and requests), and on command sends them NOTIFY events,
// keeping the HA segment's status and mode in step with what it announces
// (a segment that appears after the start is attached when a command needs
// it).
// Everything it receives, sends and does is recorded as one JSON object per
// line.
//
//   vorm-had [-v] [-c] [-k KEY] [-p PORT] [-o FILE]
//     -c        create (or lay out again) and fill the HA segment at start,
//               as vorm-hashm create does; it stays after the stand-in ends
//     -k KEY    the segment key (default: HA_SHMKEY, else 0x3001)
//     -p PORT   the port (default: HA_PORT of the configuration, else 11244)
//     -o FILE   the record (default: standard output)
//     -v        the library's log lines on standard error
//
// Commands, one per line on standard input (end of input ends the stand-in):
//   status VSID active|standby|alone|sbyalone|unknown|NUMBER
//                 set a virtual server's status and notify every client
//   announce VSID notify every client of a virtual server's status as the
//                 segment holds it, coming from unknown (what a daemon tells a
//                 process that registered again after a restart)
//   mode 1|2|3    set the node's mode and notify a mode change
//   close         close every client connection (the listeners stay)
//   raw HEX       send these bytes as they are to every client
//   quit          end
#include "HaMsg.h"
#include "HaShm.h"
#include "HaUtil.h"
#include "JsonText.h"
#include "ULog.h"
#include "UShm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

FILE* g_out = stdout;

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_out, fmt, ap);
    va_end(ap);
    fputc('\n', g_out);
    fflush(g_out);
}

std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        o += d[p[i] >> 4];
        o += d[p[i] & 15];
    }
    return o;
}

struct Client {
    int fd;
    unsigned id;
    std::vector<unsigned char> in;
};

class Daemon {
  public:
    int mPort = HA_DEF_PORT;
    HaShm* mShm = nullptr;
    key_t mKey = HA_SHM_DEF_KEY;
    std::vector<int> mListeners;
    std::vector<Client> mClients;
    unsigned mNextId = 1;
    bool mQuit = false;
    std::string mLine;

    bool listenOn(int family, const char* addrText) {
        int fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) {
            record("{\"ev\":\"error\",\"text\":\"socket(%s): %s\"}", addrText, strerror(errno));
            return false;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        socklen_t len = 0;
        if (family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons((uint16_t)mPort);
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons((uint16_t)mPort);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 8) != 0) {
            record("{\"ev\":\"error\",\"text\":\"listen(%s:%d): %s\"}", addrText, mPort,
                   strerror(errno));
            close(fd);
            return false;
        }
        mListeners.push_back(fd);
        record("{\"ev\":\"listen\",\"addr\":\"%s\",\"port\":%d}", addrText, mPort);
        return true;
    }

    void accept1(int lfd) {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        int fd = accept(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char peer[INET6_ADDRSTRLEN] = "?";
        if (ss.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, peer,
                      sizeof(peer));
        else if (ss.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, peer, sizeof(peer));
        Client c;
        c.fd = fd;
        c.id = mNextId++;
        mClients.push_back(c);
        record("{\"ev\":\"accept\",\"conn\":%u,\"peer\":\"%s\"}", c.id, peer);
    }

    void closeClient(size_t i, const char* why) {
        record("{\"ev\":\"close\",\"conn\":%u,\"why\":\"%s\"}", mClients[i].id, why);
        close(mClients[i].fd);
        mClients.erase(mClients.begin() + (long)i);
    }

    // One whole frame from a client: recorded with what it says.
    void frame(const Client& c, const unsigned char* f, size_t len) {
        HaMsg m;
        memset(static_cast<void*>(&m), 0, sizeof(m));
        const size_t body = len - HA_MSG_TPKT_HEAD_LEN;
        memcpy(static_cast<void*>(&m), f + HA_MSG_TPKT_HEAD_LEN,
               body < sizeof(m) ? body : sizeof(m));
        std::string extra;
        char b[256];
        switch (m.mMsgID) {
        case haMsgID_REGISTER:
            snprintf(b, sizeof(b),
                     ",\"host\":%u,\"block\":%u,\"inst\":%u,\"spare\":%u,\"monitor\":%d",
                     m.u.mReg.mID.ipcid_s.mHostID, m.u.mReg.mID.ipcid_s.mBlkID,
                     m.u.mReg.mID.ipcid_s.mInstID, m.u.mReg.mID.ipcid_s.mPadding,
                     (int)m.u.mReg.mMonitor);
            extra = b;
            break;
        case haMsgID_SWITCHOVER:
        case haMsgID_SWITCHOVER_FORCE:
            snprintf(b, sizeof(b), ",\"all\":%d,\"vclust\":%u,\"vserver\":%u",
                     (int)m.u.mSwitch.mIsAll, m.u.mSwitch.mVClustID, m.u.mSwitch.mVServerID);
            extra = b;
            break;
        case haMsgID_CHANGE_MODE:
            snprintf(b, sizeof(b), ",\"cmd\":%u", (unsigned)m.u.mModeCmd);
            extra = b;
            break;
        default:
            break;
        }
        record("{\"ev\":\"frame\",\"conn\":%u,\"len\":%zu,\"head\":\"%s\",\"msgId\":%u,"
               "\"msg\":\"%s\",\"ipcBytes\":\"%s\"%s}",
               c.id, len, hex(f, 4).c_str(), (unsigned)m.mMsgID,
               jsonEscape(haMsgID2Str(m.mMsgID), 64).c_str(),
               hex(f + 12 < f + len ? f + 12 : f, len >= 16 ? 4 : 0).c_str(), extra.c_str());
    }

    // Reads what a client sent; false when it is to be closed.
    bool readClient(Client& c) {
        unsigned char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        c.in.insert(c.in.end(), buf, buf + n);
        while (c.in.size() >= HA_MSG_TPKT_HEAD_LEN) {
            const size_t len = ((size_t)c.in[2] << 8) | c.in[3];
            if (c.in[0] != 3 || len < HA_MSG_TPKT_HEAD_LEN) {
                record("{\"ev\":\"error\",\"conn\":%u,\"text\":\"bad TPKT head %s\"}", c.id,
                       hex(c.in.data(), 4).c_str());
                return false;
            }
            if (c.in.size() < len)
                break;
            frame(c, c.in.data(), len);
            c.in.erase(c.in.begin(), c.in.begin() + (long)len);
        }
        return true;
    }

    void sendAll(const unsigned char* p, size_t n, const char* what) {
        for (size_t i = 0; i < mClients.size();) {
            size_t off = 0;
            bool ok = true;
            while (off < n) {
                ssize_t w = send(mClients[i].fd, p + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    ok = false;
                    break;
                }
                off += (size_t)w;
            }
            record("{\"ev\":\"sent\",\"conn\":%u,\"len\":%zu,\"what\":\"%s\",\"ok\":%d}",
                   mClients[i].id, n, what, ok ? 1 : 0);
            if (!ok) {
                closeClient(i, "send failed");
                continue;
            }
            ++i;
        }
    }

    void sendNotify(const HaEvent& ev) {
        unsigned char f[HA_MSG_FRAME_LEN];
        memset(f, 0, sizeof(f));
        f[0] = 3;
        f[2] = (unsigned char)(HA_MSG_FRAME_LEN >> 8);
        f[3] = (unsigned char)(HA_MSG_FRAME_LEN & 0xff);
        HaMsg m;
        memset(static_cast<void*>(&m), 0, sizeof(m));
        m.mMsgID = haMsgID_NOTIFY;
        m.u.mNotify = ev;
        memcpy(f + HA_MSG_TPKT_HEAD_LEN, &m, sizeof(m));
        sendAll(f, sizeof(f), haEventType2Str(ev.mType));
    }

    // The segment, attached when it exists: a segment that appears after
    // the start (created by vorm-hashm or the daemon's side of a test) is
    // still kept in step.
    HaShm* segment() {
        if (mShm != nullptr || uShmIsExist(mKey) < 0)
            return mShm;
        HaShm* shm = new (std::nothrow) HaShm(uFalse, mKey);
        if (shm == nullptr || !shm->mIsValid) {
            delete shm;
            return nullptr;
        }
        mShm = shm;
        record("{\"ev\":\"segment\",\"key\":%d,\"created\":0}", (int)mKey);
        return mShm;
    }

    static bool parseStatus(const char* s, HaStatus* out) {
        static const struct {
            const char* name;
            HaStatus sts;
        } kNames[] = {{"active", haStatus_ACTIVE},
                      {"standby", haStatus_STANDBY},
                      {"alone", haStatus_ACT_ALONE},
                      {"sbyalone", haStatus_SBY_ALONE},
                      {"unknown", haStatus_UNKNOWN}};
        for (const auto& k : kNames)
            if (strcasecmp(s, k.name) == 0) {
                *out = k.sts;
                return true;
            }
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(s, &end, 0);
        if (*s == 0 || *end != 0 || errno != 0 || v > 0xFFFFFFFFul)
            return false;
        *out = (HaStatus)v;
        return true;
    }

    // A status event of a virtual server with its cluster and addresses from
    // the segment. With `set` the segment takes the new status and the event
    // carries the one it had; else the event says the server's status as
    // the segment holds it, coming from unknown (an announcement).
    void cmdStatus(const char* vsText, const char* stsText, bool set = true) {
        char* end = nullptr;
        unsigned long vs = strtoul(vsText, &end, 10);
        HaStatus sts = haStatus_UNKNOWN;
        if (*vsText == 0 || *end != 0 || vs > 255 || (set && !parseStatus(stsText, &sts))) {
            record(set ? "{\"ev\":\"error\",\"text\":\"usage: status VSID STATUS\"}"
                       : "{\"ev\":\"error\",\"text\":\"usage: announce VSID\"}");
            return;
        }
        HaEvent ev;
        memset(static_cast<void*>(&ev), 0, sizeof(ev));
        ev.mType = haEventType_HA_STATUS_CHANGED;
        HaEventStatus& s = ev.u.mStatus;
        s.mVServerID = (xVServerID)vs;
        s.mCurStatus = sts;
        bool inSegment = false;
        HaVServer server;
        HaShm* shm = segment();
        if (shm != nullptr && shm->mGetVServer((xVServerID)vs, &server) != nullptr) {
            if (set) {
                s.mOldStatus = server.mStatus;
                inSegment = shm->mSetHaStatus((xVServerID)vs, sts) == uTrue;
            } else {
                s.mOldStatus = haStatus_UNKNOWN;
                s.mCurStatus = sts = server.mStatus;
                inSegment = true;
            }
            memcpy(s.mVServerName, server.mName, sizeof(s.mVServerName));
            s.mVClustID = server.mVClustID;
            HaVClust vc;
            if (shm->mGetVClust(server.mVClustID, &vc) != nullptr) {
                memcpy(s.mVClustName, vc.mName, sizeof(s.mVClustName));
                memcpy(s.mVClustType, vc.mType, sizeof(s.mVClustType));
                const xui32 n =
                    vc.mVIPNum < HA_MAX_VIP_PER_VCLUST ? vc.mVIPNum : HA_MAX_VIP_PER_VCLUST;
                for (xui32 i = 0; i < n && s.mVClustIpNum < HA_EVENT_MAX_VCLUST_IP; ++i) {
                    HaVIP vip;
                    if (shm->mGetVIP(vc.mVIPID[i], &vip) == nullptr)
                        continue;
                    HaVClustIp& o = s.mVClustIp[s.mVClustIpNum++];
                    o.mID = vip.mID;
                    o.mIPvMode = vip.mIPvMode;
                    memcpy(o.mIP, vip.mIP, sizeof(o.mIP));
                    memcpy(o.mName, vip.mName, sizeof(o.mName));
                }
            }
        } else if (!set) {
            record("{\"ev\":\"error\",\"text\":\"announce: no virtual server %lu\"}", vs);
            return;
        }
        char text[32];
        record("{\"ev\":\"%s\",\"vserver\":%lu,\"status\":\"%s\",\"segment\":%d}",
               set ? "status" : "announce", vs, haStatus2Str(sts, text), inSegment ? 1 : 0);
        sendNotify(ev);
    }

    void cmdMode(const char* modeText) {
        char* end = nullptr;
        unsigned long m = strtoul(modeText, &end, 10);
        if (*modeText == 0 || *end != 0 || m > 0xFFFFFFFFul) {
            record("{\"ev\":\"error\",\"text\":\"usage: mode 1|2|3\"}");
            return;
        }
        HaEvent ev;
        memset(static_cast<void*>(&ev), 0, sizeof(ev));
        ev.mType = haEventType_MODE_CHANGED;
        HaMode old = (HaMode)0;
        HaShm* shm = segment();
        if (shm != nullptr && shm->mGetHaMode(&old))
            shm->mSetHaMode((HaMode)m);
        ev.u.mMode.mOldMode = old;
        ev.u.mMode.mCurrMode = (HaMode)m;
        record("{\"ev\":\"mode\",\"old\":%u,\"mode\":%lu}", (unsigned)old, m);
        sendNotify(ev);
    }

    void cmdRaw(const char* h) {
        std::vector<unsigned char> bytes;
        for (const char* p = h; *p != 0; ++p) {
            if (*p == ' ')
                continue;
            unsigned v = 0;
            if (p[1] == 0 || sscanf(p, "%2x", &v) != 1) {
                record("{\"ev\":\"error\",\"text\":\"usage: raw HEX\"}");
                return;
            }
            bytes.push_back((unsigned char)v);
            ++p;
        }
        if (!bytes.empty())
            sendAll(bytes.data(), bytes.size(), "raw");
    }

    void command(const std::string& line) {
        char a[32] = {0}, b[64] = {0}, c[64] = {0};
        const int n = sscanf(line.c_str(), "%31s %63s %63s", a, b, c);
        if (n <= 0)
            return;
        const std::string cmd = a;
        if (cmd == "status" && n == 3)
            cmdStatus(b, c);
        else if (cmd == "announce" && n == 2)
            cmdStatus(b, nullptr, false);
        else if (cmd == "mode" && n == 2)
            cmdMode(b);
        else if (cmd == "close") {
            while (!mClients.empty())
                closeClient(0, "command");
        } else if (cmd == "raw" && n >= 2)
            cmdRaw(line.c_str() + line.find("raw") + 3);
        else if (cmd == "quit")
            mQuit = true;
        else
            record("{\"ev\":\"error\",\"text\":\"unknown command: %s\"}",
                   jsonEscape(line.c_str(), 200).c_str());
    }

    // A command line is kept up to this many characters (the rest is cut):
    // room for a raw frame of 32 KiB in hex.
    static constexpr size_t kMaxLine = 65600;

    // false at the end of the input.
    bool readStdin() {
        char buf[1024];
        ssize_t n = read(0, buf, sizeof(buf));
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                command(mLine);
                mLine.clear();
            } else if (mLine.size() < kMaxLine) {
                mLine += buf[i];
            }
        }
        return true;
    }

    int run() {
        while (!mQuit) {
            std::vector<pollfd> fds;
            fds.push_back({0, POLLIN, 0});
            for (int l : mListeners)
                fds.push_back({l, POLLIN, 0});
            for (const Client& c : mClients)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return 1;
            }
            // Client descriptors first: a command may change the client list.
            const size_t first = 1 + mListeners.size();
            std::vector<unsigned> closeIds;
            for (size_t k = first; k < fds.size(); ++k) {
                if (fds[k].revents == 0)
                    continue;
                Client& c = mClients[k - first];
                if (!readClient(c))
                    closeIds.push_back(c.id);
            }
            for (unsigned id : closeIds)
                for (size_t i = 0; i < mClients.size(); ++i)
                    if (mClients[i].id == id) {
                        closeClient(i, "peer");
                        break;
                    }
            for (size_t k = 1; k < first; ++k)
                if (fds[k].revents & POLLIN)
                    accept1(fds[k].fd);
            if (fds[0].revents != 0 && !readStdin())
                break;
        }
        while (!mClients.empty())
            closeClient(0, "end");
        record("{\"ev\":\"end\"}");
        return 0;
    }
};

int usage() {
    fprintf(stderr, "usage: vorm-had [-v] [-c] [-k KEY] [-p PORT] [-o FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool verbose = false, create = false, haveKey = false;
    long keyArg = 0, portArg = 0;
    const char* outPath = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "vck:p:o:")) != -1) {
        char* end = nullptr;
        switch (opt) {
        case 'v':
            verbose = true;
            break;
        case 'c':
            create = true;
            break;
        case 'k':
            keyArg = strtol(optarg, &end, 0);
            if (*end != 0 || keyArg <= 0)
                return usage();
            haveKey = true;
            break;
        case 'p':
            portArg = strtol(optarg, &end, 10);
            if (*end != 0 || portArg <= 0 || portArg > 65535)
                return usage();
            break;
        case 'o':
            outPath = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc)
        return usage();
    signal(SIGPIPE, SIG_IGN);
    g_logLev = verbose ? (0x3F1F00u | LOG_TTY) : 0;
    g_procMask = 0xFFFFFFFF;
    if (outPath != nullptr) {
        g_out = fopen(outPath, "a");
        if (g_out == nullptr) {
            fprintf(stderr, "vorm-had: cannot open %s: %s\n", outPath, strerror(errno));
            return 1;
        }
    }

    Daemon d;
    haUtilConfig();
    key_t key = (key_t)keyArg;
    if (!haveKey)
        haUtilGetShmKey(&key);
    d.mKey = key;
    xui16 port = HA_DEF_PORT;
    haUtilGetConnInfo(nullptr, nullptr, &port, nullptr);
    d.mPort = portArg != 0 ? (int)portArg : port;

    if (create) {
        HaShm* shm = new (std::nothrow) HaShm(uTrue, key);
        if (shm == nullptr || !shm->mIsValid || !shm->mInitLoading()) {
            record("{\"ev\":\"error\",\"text\":\"cannot create the HA segment 0x%x\"}",
                   (unsigned)key);
            if (shm != nullptr)
                shm->mIsCreated = uFalse;
            delete shm;
            return 1;
        }
        shm->mIsCreated = uFalse; // the segment outlives the stand-in
        d.mShm = shm;
        record("{\"ev\":\"segment\",\"key\":%d,\"created\":1}", (int)key);
    }
    if (d.segment() == nullptr)
        record("{\"ev\":\"segment\",\"key\":%d,\"none\":1}", (int)key);

    const bool v6 = d.listenOn(AF_INET6, "::1");
    const bool v4 = d.listenOn(AF_INET, "127.0.0.1");
    if (!v6 && !v4)
        return 1;
    record("{\"ev\":\"ready\"}");
    const int rc = d.run();
    delete d.mShm;
    return rc;
}
