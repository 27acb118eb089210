// vorm-user: a DOZOR, application or error-handler process as the hub sees
// it on its user port. Commands come from -e arguments, in order, or else
// from standard input, one a line; every message received is printed as one
// JSON line on standard output. See README.md.
#include "JsonText.h"
#include "SldComm.h"
#include "ZurOra.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Filled once from the command line and then read by the commands; `connect` alone changes it
// later, overwriting host and port, so a bare `connect` goes back to the address last named.
struct Opt {
    std::string host = "127.0.0.1";
    int port = 30009;
    int vc = 1;
    int inst = 1;
    xui32 ims = sldIMSEntityPCSCF;
    int waitMs = 2000;
    int keepMs = 0; // stdin mode: a watchdog after this long without a command
};

Opt gOpt;
// The one link to the hub; -1 means none. Each close in this file is followed by setting it to -1,
// because sendMsg, receive and the main loop take any other value for an open link.
int gFd = -1;
bool gQuietEchoes = false; // `hold`: the hub's watchdog echoes are not printed
// Number of the last message sent. sendMsg raises it before use, so the first message carries 1,
// and a new link does not reset it.
xui32 gUserIdx = 0;
// Time of the last sendMsg call, whatever its message; the main loop measures from it how long the
// link has been quiet. A steady clock keeps that span right when the wall clock is set.
std::chrono::steady_clock::time_point gLastSend = std::chrono::steady_clock::now();

// Flushes with each line, so a program reading the output through a pipe gets an event when it
// happens and not when a buffer fills.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

void sayError(const std::string& what) {
    say("{\"event\":\"error\",\"what\":\"" + jsonEscape(what.c_str(), what.size()) + "\"}");
}

std::string addr(const SldTpAddr& a) {
    return "\"" + jsonEscape(a.mIPAddr, sizeof(a.mIPAddr)) + ":" + std::to_string(a.mPort) + "\"";
}

