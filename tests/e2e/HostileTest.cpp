// Hostile peers against the whole local platform: random bytes and truncated
// messages on the hub's user port, its spoke port, its IPC port and its HA
// link (on fresh connections and on registered or established ones), a
// flood of external connections past the hub's descriptor limit, and more
// idle connections than the hub's event loop can watch. After every batch
// each process is still running, a well-behaved user still registers,
// inserts and searches, the spoke still gets hand-offs, and every location
// stored before the batch is still in the segment and in the database.
#include "DbFile.h"
#include "E2e.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vormlocal::Platform;
using vormlocal::User;
using Clock = std::chrono::steady_clock;
using e2e::connectTo;
using e2e::sendAll;

const int kExtPort = 5070;      // the external TCP transport opened on the VIP
const int kBatches = 4;         // per port, each followed by the full check
const int kInputsPerBatch = 80; // hostile inputs per batch
const int kRegisteredEvery = 5; // every fifth input goes to a registered connection
const int kKeysPerCheck = 4;    // fresh locations the well-behaved user adds per check

// ---- Raw TCP ---------------------------------------------------------------

// Reads whatever comes for up to ms; true once the peer closed (or reset).
bool drain(int fd, int ms, std::string* got = nullptr) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1)
            return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (n > 0 && got != nullptr)
            got->append(buf, (size_t)n);
    }
}

// Whether the peer closed (or reset) the connection, without waiting.
bool peerClosed(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The first address of `ips` that accepts on the port, "" when none does.
std::string acceptingAddress(const std::vector<std::string>& ips, int port) {
    for (const std::string& ip : ips) {
        int fd = connectTo(ip, port, 300);
        if (fd >= 0) {
            close(fd);
            return ip;
        }
    }
    return "";
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        std::string l = buf;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        out.push_back(l);
    }
    fclose(f);
    return out;
}

// How many of `keys` are identities of the location table in a database
// file (read only), -1 when it cannot be read.
long keysInDatabase(const std::string& path, const std::vector<std::string>& keys) {
    return dbfile::Reader(path).present("SLD_SIPMSG_LDINFO_TBL", "mIdentity", keys);
}

std::string hex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

void put32le(std::string* b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b->push_back((char)((v >> (8 * i)) & 0xff));
}
void put32be(std::string* b, uint32_t v) {
    for (int i = 3; i >= 0; i--)
        b->push_back((char)((v >> (8 * i)) & 0xff));
}

std::string randomBytes(std::mt19937& r, size_t n) {
    std::string b(n, '\0');
    for (char& c : b)
        c = (char)(r() & 0xff);
    return b;
}

// ---- Wire images of the three protocols -------------------------------------

// ZurOra: the 8-byte version mark, then type, body length and user index in
// host order (x86-64), then source and destination (cluster, instance).
const uint32_t kZurPrcInfo = 1, kZurPrcInfoRes = 2, kZurCtrlThreshold = 13, kZurSetLdParams = 24;
const size_t kZurHead = 24, kPrcInfoLen = 76;
const uint32_t kZurMaxBody = 131328;

std::string zurHead(uint32_t type, uint32_t len, uint32_t userIdx = 0, uint8_t vc = 1,
                    uint8_t inst = 1) {
    std::string b("SldC2\0\x01\x02", 8);
    put32le(&b, type);
    put32le(&b, len);
    put32le(&b, userIdx);
    b.push_back((char)vc);
    b.push_back((char)inst);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// PrcInfo: process type, IMS entity type, host id, block name[64], pad[3].
// The hub takes peers of its own entity type only (Platform::imsType).
uint32_t g_ims = 3;

std::string prcInfo(uint32_t prcType, uint8_t vc, uint8_t inst, const char* blk) {
    std::string b = zurHead(kZurPrcInfo, (uint32_t)kPrcInfoLen, 7, vc, inst);
    put32le(&b, prcType);
    put32le(&b, g_ims);
    b.push_back(1);
    std::string name(64, '\0');
    memcpy(&name[0], blk, strnlen(blk, 63));
    b += name;
    b.append(3, '\0');
    return b;
}

// IPC: six big-endian words (id, source, destination, sequence, user
// parameter, body length); the handshake request is id -2.
const uint32_t kIpcReqAuth = 0xfffffffeu;

std::string ipcHead(uint32_t id, uint32_t bodyLen, std::mt19937& r) {
    std::string b;
    put32be(&b, id);
    put32be(&b, r());
    put32be(&b, r());
    put32be(&b, r());
    put32be(&b, r());
    put32be(&b, bodyLen);
    return b;
}

// The handshake of an application entity of this host (block 20, its own
// instance) to the hub: -2 with the access value, HMAC-SHA-256 under the
// platform's access key over source, destination and port, big-endian.
const uint32_t kIpcHub = 0x0f010700u; // host 1, block 7 (SLD), instance 0

std::string ipcAuthRequest(const std::string& key, uint8_t inst, uint16_t port) {
    const uint32_t src = 0x0f011400u | inst;
    std::string in;
    put32be(&in, src);
    put32be(&in, kIpcHub);
    in.push_back((char)(port >> 8));
    in.push_back((char)(port & 0xff));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char*)in.data(), in.size(), md,
         &mdLen);
    std::string b;
    put32be(&b, kIpcReqAuth);
    put32be(&b, src);
    put32be(&b, kIpcHub);
    put32be(&b, 0);
    put32be(&b, 0);
    put32be(&b, 16);
    put32be(&b, ((uint32_t)md[0] << 24) | ((uint32_t)md[1] << 16) | ((uint32_t)md[2] << 8) | md[3]);
    put32be(&b, 0);
    b.push_back((char)(port >> 8));
    b.push_back((char)(port & 0xff));
    b.append(2, '\0');
    put32be(&b, 0x000a0000u);
    return b;
}