// One received message as a JSON line, with the fields of its answer body.
void print(const std::string& m) {
    const ZurOraHeader* h = reinterpret_cast<const ZurOraHeader*>(m.data());
    std::ostringstream o;
    // The virtual-cluster and instance numbers are cast to int because a stream may print a
    // one-byte integer as a character.
    o << "{\"event\":\"zurora\",\"type\":" << h->mMsgType << ",\"name\":\""
      << zurOraType2Str(h->mMsgType) << "\",\"len\":" << h->mLen << ",\"userIdx\":" << h->mUserIdx
      << ",\"src\":\"" << (int)h->mSrc.mVC << ":" << (int)h->mSrc.mInst << "\",\"dest\":\""
      << (int)h->mDest.mVC << ":" << (int)h->mDest.mInst << "\"";
    ZurOra z;
    // Only the part of the body that the copy below can fill is cleared; the header of z is never
    // set, so the code goes on reading the head through h. A short body leaves its missing fields
    // at zero instead of stack contents.
    memset(&z.mBody, 0, sizeof(SldGetExtTpStatsRes) + 64);
    size_t n = m.size() - sizeof(ZurOraHeader);
    // The same limit as in the memset: a longer body is cut here, so the copy cannot run past the
    // cleared part.
    if (n > sizeof(SldGetExtTpStatsRes) + 64)
        n = sizeof(SldGetExtTpStatsRes) + 64;
    memcpy(&z.mBody, m.data() + sizeof(ZurOraHeader), n);
    switch (h->mMsgType) {
    case zurOraTypePrcInfoRes:
        o << ",\"prcType\":\"" << sldPrcType2Str(z.mBody.mPrcInfo.mPrcType)
          << "\",\"ims\":" << z.mBody.mPrcInfo.mIMSEntType
          << ",\"host\":" << (int)z.mBody.mPrcInfo.mHostID << ",\"block\":\""
          << jsonEscape(z.mBody.mPrcInfo.mBlkName, sizeof(z.mBody.mPrcInfo.mBlkName)) << "\"";
        break;
    case zurOraTypeSetDomainRes:
        o << ",\"domain\":\""
          << jsonEscape(z.mBody.mSetDomain.mDomain, sizeof(z.mBody.mSetDomain.mDomain)) << "\"";
        break;
    case zurOraTypeCtrlLocExtTpRes:
        o << ",\"result\":" << z.mBody.mCtrlLocExtTpRes.mResult
          << ",\"prot\":" << z.mBody.mCtrlLocExtTpRes.mInfo.mProt
          << ",\"close\":" << addr(z.mBody.mCtrlLocExtTpRes.mInfo.mClose)
          << ",\"listen\":" << addr(z.mBody.mCtrlLocExtTpRes.mInfo.mListen);
        break;
    case zurOraTypeCtrlTblRes: {
        const SldCtrlTblRes& r = z.mBody.mCtrlTblRes;
        // The count comes from the message, so it is held to the ten entries that are read: a
        // count of 12 prints ten keys, a count of 3 prints three.
        xui32 k = r.mKeyNum > 10 ? 10 : r.mKeyNum;
        o << ",\"ctrlType\":" << r.mCtrlType << ",\"dozor\":\"" << (int)r.mDOZOR.mVC << ":"
          << (int)r.mDOZOR.mInst << "\",\"keys\":[";
        for (xui32 i = 0; i < k; i++) {
            const SldTblKeyInfoRes& e = r.mKeyInfoRes[i];
            // The comma goes before every entry but the first, so an empty list comes out as []
            // and no list ends in a comma.
            o << (i ? "," : "") << "{\"key\":\"" << jsonEscape(e.mKey, sizeof(e.mKey))
              << "\",\"wcard\":" << e.mIsWCard << ",\"vdn\":\""
              << jsonEscape(e.mVDN, sizeof(e.mVDN)) << "\",\"result\":" << e.mResult
              << ",\"already\":\"" << (int)e.mAlreadyDOZOR.mVC << ":" << (int)e.mAlreadyDOZOR.mInst
              << "\"}";
        }
        o << "]";
        break;
    }
    case zurOraTypeCtrlAllowIPRes: {
        const SldCtrlAllowIPRes& r = z.mBody.mCtrlAllowIPRes;
        // Bounded like the key count above, here to 32 addresses; each address and its result
        // share one index.
        xui32 k = r.mNum > 32 ? 32 : r.mNum;
        o << ",\"set\":" << r.mIsSet << ",\"ips\":[";
        for (xui32 i = 0; i < k; i++)
            o << (i ? "," : "") << "{\"ip\":\"" << jsonEscape(r.mIPAddr[i], sizeof(r.mIPAddr[i]))
              << "\",\"result\":" << r.mResult[i] << "}";
        o << "]";
        break;
    }
    case zurOraTypeCtrlExtTCPTpRes:
        o << ",\"result\":" << z.mBody.mCtrlExtTCPTpRes.mResult
          << ",\"connect\":" << z.mBody.mCtrlExtTCPTpRes.mInfo.mIsConnect
          << ",\"destAddr\":" << addr(z.mBody.mCtrlExtTCPTpRes.mInfo.mDest);
        break;
    case zurOraTypeCtrlThresholdRes: {
        const SldCtrlThresholdRes& r = z.mBody.mCtrlThresholdRes;
        o << ",\"result\":" << r.mResult << ",\"regLimit\":" << r.mInfo.mREGLimit
          << ",\"initReqLimit\":" << r.mInfo.mInitREQLimit << ",\"duration\":" << r.mInfo.mDuration
          << ",\"onset\":" << r.mInfo.mCongOnset << ",\"abatement\":" << r.mInfo.mCongAbatement;
        break;
    }
    case zurOraTypeGetExtTpStatsRes:
        o << ",\"last\":" << z.mBody.mGetExtTpStatsRes.mIsLast
          << ",\"extTpNum\":" << z.mBody.mGetExtTpStatsRes.mExtTpNum;
        break;
    case zurOraTypeExtTCPStatus:
        o << ",\"connect\":" << z.mBody.mExtTCPStatus.mIsConnect
          << ",\"deleted\":" << z.mBody.mExtTCPStatus.mIsDeleted
          << ",\"srcAddr\":" << addr(z.mBody.mExtTCPStatus.mSrc)
          << ",\"destAddr\":" << addr(z.mBody.mExtTCPStatus.mDest);
        break;
    case zurOraTypeCongStatus:
        o << ",\"congestion\":" << z.mBody.mCongStatus.mIsCongestion
          << ",\"register\":" << z.mBody.mCongStatus.mIsREGISTER
          << ",\"time\":" << (long long)z.mBody.mCongStatus.mTime.tv_sec;
        break;
    case zurOraTypeSetLdParamsRes:
        o << ",\"tcpMinKeepTime\":" << z.mBody.mSetLdParams.mTcpMinKeepTime;
        break;
    // Other types, the watchdog echo among them, are printed with their head fields alone.
    default:
        break;
    }
    o << "}";
    say(o.str());
}