// HA link: a TPKT head (3, 0, total length big-endian), then the message:
// id, reserved, and for NOTIFY the event (type first).
const size_t kHaFrame = 724;
const uint32_t kHaNotify = 2;

std::string tpkt(size_t total) {
    std::string b;
    b.push_back(3);
    b.push_back(0);
    b.push_back((char)((total >> 8) & 0xff));
    b.push_back((char)(total & 0xff));
    return b;
}

// One hostile input: its bytes, a name for the figure, and whether it is a
// complete message (the connection may go on after it).
struct Hostile {
    std::string bytes;
    std::string kind;
    bool complete = false;
};

uint32_t pick(std::mt19937& r, std::initializer_list<uint32_t> v) {
    return *(v.begin() + r() % v.size());
}

// A hostile input on a ZurOra port. `registered`: for a connection that has
// registered; its complete messages avoid the two requests that only change
// limits a registered user may legitimately set (thresholds, parameters).
Hostile zurHostile(std::mt19937& r, bool registered) {
    Hostile h;
    uint32_t type = r() % 30;
    if (registered && (type == kZurCtrlThreshold || type == kZurSetLdParams))
        type = 0;
    switch (r() % 10) {
    case 0:
        h.kind = "random bytes";
        h.bytes = randomBytes(r, 1 + r() % 400);
        break;
    case 8:
    case 9: { // a whole message of its type's record size (or a little off), garbage inside
        h.kind = "record-sized garbage";
        static const uint32_t kSize[26] = {0,    76,     76,     52,  52,  120, 124, 2612, 2692,
                                           1488, 1616,   116,    120, 20,  24,  0,   4288, 124,
                                           24,   131328, 131188, 0,   128, 128, 4,   4};
        uint32_t t = 1 + r() % 25;
        if (registered && (t == kZurCtrlThreshold || t == kZurSetLdParams))
            t = 7;
        const int off[] = {0, 0, 0, -1, 1, -4, 8};
        const long len = std::max(0L, (long)kSize[t] + off[r() % 7]);
        std::string body = randomBytes(r, (size_t)len);
        if (t == 7 && body.size() >= 12) { // table control: a plain type, any key count
            uint32_t ctl = r() % 4, keys = pick(r, {0u, 1u, 5u, 10u, 11u, 0xffffffffu});
            memcpy(&body[0], &ctl, 4);
            memcpy(&body[8], &keys, 4);
        }
        h.bytes = zurHead(t, (uint32_t)len, r()) + body;
        h.complete = true;
        break;
    }
    case 1: { // a valid head announcing more than comes
        h.kind = "head announcing more";
        uint32_t len = 1 + r() % 4096;
        h.bytes = zurHead(type, len) + randomBytes(r, r() % len);
        break;
    }
    case 2:
        h.kind = "length 0";
        h.bytes = zurHead(type, 0);
        h.complete = true;
        break;
    case 3:
        h.kind = "huge length";
        h.bytes = zurHead(type, pick(r, {0xffffffffu, 0x80000000u, 0x7fffffffu, kZurMaxBody + 1,
                                         kZurMaxBody, 0x10000000u})) +
                  randomBytes(r, r() % 64);
        break;
    case 4:
        h.kind = "half a head";
        h.bytes = zurHead(type, (uint32_t)r()).substr(0, 1 + r() % (kZurHead - 1));
        break;
    case 5: { // a whole message of garbage body
        h.kind = "garbage body";
        uint32_t len = r() % 600;
        h.bytes = zurHead(type, len, r(), (uint8_t)r(), (uint8_t)r()) + randomBytes(r, len);
        h.complete = true;
        break;
    }
    case 6: { // a wrong version mark on an otherwise plain message
        h.kind = "wrong mark";
        std::string m = zurHead(type, 8) + randomBytes(r, 8);
        m[r() % 8] ^= (char)(1 + r() % 255);
        h.bytes = m;
        h.complete = true;
        break;
    }
    default: { // a PrcInfo cut short or with a body shorter than its record
        h.kind = "short PrcInfo";
        std::string m = prcInfo(r() % 7, (uint8_t)r(), (uint8_t)r(), "HOSTILE");
        uint32_t len = r() % kPrcInfoLen;
        memcpy(&m[12], &len, 4);
        h.bytes = m.substr(0, kZurHead + len);
        h.complete = true;
        break;
    }
    }
    return h;
}

// On an established link (registered), messages of any id, the database
// blocks' among them, with garbage bodies of any length.
Hostile ipcHostile(std::mt19937& r, bool registered) {
    Hostile h;
    if (registered && r() % 2 == 0) {
        h.kind = "garbage on an established link";
        const uint32_t id =
            pick(r, {0x02000BC6u, 0x01000BC6u, 0x01000BD6u, 0xfffffff3u, 0xfffffff0u, 0xfffffffau,
                     (uint32_t)(0xffffffecu + r() % 19), (uint32_t)r()});
        const uint32_t len = pick(r, {0u, (uint32_t)(r() % 64), (uint32_t)(r() % 2000)});
        h.bytes = ipcHead(id, len, r) + randomBytes(r, len);
        h.complete = true;
        return h;
    }
    const uint32_t id = pick(r, {kIpcReqAuth, 0xfffffffdu, (uint32_t)r(), 0u, 0xffffffecu});
    switch (r() % 7) {
    case 0:
        h.kind = "random bytes";
        h.bytes = randomBytes(r, 1 + r() % 400);
        break;
    case 1: {
        h.kind = "head announcing more";
        uint32_t len = 1 + r() % 4096;
        h.bytes = ipcHead(id, len, r) + randomBytes(r, r() % len);
        break;
    }
    case 2:
        h.kind = "length 0";
        h.bytes = ipcHead(id, 0, r);
        h.complete = true;
        break;
    case 3:
        h.kind = "huge length";
        h.bytes =
            ipcHead(id,
                    pick(r, {0xffffffffu, 0x80000000u, 0x7fffffffu, 65001u, 65536u, 0x01000000u}),
                    r) +
            randomBytes(r, r() % 64);
        break;
    case 4:
        h.kind = "half a head";
        h.bytes = ipcHead(id, (uint32_t)r(), r).substr(0, 1 + r() % 23);
        break;
    case 5: { // a handshake request of any length with a wrong access value
        h.kind = "bad handshake";
        uint32_t len = r() % 80;
        h.bytes = ipcHead(kIpcReqAuth, len, r) + randomBytes(r, len);
        h.complete = true;
        break;
    }
    default: {
        h.kind = "garbage message";
        uint32_t len = r() % 600;
        h.bytes = ipcHead((uint32_t)r(), len, r) + randomBytes(r, len);
        h.complete = true;
        break;
    }
    }
    return h;
}

// A hostile frame from the HA daemon. Status-change events (type 1) are left
// out: the daemon is entitled to switch the hub.
Hostile haHostile(std::mt19937& r) {
    Hostile h;
    switch (r() % 7) {
    case 0: {
        h.kind = "random bytes";
        std::string b = randomBytes(r, 1 + r() % 300);
        if (b.size() >= 12 && b[0] == 3 && b[4] == 2 && b[5] == 0 && b[6] == 0 && b[7] == 0)
            b[0] = 4; // never a NOTIFY by chance
        h.bytes = b;
        break;
    }
    case 1: {
        h.kind = "head announcing more";
        size_t total = 8 + r() % 4000;
        h.bytes = tpkt(total) + randomBytes(r, r() % (total - 4));
        h.bytes[4] = 9; // an id no one has
        break;
    }
    case 2:
        h.kind = "length 0..4";
        h.bytes = tpkt(r() % 5) + randomBytes(r, r() % 16);
        break;
    case 3:
        h.kind = "huge length";
        h.bytes = tpkt(0xffff) + randomBytes(r, r() % 64);
        if (h.bytes.size() > 4)
            h.bytes[4] = 9;
        break;
    case 4:
        h.kind = "half a head";
        h.bytes = tpkt(kHaFrame).substr(0, 1 + r() % 3);
        break;
    case 5: { // a whole frame of any length with an id other than NOTIFY
        h.kind = "other message";
        size_t body = r() % 720;
        std::string m;
        put32le(&m, pick(r, {0u, 1u, 3u, 4u, 5u, 6u, 7u, (uint32_t)r() | 0x100u}));
        m += randomBytes(r, body);
        h.bytes = tpkt(4 + m.size()) + m;
        h.complete = true;
        break;
    }
    default: { // NOTIFY of an event type the hub does not act on, any length
        h.kind = "foreign NOTIFY";
        std::string m;
        put32le(&m, kHaNotify);
        put32le(&m, 0);
        put32le(&m, pick(r, {0u, 2u, 3u, 4u, 5u, 6u, 7u, 0xffffffffu}));
        m += randomBytes(r, r() % 712);
        h.bytes = tpkt(4 + m.size()) + m;
        h.complete = true;
        break;
    }
    }
    return h;
}