// Sends one header and body as a single block. True means the bytes were handed to the socket, not
// that the hub answered; callers follow it with receive for that. The structures go out as they
// lie in memory, so both ends must agree on layout and byte order.
bool sendMsg(ZurOraType type, const void* body, xui32 len) {
    // Set before the link is tested, so a failed attempt also starts the quiet time afresh.
    gLastSend = std::chrono::steady_clock::now();
    if (gFd < 0) {
        sayError("not connected");
        return false;
    }
    std::string s(sizeof(ZurOraHeader) + len, '\0');
    ZurOraHeader* h = reinterpret_cast<ZurOraHeader*>(&s[0]);
    // Six bytes: the five letters and the closing zero.
    memcpy(h->mMsgVer.mMark, "SldC2", 6);
    h->mMsgVer.mVerNum = 1;
    h->mMsgVer.mPatch = 2;
    h->mMsgType = type;
    h->mLen = len;
    h->mUserIdx = ++gUserIdx;
    h->mSrc.mVC = (xui8)gOpt.vc;
    h->mSrc.mInst = (xui8)gOpt.inst;
    if (len > 0)
        memcpy(&s[sizeof(ZurOraHeader)], body, len);
    size_t off = 0;
    // A stream socket may take only part of the block, so the loop goes on from off until all is
    // out. If 300 of 500 bytes are taken, the next call offers the remaining 200.
    while (off < s.size()) {
        // Without MSG_NOSIGNAL, writing to a link the hub has closed would raise SIGPIPE and end
        // the process before the error could be printed.
        ssize_t n = send(gFd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            sayError(std::string("send: ") + strerror(errno));
            say("{\"event\":\"closed\"}");
            close(gFd);
            gFd = -1;
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

// Blocks until exactly n bytes are in, since one message may arrive in several pieces. False on an
// error or when the peer closes; bytes already read are then lost, so the caller has to drop the
// link.
bool readAll(char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(gFd, p + got, n - got, 0);
        if (k <= 0)
            return false;
        got += (size_t)k;
    }
    return true;
}

// Prints what arrives for ms milliseconds, or until `want` messages came
// (0: no limit). False when the hub closed the connection.
bool receive(int ms, int want) {
    // Counts messages of any type, not only the answer to the last command. Whatever arrives after
    // the wanted number stays in the socket for the next call.
    int got = 0;
    while (gFd >= 0) {
        pollfd p{gFd, POLLIN, 0};
        // The wait starts anew for each message: with ms 1000 and messages at 0 and 600, the call
        // returns at about 1600. A negative ms waits without limit, and 0 takes only what is
        // already there.
        int r = poll(&p, 1, ms);
        // Silence counts as success, so a command the hub leaves unanswered does not end a run;
        // only a lost link does.
        if (r <= 0)
            return true;
        ZurOraHeader h;
        if (!readAll((char*)&h, sizeof(h))) {
            say("{\"event\":\"closed\"}");
            close(gFd);
            gFd = -1;
            return false;
        }
        // Checked before the resize, so a bad length cannot claim a huge buffer. The link is
        // closed because, with the length unusable, the start of the next message cannot be found.
        if (h.mLen > ZURORA_MAX_BODY) {
            sayError("answer length over the largest record");
            close(gFd);
            gFd = -1;
            return false;
        }
        std::string m((const char*)&h, sizeof(h));
        m.resize(sizeof(h) + h.mLen);
        if (h.mLen > 0 && !readAll(&m[sizeof(h)], h.mLen)) {
            say("{\"event\":\"closed\"}");
            close(gFd);
            gFd = -1;
            return false;
        }
        // A suppressed echo is still counted towards want below.
        if (!(gQuietEchoes && h.mMsgType == zurOraTypeWatchdog))
            print(m);
        if (want > 0 && ++got >= want)
            return true;
    }
    // Reached only when there was no link at the start; the paths that lose it return by
    // themselves.
    return false;
}

// Tries the first address the resolver gives, of either IP family. The caller must have closed an
// older link first, since gFd is overwritten here.
bool connectHub() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(gOpt.port);
    if (getaddrinfo(gOpt.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
        sayError("cannot resolve " + gOpt.host);
        return false;
    }
    gFd = socket(res->ai_family, SOCK_STREAM, 0);
    if (gFd < 0 || connect(gFd, res->ai_addr, res->ai_addrlen) != 0) {
        // Printed before the close, which could change errno.
        sayError(std::string("connect: ") + strerror(errno));
        if (gFd >= 0)
            close(gFd);
        gFd = -1;
        freeaddrinfo(res);
        return false;
    }
    freeaddrinfo(res);
    say("{\"event\":\"connected\",\"host\":\"" + jsonEscape(gOpt.host.c_str(), 256) +
        "\",\"port\":" + std::to_string(gOpt.port) + "}");
    return true;
}

// An address too long for the field is cut and still ends in a zero; a port that is not a number
// becomes 0.
void setAddr(SldTpAddr* a, const std::string& ip, const std::string& port) {
    snprintf(a->mIPAddr, sizeof(a->mIPAddr), "%s", ip.c_str());
    a->mPort = (xui16)atoi(port.c_str());
}

// "vc:inst"
SldPrcAddr prcAddr(const std::string& s) {
    SldPrcAddr a{(xui8)gOpt.vc, (xui8)gOpt.inst};
    size_t c = s.find(':');
    if (c != std::string::npos) {
        a.mVC = (xui8)atoi(s.substr(0, c).c_str());
        a.mInst = (xui8)atoi(s.substr(c + 1).c_str());
    }
    return a;
}

// One command; false ends the run.
bool run(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    // Splits at white space, so repeated blanks do not matter and the carriage return of a CRLF
    // line disappears.
    for (std::string t; in >> t;)
        w.push_back(t);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string& c = w[0];
    auto arg = [&](size_t i, const char* def) { return i < w.size() ? w[i] : std::string(def); };
    if (c == "connect") {
        if (w.size() > 1)
            gOpt.host = w[1];
        if (w.size() > 2)
            gOpt.port = atoi(w[2].c_str());
        // A new link replaces the old one; user indices go on rising.
        if (gFd >= 0)
            close(gFd);
        gFd = -1;
        return connectHub();
    }
    if (c == "register") {
        // The braces zero the whole body, here and in the commands below, so fields a command does
        // not set go out as 0.
        SldPrcInfo b{};
        std::string t = arg(1, "app");
        // Any word other than "dozor" and "eh" registers as an application.
        b.mPrcType = t == "dozor" ? sldPrcTypeDOZOR
                     : t == "eh"  ? sldPrcTypeERRHdler
                                  : sldPrcTypeApp;
        b.mIMSEntType = gOpt.ims;
        b.mHostID = (xui8)atoi(arg(2, "1").c_str());
        snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", arg(3, "USER").c_str());
        return sendMsg(zurOraTypePrcInfo, &b, sizeof(b)) && receive(gOpt.waitMs, 1);
    }
    if (c == "watchdog")
        return sendMsg(zurOraTypeWatchdog, nullptr, 0) && receive(gOpt.waitMs, 1);
    if (c == "insert" || c == "search" || c == "delete") {
        SldCtrlTbl t{};
        t.mCtrlType = c == "insert"   ? sldCtrlTypeInsert
                      : c == "delete" ? sldCtrlTypeDelete
                                      : sldCtrlTypeSearch;
        t.mDOZOR = SldPrcAddr{(xui8)gOpt.vc, (xui8)gOpt.inst};
        for (size_t i = 1; i < w.size() && t.mKeyNum < 10; i++) {
            // Tested before the split at "=", which would otherwise take it for a wildcard named
            // "dozor". It sets the owner for the whole message and uses up no key: "insert
            // dozor=2:7 a b=v" sends two keys, the second a wildcard with VDN "v".
            if (w[i].rfind("dozor=", 0) == 0) {
                t.mDOZOR = prcAddr(w[i].substr(6));
                continue;
            }
            SldTblKeyInfo& k = t.mKeyInfo[t.mKeyNum++];
            // "key" or "wildcard=vdn"
            size_t eq = w[i].find('=');
            if (eq != std::string::npos) {
                k.mIsWCard = uTrue;
                snprintf(k.mKey, sizeof(k.mKey), "%s", w[i].substr(0, eq).c_str());
                snprintf(k.mVDN, sizeof(k.mVDN), "%s", w[i].substr(eq + 1).c_str());
            } else {
                snprintf(k.mKey, sizeof(k.mKey), "%s", w[i].c_str());
            }
        }
        return sendMsg(zurOraTypeCtrlTbl, &t, sizeof(t)) && receive(gOpt.waitMs, 1);
    }
    if (c == "allow" || c == "disallow") {
        SldCtrlAllowIP a{};
        a.mIMSEntType = gOpt.ims;
        a.mIsSet = c == "allow" ? uTrue : uFalse;
        // At most 32 addresses are sent; further words are ignored.
        for (size_t i = 1; i < w.size() && a.mNum < 32; i++)
            snprintf(a.mIPAddr[a.mNum++], sizeof(a.mIPAddr[0]), "%s", w[i].c_str());
        return sendMsg(zurOraTypeCtrlAllowIP, &a, sizeof(a)) && receive(gOpt.waitMs, 1);
    }
    if (c == "open-tcp" || c == "close-tcp" || c == "open-udp" || c == "close-udp") {
        SldCtrlLocExtTp r{};
        r.mIsUE = uTrue;
        r.mIsAcceptAll = arg(3, "") == "all" ? uTrue : uFalse;
        r.mIMSEntType = gOpt.ims;
        r.mProt = c.find("tcp") != std::string::npos ? sldTpProtTCP : sldTpProtUDP;
        // A colon in the address marks it as IPv6 and gives 1; anything else gives 2.
        r.mIPver = strchr(arg(1, "").c_str(), ':') != nullptr ? 1 : 2;
        // One command fills one of the two addresses: the open forms set mListen, the close forms
        // mClose, and the other stays zero.
        setAddr(c.rfind("open", 0) == 0 ? &r.mListen : &r.mClose, arg(1, ""), arg(2, "5060"));
        return sendMsg(zurOraTypeCtrlLocExtTp, &r, sizeof(r)) && receive(gOpt.waitMs, 1);
    }
    if (c == "tcp-connect" || c == "tcp-disconnect") {
        SldCtrlExtTCPTp r{};
        r.mIsConnect = c == "tcp-connect" ? uTrue : uFalse;
        r.mIsUE = uTrue;
        r.mIMSEntType = gOpt.ims;
        r.mIPver = 2;
        setAddr(&r.mSrc, arg(1, ""), arg(2, "0"));
        setAddr(&r.mDest, arg(3, ""), arg(4, "5060"));
        return sendMsg(zurOraTypeCtrlExtTCPTp, &r, sizeof(r)) && receive(gOpt.waitMs, 1);
    }
    if (c == "threshold") {
        SldCtrlThreshold t{};
        t.mREGLimit = (xui32)strtoul(arg(1, "0").c_str(), nullptr, 10);
        t.mInitREQLimit = (xui32)strtoul(arg(2, "0").c_str(), nullptr, 10);
        t.mDuration = (xui32)strtoul(arg(3, "0").c_str(), nullptr, 10);
        t.mCongOnset = (xui32)strtoul(arg(4, "0").c_str(), nullptr, 10);
        t.mCongAbatement = (xui32)strtoul(arg(5, "0").c_str(), nullptr, 10);
        return sendMsg(zurOraTypeCtrlThreshold, &t, sizeof(t)) && receive(gOpt.waitMs, 1);
    }
    if (c == "domain") {
        SldSetDomain d{};
        d.mIMSEntType = gOpt.ims;
        std::string name = arg(1, "");
        // Copied by length into a zeroed field: a shorter name is followed by zeros, while one
        // that fills the field has no closing zero.
        memcpy(d.mDomain, name.data(), std::min(name.size(), sizeof(d.mDomain)));
        // A refused domain has no answer: wait the full time only once.
        return sendMsg(zurOraTypeSetDomain, &d, sizeof(d)) && receive(gOpt.waitMs, 1);
    }
    if (c == "ldparams") {
        SldSetLdParams p{(xui32)strtoul(arg(1, "0").c_str(), nullptr, 10)};
        return sendMsg(zurOraTypeSetLdParams, &p, sizeof(p)) && receive(gOpt.waitMs, 1);
    }
    if (c == "stats")
        return sendMsg(zurOraTypeGetExtTpStats, nullptr, 0) && receive(gOpt.waitMs, 1);
    if (c == "wait")
        return receive(atoi(arg(1, "1000").c_str()), 0);
    if (c == "hold") {
        // The link kept, as a DOZOR keeps it, until the hub ends it: a user
        // that leaves while the hub runs is a peer going, which the hub
        // logs. A watchdog every second (or -W ms) keeps it.
        const int every = gOpt.keepMs > 0 ? gOpt.keepMs : 1000;
        gQuietEchoes = true;
        // Each round sends a watchdog and then prints until the link has been silent for `every`
        // ms. The loop ends when the send fails or the hub closes.
        while (gFd >= 0 && sendMsg(zurOraTypeWatchdog, nullptr, 0) && receive(every, 0)) {
        }
        gQuietEchoes = false;
        // True even though the link is gone, so a lost hub is the normal end of `hold` and later
        // commands still run.
        return true;
    }
    if (c == "close") {
        if (gFd >= 0)
            close(gFd);
        gFd = -1;
        return true;
    }
    sayError("unknown command " + c);
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: vorm-user [-a host] [-p port] [-c vc] [-i inst] [-t ims type] [-w wait ms]\n"
            "                 [-W keep-alive ms] [-e command]...   (no -e: commands from "
            "standard input)\n"
            "commands: register dozor|app|eh [host [block]] | watchdog |\n"
            "  insert|search|delete [dozor=vc:inst] key|wildcard=vdn ... |\n"
            "  allow|disallow ip ... | open-tcp|close-tcp|open-udp|close-udp ip port [all] |\n"
            "  tcp-connect|tcp-disconnect srcip srcport destip destport |\n"
            "  threshold reg init duration onset abatement | domain name | ldparams secs |\n"
            "  stats | wait ms | hold | connect [host [port]] | close\n");
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> cmds;
    int ch;
    while ((ch = getopt(argc, argv, "a:p:c:i:t:w:W:e:h")) != -1) {
        switch (ch) {
        case 'a':
            gOpt.host = optarg;
            break;
        case 'p':
            gOpt.port = atoi(optarg);
            break;
        case 'c':
            gOpt.vc = atoi(optarg);
            break;
        case 'i':
            gOpt.inst = atoi(optarg);
            break;
        case 't':
            gOpt.ims = (xui32)atoi(optarg);
            break;
        case 'w':
            gOpt.waitMs = atoi(optarg);
            break;
        case 'W':
            gOpt.keepMs = atoi(optarg);
            break;
        case 'e':
            cmds.push_back(optarg);
            break;
        default:
            usage();
            return 2;
        }
    }
    // Comes before any command in both modes: if the first connection fails, the program ends with
    // 1 even when a later `connect` could have worked.
    if (!connectHub())
        return 1;
    if (!cmds.empty()) {
        // Stops at the first command that returns false, unlike the standard input mode below,
        // which carries on.
        for (const std::string& c : cmds)
            if (!run(c))
                return 1;
        return 0;
    }
    // Commands from standard input; meanwhile whatever the hub sends is
    // printed, and with -W a quiet link is kept up with watchdogs (the hub
    // drops a user that stays silent). A console outlives its link: after a
    // lost hub or a refused `connect` the next commands say "not connected"
    // until a `connect` succeeds; the status is that of the last command.
    std::string pending;
    int status = 0;
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {gFd, POLLIN, 0}};
        // Without a link only standard input is polled.
        const int n = gFd >= 0 ? 2 : 1;
        int wait = -1;
        if (gOpt.keepMs > 0 && gFd >= 0) {
            const long long quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - gLastSend)
                                        .count();
            if (quiet >= gOpt.keepMs) {
                // A failed send closes the link: no more watchdogs until a connect.
                sendMsg(zurOraTypeWatchdog, nullptr, 0);
                continue;
            }
            // Sleeps just until the watchdog is due: with -W 5000 and the last send 3200 ms ago,
            // for 1800 ms. Without -W or without a link, wait stays -1 and poll sleeps until input
            // comes.
            wait = (int)(gOpt.keepMs - quiet);
        }
        int r = poll(p, (nfds_t)n, wait);
        if (r < 0 && errno == EINTR)
            continue;
        // The watchdog is now due; the next round finds the quiet time used up and sends it.
        if (r == 0)
            continue;
        // Takes one message a round, so a busy hub cannot keep typed commands waiting. The result
        // is not needed: a lost link shows as gFd -1 in the next round.
        if (n == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            receive(0, 1);
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buf[4096];
        // Read straight from the descriptor, because lines held in a stream's buffer would be
        // invisible to poll.
        ssize_t k = read(0, buf, sizeof buf);
        if (k <= 0) {
            // A last line without a newline still counts as a command at end of input.
            if (!pending.empty())
                status = run(pending) ? 0 : 1;
            return status;
        }
        pending.append(buf, (size_t)k);
        size_t nl;
        // One read may bring several lines or part of one: "stats\nwa" runs `stats` and keeps "wa"
        // until the rest arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            status = run(line) ? 0 : 1;
        }
    }
}