// ---- The fixture ------------------------------------------------------------

std::string field(const std::string& json, const std::string& name) {
    std::string k = "\"" + name + "\":";
    size_t p = json.find(k);
    if (p == std::string::npos)
        return "";
    p += k.size();
    size_t e = p;
    if (json[p] == '"') {
        e = json.find('"', p + 1);
        return e == std::string::npos ? "" : json.substr(p + 1, e - p - 1);
    }
    while (e < json.size() && json[e] != ',' && json[e] != '}')
        e++;
    return json.substr(p, e - p);
}

size_t countIn(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size()))
        n++;
    return n;
}

class HostilePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        mP.reset(new Platform(e2e::options()));
        std::string why;
        ASSERT_TRUE(mP->start(&why)) << why << "\n" << mP->statusTable();
        for (const vormlocal::ProcInfo& pi : mP->processes())
            mPieces.push_back(pi.name);
        g_ims = (uint32_t)mP->imsType();

        // The external transport outlives the user that opened it.
        {
            User opener(*mP, "opener");
            ASSERT_NE(opener.request("register app", "PrcInfoRes\""), "")
                << "a user did not register; see " << mP->logPath("hub");
            std::string r =
                opener.request("open-tcp " + mP->vip() + " " + std::to_string(kExtPort) + " all",
                               "CtrlLocExtTpRes\"");
            ASSERT_EQ(field(r, "result"), "1") << r;
        }
        ASSERT_NO_FATAL_FAILURE(checkUser(3));
        ASSERT_NO_FATAL_FAILURE(expectHandoff());
    }
    void TearDown() override {
        if (HasFailure() && mP)
            printf("%s\n", mP->statusTable().c_str());
        mP.reset();
    }

    // A well-behaved DOZOR (a fresh one each time: the hub drops a user that
    // stays silent for a few seconds) registers, adds `rounds` times
    // kKeysPerCheck fresh locations, each answered with success, and finds
    // every location inserted so far; the segment and the database hold
    // them all.
    void checkUser(int rounds = 1) {
        User u(*mP, "dozor" + std::to_string(mChecks++));
        ASSERT_NE(u.request("register dozor", "PrcInfoRes\""), "")
            << "the well-behaved user did not register; see " << mP->logPath("hub");
        for (int i = 0; i < rounds; i++)
            ASSERT_NO_FATAL_FAILURE(insertFresh(u));
        ASSERT_NO_FATAL_FAILURE(expectStored(u));
    }

    void insertFresh(User& u) {
        std::string cmd = "insert";
        std::vector<std::string> keys;
        for (int i = 0; i < kKeysPerCheck; i++) {
            keys.push_back("sip:kept" + std::to_string(mKeys.size() + keys.size()) +
                           "@hostile.example");
            cmd += " " + keys.back();
        }
        std::string r = u.request(cmd, "CtrlTblRes\"");
        ASSERT_NE(r, "") << "no answer to an insert; see " << mP->logPath("hub") << " and "
                         << mP->logPath("worker");
        ASSERT_EQ(countIn(r, "\"result\":1"), (size_t)kKeysPerCheck) << r;
        mKeys.insert(mKeys.end(), keys.begin(), keys.end());
    }

    // Every location inserted so far is found by a search, is in the segment
    // and in the database (the segment and the database may hold more: a
    // registered hostile peer may insert keys of its own).
    void expectStored(User& u) {
        for (size_t i = 0; i < mKeys.size(); i += 10) {
            std::string cmd = "search";
            size_t n = 0;
            for (size_t k = i; k < mKeys.size() && k < i + 10; k++, n++)
                cmd += " " + mKeys[k];
            std::string r = u.request(cmd, "CtrlTblRes\"");
            ASSERT_EQ(countIn(r, "\"result\":1"), n) << "stored locations missing: " << r;
        }
        // The segment holds at least these; both database hosts hold each
        // of them (the mirror and its replication).
        const long want = (long)mKeys.size();
        long seg = -1, db = -1, db2 = -1;
        const auto end = Clock::now() + std::chrono::seconds(5);
        do {
            seg = mP->segmentCount("uid");
            db = keysInDatabase(mP->dbPath(1), mKeys);
            db2 = keysInDatabase(mP->dbPath(2), mKeys);
            if (seg >= want && db == want && db2 == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < end);
        EXPECT_GE(seg, want) << "locations in the segment (vorm-dh)";
        EXPECT_EQ(db, want) << "stored locations in " << mP->dbPath(1);
        EXPECT_EQ(db2, want) << "stored locations replicated to " << mP->dbPath(2);
    }

    // A SIP request on the external transport is handed to the spoke and
    // answered.
    void expectHandoff(int ms = 5000) {
        const size_t before = countIn(joined("spoke0"), "\"event\":\"handoff\"");
        std::string first;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            first = vormlocal::sipRequest(mP->vip(), kExtPort, 2000);
            if (first.find("200") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < end);
        ASSERT_NE(first.find("SIP/2.0 200"), std::string::npos)
            << "no SIP answer through the hub; see " << mP->logPath("hub") << " and "
            << mP->logPath("spoke0");
        EXPECT_GT(countIn(joined("spoke0"), "\"event\":\"handoff\""), before)
            << mP->logPath("spoke0");
    }

    // Every piece of the platform still runs; each one down is a failure.
    bool expectAllRunning() {
        bool all = true;
        for (const std::string& n : mPieces)
            if (!mP->running(n)) {
                ADD_FAILURE() << n << " is down; its log: " << mP->logPath(n);
                all = false;
            }
        return all;
    }

    // The whole check after a batch.
    void expectServing() {
        ASSERT_TRUE(expectAllRunning());
        ASSERT_NO_FATAL_FAILURE(checkUser());
        ASSERT_NO_FATAL_FAILURE(expectHandoff());
    }

    std::string joined(const std::string& name) const {
        std::string s;
        for (const std::string& l : mP->lines(name))
            s += l + "\n";
        return s;
    }

    // A raw connection that registered as an application user (cluster 1,
    // its own instance), its PrcInfoRes read; -1 when that failed.
    int registeredUser(uint8_t inst) {
        int fd = connectTo(mP->vip(), mP->userPort());
        if (fd < 0)
            return -1;
        std::string got;
        if (!sendAll(fd, prcInfo(2, 1, inst, "HOSTILE"))) {
            close(fd);
            return -1;
        }
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (got.size() < kZurHead && Clock::now() < end)
            if (drain(fd, 20, &got))
                break;
        uint32_t type = 0;
        if (got.size() >= kZurHead)
            memcpy(&type, &got[8], 4);
        if (type != kZurPrcInfoRes) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // A spoke-port connection registered as a spoke of a free slot.
    int registeredSpoke(const std::string& ip, uint8_t slot) {
        int fd = connectTo(ip, mP->spokePort());
        if (fd < 0)
            return -1;
        if (!sendAll(fd, prcInfo(3, 1, slot, "HOSTILE"))) {
            close(fd);
            return -1;
        }
        std::string got;
        drain(fd, 50, &got);
        return fd;
    }

    // Sends batches of hostile inputs, each on its own connection, or, every
    // kRegisteredEvery-th, on a registered connection (several inputs in a
    // row while the peer keeps it). Returns the inputs taken.
    long hammer(const std::string& port, const std::function<int()>& plain,
                const std::function<int()>& registered,
                const std::function<Hostile(std::mt19937&, bool)>& make, uint32_t seed) {
        std::mt19937 r(seed);
        long taken = 0;
        std::map<std::string, int> kinds;
        for (int b = 0; b < kBatches; b++) {
            for (int i = 0; i < kInputsPerBatch;) {
                const bool reg = registered && i % kRegisteredEvery == kRegisteredEvery - 1;
                int fd = reg ? registered() : plain();
                if (fd < 0) {
                    ADD_FAILURE() << port << ": no connection for input " << taken << "; see "
                                  << mP->logPath("hub");
                    return taken;
                }
                // On a registered connection, inputs follow each other until
                // one is not a complete message or the hub closes.
                for (;;) {
                    Hostile h = make(r, reg);
                    if (!sendAll(fd, h.bytes, 300))
                        break; // the hub closed it first: not counted
                    taken++;
                    kinds[h.kind]++;
                    i++;
                    const bool closed = drain(fd, h.complete ? 5 : 2);
                    if (!reg || !h.complete || closed || i >= kInputsPerBatch)
                        break;
                }
                close(fd);
            }
            SCOPED_TRACE(port + " after batch " + std::to_string(b + 1));
            expectServing();
            if (HasFailure())
                return taken;
        }
        std::string k;
        for (const auto& e : kinds)
            k += " " + e.first + "=" + std::to_string(e.second);
        printf("%s: hostile inputs by kind:%s\n", port.c_str(), k.c_str());
        return taken;
    }

    void figure(const std::string& port, long taken) {
        e2e::figure(port + "_hostile_inputs", (double)taken,
                    "inputs taken on the " +
                        (port == "ha" ? std::string("HA link") : port + " port") +
                        ", nothing lost, every process up");
    }

    std::unique_ptr<Platform> mP;
    std::vector<std::string> mPieces;
    std::vector<std::string> mKeys;
    int mChecks = 0;
};

TEST_F(HostilePeers, UserPortTakesGarbageAndTruncatedMessages) {
    const std::string vip = mP->vip();
    const int port = mP->userPort();
    uint8_t inst = 100;
    long n = hammer(
        "user", [&] { return connectTo(vip, port); },
        [&] { return registeredUser(inst = (uint8_t)(inst == 200 ? 100 : inst + 1)); },
        [](std::mt19937& r, bool reg) { return zurHostile(r, reg); }, 0x5eed0001u);
    figure("user", n);
}

TEST_F(HostilePeers, SpokePortTakesGarbageAndTruncatedMessages) {
    const int port = mP->spokePort();
    const std::string ip = mP->hostIp();
    ASSERT_NE(ip, "") << "no address accepts on the spoke port " << port;
    uint8_t slot = 8;
    long n = hammer(
        "spoke", [&] { return connectTo(ip, port); },
        [&] { return registeredSpoke(ip, slot = (uint8_t)(slot == 15 ? 8 : slot + 1)); },
        [](std::mt19937& r, bool reg) { return zurHostile(r, reg); }, 0x5eed0002u);
    figure("spoke", n);
}

TEST_F(HostilePeers, IpcPortTakesGarbageInsteadOfTheHandshake) {
    const int port = mP->ipcPort();
    const std::string ip = acceptingAddress({"127.0.0.1", "127.0.0.2"}, port);
    ASSERT_NE(ip, "") << "no address accepts on the IPC port " << port;
    // The access key: the platform's parameter, else the public default.
    std::string key = "vorm-ipc-default-access-key";
    for (const std::string& l : readLines(mP->topologyPath()))
        if (l.rfind("param IPC_ACCESS_KEY ", 0) == 0)
            key = l.substr(21);
    uint8_t inst = 0;
    long established = 0;
    auto handshake = [&]() {
        int fd = connectTo(ip, port);
        if (fd < 0)
            return -1;
        inst = (uint8_t)(inst + 1);
        std::string got;
        sendAll(fd, ipcAuthRequest(key, inst, (uint16_t)(40000 + inst)));
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (got.size() < 28 && Clock::now() < end)
            if (drain(fd, 20, &got))
                break;
        // -3, and the answer's first word: accepted.
        if (got.size() < 28 || got.compare(0, 4, "\xff\xff\xff\xfd", 4) != 0 ||
            got.compare(24, 4, std::string("\0\0\0\x01", 4)) != 0) {
            close(fd);
            ADD_FAILURE() << "the hub refused a proper handshake: " << hex(got);
            return -1;
        }
        established++;
        return fd;
    };
    long n = hammer(
        "ipc", [&] { return connectTo(ip, port); }, handshake,
        [](std::mt19937& r, bool reg) { return ipcHostile(r, reg); }, 0x5eed0003u);
    printf("ipc: %ld links established before their garbage\n", established);
    figure("ipc", n);
}

// The hub is the HA daemon's client: the stand-in sends the hostile bytes
// (raw) on the hub's link, and closes the link after every input that is not
// a whole frame; the hub connects and registers again each time.
TEST_F(HostilePeers, HaLinkTakesGarbageFromTheDaemon) {
    std::mt19937 r(0x5eed0004u);
    long taken = 0;
    std::map<std::string, int> kinds;
    // The hub's link, by the stand-in's connection number: the last one whose
    // REGISTER names instance 0 of block 7 (the worker's names instance 1)
    // and that the stand-in has not closed since. The hub connects again by
    // itself after ending a link it cannot read.
    auto hubConn = [&](int ms) -> std::string {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        do {
            std::vector<std::string> l = mP->lines("had");
            for (size_t i = l.size(); i-- > 0;) {
                if (l[i].find("\"block\":7,\"inst\":0,") == std::string::npos)
                    continue;
                const std::string c = field(l[i], "conn");
                bool closed = false;
                for (size_t k = i + 1; k < l.size() && !closed; k++)
                    closed = l[k].find("\"ev\":\"close\",\"conn\":" + c + ",") != std::string::npos;
                if (!closed)
                    return c;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < end);
        return "";
    };
    for (int b = 0; b < kBatches; b++) {
        for (int i = 0; i < kInputsPerBatch; i++) {
            Hostile h = haHostile(r);
            bool sent = false;
            std::string conn;
            // A link the hub ended by itself just before the input is not a
            // failure: the input goes again on its next link.
            for (int attempt = 0; attempt < 3 && !sent; attempt++) {
                conn = hubConn(5000);
                ASSERT_NE(conn, "")
                    << "the hub is not on the HA link before input " << taken << "; see "
                    << mP->logPath("had") << " and " << mP->logPath("hub");
                const size_t mark = mP->lines("had").size();
                mP->haCommand("raw " + hex(h.bytes));
                sent =
                    mP->waitLine("had",
                                 "\"conn\":" + conn + ",\"len\":" + std::to_string(h.bytes.size()) +
                                     ",\"what\":\"raw\"",
                                 2000, mark) >= 0;
            }
            ASSERT_TRUE(sent) << "vorm-had did not send input " << taken << " (" << h.kind << ", "
                              << h.bytes.size() << " bytes) to the hub; see " << mP->logPath("had");
            taken++;
            kinds[h.kind]++;
            // Whole frames the client takes (a frame longer than the longest
            // message ends the link) go on on the same link, three at most.
            if (h.complete && h.bytes.size() <= kHaFrame && i % 4 != 3)
                continue;
            // Closed by the hub itself already (it ends a link it cannot
            // read and links up again), or else by the stand-in now; never
            // the hub's next link, which would only slow its return.
            const std::string closed = "\"ev\":\"close\",\"conn\":" + conn + ",";
            if (mP->waitLine("had", closed, 20, 0) < 0)
                mP->haCommand("close");
            ASSERT_GE(mP->waitLine("had", closed, 2000, 0), 0)
                << "the hub's link " << conn << " was not closed; see " << mP->logPath("had");
        }
        SCOPED_TRACE("HA link after batch " + std::to_string(b + 1));
        ASSERT_NE(hubConn(5000), "") << "the hub did not register again on the HA link; see "
                                     << mP->logPath("had") << " and " << mP->logPath("hub");
        ASSERT_NO_FATAL_FAILURE(expectServing());
    }
    // Still the daemon's client: a status change reaches it.
    const size_t before = mP->lines("hub").size();
    mP->haCommand("status 1 active");
    EXPECT_GE(mP->waitLine("hub", "HA STATUS CHANGED", 3000, before), 0) << mP->logPath("hub");
    std::string k;
    for (const auto& e : kinds)
        k += " " + e.first + "=" + std::to_string(e.second);
    printf("ha: hostile inputs by kind:%s\n", k.c_str());
    figure("ha", taken);
}

// ---- Descriptor flood ----------------------------------------------------------

class HostileFlood : public HostilePeers {
  protected:
    // Opens up to n connections to the external transport and keeps them;
    // returns how many the kernel completed. Stops early once the listener's
    // backlog is full (three connections in a row time out).
    size_t flood(std::vector<int>* fds, size_t n) {
        size_t ok = 0;
        int failed = 0;
        for (size_t i = 0; i < n && failed < 3; i++) {
            int fd = connectTo(mP->vip(), kExtPort, 300);
            if (fd < 0) {
                failed++;
                continue;
            }
            failed = 0;
            fds->push_back(fd);
            ok++;
        }
        return ok;
    }
    static void closeAll(std::vector<int>* fds) {
        for (int fd : *fds)
            close(fd);
        fds->clear();
    }
    size_t handoffs() const { return countIn(joined("spoke0"), "\"event\":\"handoff\""); }
};

// Connections that are never closed, many times the hub's descriptor limit
// (lowered to a few above what the hub holds): first while the spoke takes
// them, then while the spoke is stopped, so that the hub has to keep what it
// cannot pass on and runs into its limit. It refuses with a clear log line,
// stays up, and once the flood is gone hands off and answers again.
TEST_F(HostileFlood, ConnectionsPastTheDescriptorLimit) {
    const long base = mP->openFds("hub");
    ASSERT_GT(base, 0) << "the hub's descriptors are not readable";
    const rlim_t limit = (rlim_t)base + 4;
    ASSERT_TRUE(mP->limitNoFile("hub", limit));
    const size_t want = 8 * (size_t)limit;

    // A spoke that keeps up: the flood goes in steps of a few connections,
    // each step handed off before the next (the hub's queue for a busy
    // spoke needs descriptors, and the limit leaves it almost none).
    std::vector<int> fds;
    const size_t before = handoffs();
    size_t n1 = 0;
    while (n1 < want) {
        const size_t step = flood(&fds, std::min<size_t>(4, want - n1));
        if (step == 0)
            break;
        n1 += step;
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (handoffs() < before + n1 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(n1, want) << "the flood did not get through; see " << mP->logPath("hub");
    EXPECT_EQ(handoffs() - before, n1)
        << "connections not handed to the spoke; see " << mP->logPath("spoke0");
    expectAllRunning();
    closeAll(&fds);
    ASSERT_NO_FATAL_FAILURE(expectServing());

    const pid_t spoke = e2e::pidOf(*mP, "spoke0");
    ASSERT_GT(spoke, 0);
    const size_t hubMark = mP->lines("hub").size();
    ASSERT_EQ(kill(spoke, SIGSTOP), 0);
    // More than the descriptor socket's buffer holds, so that transfers wait.
    const size_t n2 = flood(&fds, std::max<size_t>(want, 1000));
    std::string refusalLine;
    const long refusal = mP->waitLine("hub", "Too many open files", 5000, hubMark, &refusalLine);
    EXPECT_TRUE(mP->running("hub")) << mP->logPath("hub");
    closeAll(&fds);
    ASSERT_EQ(kill(spoke, SIGCONT), 0);
    EXPECT_GE(refusal, 0) << "the hub did not log running out of descriptors; see "
                          << mP->logPath("hub");
    if (refusal >= 0)
        printf("the hub's refusal: %s\n", refusalLine.c_str());

    ASSERT_NO_FATAL_FAILURE(expectHandoff(15000));
    ASSERT_NO_FATAL_FAILURE(expectServing());
    e2e::figure("flood_connections_spoke_taking", (double)n1,
                "connections opened and kept open by the client, hub descriptor limit " +
                    std::to_string(limit));
    e2e::figure("flood_connections_spoke_stopped", (double)n2,
                "connections opened and kept open by the client, hub descriptor limit " +
                    std::to_string(limit) + "; hub up and serving after");
}

// Peers that connect and stay silent, more than the hub's event loop can
// watch (its select bound is 1024 descriptors), on the user port and then on
// the spoke port: while they hold on, a well-behaved user still registers,
// inserts and searches, and a new spoke still links up and gets hand-offs.
TEST_F(HostileFlood, IdleConnectionsDoNotLockPeersOut) {
    const size_t want = 1200, atLeast = 1050;
    struct Port {
        std::string name, ip;
        int port;
    } ports[] = {{"user", mP->vip(), mP->userPort()}, {"spoke", mP->hostIp(), mP->spokePort()}};
    int nextSlot = 1;
    for (const Port& port : ports) {
        SCOPED_TRACE(port.name + " port");
        std::vector<int> fds;
        for (int failed = 0; fds.size() < want && failed < 3;) {
            int fd = connectTo(port.ip, port.port, 300);
            if (fd < 0) {
                failed++;
                continue;
            }
            failed = 0;
            // Half a head: the hub waits for the rest.
            sendAll(fd, zurHead(kZurPrcInfo, (uint32_t)kPrcInfoLen).substr(0, 10));
            fds.push_back(fd);
        }
        EXPECT_GE(fds.size(), atLeast) << "idle connections opened";
        // The hub keeps only a bounded number of them.
        size_t open = 0;
        const auto end = Clock::now() + std::chrono::seconds(5);
        // Counted until it no longer changes.
        for (size_t last = SIZE_MAX; Clock::now() < end; last = open) {
            open = 0;
            for (int fd : fds)
                open += peerClosed(fd) ? 0 : 1;
            if (open == last && open <= 100)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_LE(open, 100u) << "idle connections the hub still holds; see " << mP->logPath("hub");

        ASSERT_NO_FATAL_FAILURE(checkUser());
        const int slot = nextSlot++;
        const std::string spoke = "spoke" + std::to_string(slot);
        std::string why;
        ASSERT_TRUE(mP->startSpoke(slot, &why)) << why;
        mPieces.push_back(spoke);
        size_t handed = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (handed == 0 && Clock::now() < until) {
            vormlocal::sipRequest(mP->vip(), kExtPort, 2000);
            handed = countIn(joined(spoke), "\"event\":\"handoff\"");
        }
        EXPECT_GT(handed, 0u) << "the new spoke got no hand-off; see " << mP->logPath(spoke)
                              << " and " << mP->logPath("hub");
        EXPECT_TRUE(expectAllRunning());
        for (int fd : fds)
            close(fd);
        e2e::figure(port.name + "_port_idle_connections", (double)fds.size(),
                    "idle connections held, " + std::to_string(open) +
                        " kept by the hub; users and spokes still served");
    }
    ASSERT_NO_FATAL_FAILURE(expectServing());
}

} // namespace
