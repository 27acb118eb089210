// The IPC peer stand-in (see IpcPeer.h).
#include "IpcPeer.h"
#include "IpcPeerDbrm.h"

#include "BkClock.h"
#include "IpcAccess.h"
#include "IpcMsg.h"
#include "JsonText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Two lower-case digits a byte, high half first, so 0xA5 gives "a5". The casts matter: a plain
// char above 0x7F can be negative, and its shifted value would then index before the start of the
// digit table.
std::string hex(const xc8* p, xui32 n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (xui32 i = 0; i < n; i++) {
        s += d[(unsigned char)p[i] >> 4];
        s += d[(unsigned char)p[i] & 15];
    }
    return s;
}

// Undoes hex() for the bodies typed in commands. It steps over whole pairs only, so a single digit
// left at the end is dropped: "0a1" gives the one byte 0x0a. An empty text gives an empty body.
std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)strtoul(h.substr(i, 2).c_str(), nullptr, 16);
    return s;
}

// Requests applied in one batch at most: a drain after a long lag holds
// the files' write lock in steps of this size.
const size_t kBatchMax = 4096;
// A batch that found the host's write lock held is tried again this often,
// each try waiting this long for the lock: the other links are served
// between the tries, never kept waiting longer than one busy wait.
const int kHeldRetryMs = 50;
const int kHeldWaitMs = 20;
// Bytes read from a link in one round at most.
const size_t kReadMax = 1 << 20;
// The summary line, when the counts changed, at most this often.
const long long kSummaryMs = 1000;

int listenOn(const std::string& host, xui16 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted program bind the same port while connections of its last run still linger
    // in TIME_WAIT; without it bind would fail for that time.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The message must be in host order and hold at least a whole head, because the body length is an
// unsigned subtraction that would wrap on less. readLink and sendMsg both see to that. A body is
// decoded by its message id only when it is long enough for the type; otherwise "body" stays an
// empty object and "hex" still carries the bytes. The text must end with the closing brace, as
// handle() inserts a field just before it.
std::string IpcPeer::toJson(const std::string& role, int link, const char* dir, const xc8* msg,
                            xui32 len) {
    std::ostringstream o;
    IpcMsgHead h;
    // Head and bodies are copied out rather than read through a cast pointer: a message starts
    // wherever the one before it ended in the link's buffer, so its alignment is not given.
    memcpy(&h, msg, sizeof h);
    const xui32 blen = len - IPC_MSG_HEAD_LEN;
    const xc8* b = msg + IPC_MSG_HEAD_LEN;
    o << "{\"role\":\"" << role << "\",\"link\":" << link << ",\"dir\":\"" << dir << "\""
      << ",\"id\":" << (xi32)h.mMsgID << ",\"src\":" << h.mSrcID.value
      << ",\"dst\":" << h.mDestID.value << ",\"seq\":" << h.mSeqNum << ",\"parm\":" << h.mUserParm
      << ",\"len\":" << h.mBodyLen << ",\"body\":{";
    if (h.mMsgID == IPC_MSG_ID_REQ_AUTH && blen >= sizeof(IpcInternalReqAuthType)) {
        IpcInternalReqAuthType r;
        memcpy(&r, b, sizeof r);
        o << "\"access\":" << r.mAccessID << ",\"phid\":" << r.mPhID.value
          << ",\"port\":" << r.mPort << ",\"outBuff\":" << r.mOutBuffSize;
    } else if (h.mMsgID == IPC_MSG_ID_RES_AUTH && blen >= sizeof(IpcInternalResAuthType)) {
        IpcInternalResAuthType r;
        memcpy(&r, b, sizeof r);
        o << "\"ok\":" << (int)r.mIsOK << ",\"proof\":" << r.mDummy
          << ",\"outBuff\":" << r.mOutBuffSize;
    } else if (h.mMsgID == IPC_MSG_ID_REQ_RDM_CHN && blen >= sizeof(IpcInternalReqRdmChnType)) {
        IpcInternalReqRdmChnType r;
        memcpy(&r, b, sizeof r);
        o << "\"app\":" << r.mAppPhID.value << ",\"ch\":" << r.mRdmChID
          << ",\"state\":" << (int)r.mState << ",\"tmr\":" << r.mTmrID;
    } else if (h.mMsgID == IPC_MSG_ID_RES_RDM_CHN && blen >= sizeof(IpcInternalResRdmChnType)) {
        IpcInternalResRdmChnType r;
        memcpy(&r, b, sizeof r);
        o << "\"ok\":" << r.mIsOK << ",\"ch\":" << r.mRdmChID << ",\"tmr\":" << r.mTmrID;
    } else if (h.mMsgID == IPC_MSG_ID_RES_SET_LOG && blen >= 4) {
        IpcInternalResSetLogType r;
        memcpy(&r, b, sizeof r);
        o << "\"result\":" << r.mResult;
    } else if (h.mMsgID == IPC_MSG_ID_REQ_SET_LOG) {
        o << "\"text\":" << jsonQuote(b, blen);
    } else if ((h.mMsgID == IPC_PEER_DB_RS_DBM_OP || h.mMsgID == IPC_PEER_DB_RQ_DBM_OP) &&
               blen >= 28) {
        // The database event travels in the sender's (little-endian) order.
        xui32 type, cur, old;
        // The four reads take bytes 0-3, 16-17, 20-23 and 24-27, which is why the branch asks for
        // at least 28 bytes.
        xui16 idx;
        memcpy(&type, b, 4);
        memcpy(&idx, b + 16, 2);
        memcpy(&cur, b + 20, 4);
        memcpy(&old, b + 24, 4);
        o << "\"type\":" << type << ",\"dbHostIdx\":" << idx << ",\"cur\":" << cur
          << ",\"old\":" << old;
    } else if (h.mMsgID == IPC_MSG_ID_NTF_HOST_STATE_CHANGE &&
               blen >= sizeof(IpcInternalNtfHostStateChangeType)) {
        IpcInternalNtfHostStateChangeType r;
        memcpy(&r, b, sizeof r);
        o << "\"host\":" << (int)r.mHostID << ",\"state\":" << (int)r.mHostState;
    }
    o << "},\"hex\":\"" << hex(b, blen) << "\"}";
    return o.str();
}

IpcPeer::IpcPeer(const IpcPeerOpt& opt)
    : mOpt(opt), mListenFd(-1), mWithhold(false), mAuthMode("ok"), mNextLinkNo(0),
      mLogRequests(opt.logRequests), mLagMs(std::max(0, opt.lagMs)) {
    if (mOpt.role == "dbha") {
        // One target for each entry of mOpt.reach, under the same index. Link::target holds that
        // index too, so the two lists must keep the same size and order.
        mTargets.resize(mOpt.reach.size());
        // Two hosts at most: the events name index 0 or 1.
        if (mOpt.dbHosts.size() > 2)
            mOpt.dbHosts.resize(2);
    }
}

IpcPeer::~IpcPeer() {
    // Counts down from the size to 1 and closes i - 1: closeLink erases the entry, so going from
    // the end leaves the remaining indexes valid, and the unsigned counter never passes below
    // zero.
    for (size_t i = mLinks.size(); i > 0; i--)
        closeLink(i - 1);
    if (mListenFd >= 0)
        close(mListenFd);
}

// A port of 0 turns that part off. A failed listen or a failed first connect fails the start,
// while a DBHA target that cannot be reached does not: poll() goes on trying it. The hosts are
// looked at before the targets are linked, so that mDbha is already set when a target's handshake
// ends.
bool IpcPeer::start() {
    if (mOpt.listenPort != 0) {
        mListenFd = listenOn(mOpt.listenHost, mOpt.listenPort);
        if (mListenFd < 0)
            return false;
    }
    if (mOpt.connectPort != 0 && !link(mOpt.connectHost, mOpt.connectPort, mOpt.connectDest))
        return false;
    if (mOpt.role == "dbha") {
        dbhaWatch();
        reachTargets();
    }
    return true;
}

// Connects, adds the link and sends the access request, without waiting for the answer: that
// arrives through poll() and readLink(), and handle() then marks the link as authenticated. So
// true means connected, not yet accepted by the other end. On success the new link is the last of
// mLinks, which reachTargets relies on; on failure the descriptor is closed and no link number is
// used up.
bool IpcPeer::link(const std::string& host, xui16 port, IpcPhysicalID dest) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd < 0 || connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    mLinks.push_back(newLink(fd, mNextLinkNo++, true));
    IpcMsgHead h;
    memset(static_cast<void*>(&h), 0, sizeof h);
    h.mMsgID = IPC_MSG_ID_REQ_AUTH;
    h.mSrcID.value = mOpt.self.value;
    IpcPhysicalID d = dest;
    d.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    // The destination goes into the head only after its channel part was replaced, and the access
    // value below is computed from the head's two ids and the port as sent. The receiver
    // recomputes it from those same three, so a change to one of them after that line would make
    // the request be refused.
    h.mDestID.value = d.value;
    IpcInternalReqAuthType r;
    memset(static_cast<void*>(&r), 0, sizeof r);
    r.mPort = mOpt.listenPort;
    r.mAccessID = ipcAccessValueOf(h.mSrcID.value, h.mDestID.value, r.mPort);
    sendMsg(mLinks.back(), h, &r, sizeof r);
    return true;
}

int IpcPeer::linkCount() const {
    return (int)mLinks.size();
}

void IpcPeer::emit(const std::string& s) {
    mOut.push_back(s);
}

// One text for both the "status" command and the periodic summary; only the event name differs.
// The counts are running totals, except "waiting", which goes down again as applyDue finishes
// requests.
std::string IpcPeer::dbrmStatus(const char* event) const {
    return "{\"role\":\"" + mOpt.role + "\",\"event\":\"" + event +
           "\",\"received\":" + std::to_string(mCounts.received) +
           ",\"applied\":" + std::to_string(mCounts.applied) +
           ",\"partial\":" + std::to_string(mCounts.partial) +
           ",\"dropped\":" + std::to_string(mCounts.dropped) +
           ",\"waiting\":" + std::to_string(mCounts.waiting) +
           ",\"lag\":" + std::to_string(mLagMs) + ",\"mirror\":\"" + (mMirrorOn ? "on" : "off") +
           "\",\"dropDeletes\":\"" + (mDropDeletes ? "on" : "off") + "\",\"requests\":\"" +
           (mLogRequests ? "on" : "off") + "\"}";
}

// How long poll() may sleep before applyDue has work: -1 when nothing waits, 0 when the head is
// already due. The head alone decides, since requests are applied in order. One that arrived at
// 10000 with a lag of 200 is due at 10200, so at 10150 the answer is 50; a later retry time of a
// held batch takes precedence. The upper bound keeps the result within an int.
int IpcPeer::msToNextDue() const {
    if (mPending.empty())
        return -1;
    const long long due = std::max(mPending.front().at + mLagMs, mHeldRetryAt);
    const long long left = due - bkClockWorldMs();
    return left <= 0 ? 0 : (int)std::min<long long>(left, 1 << 30);
}

// Takes requests whose lag has passed from the head of mPending, in batches of at most kBatchMax,
// hands them to the mirror and counts each outcome. With all set, neither the lag nor the retry
// time of a held batch is waited for. It ends when no request is due, or when a batch is held:
// that batch then returns to the queue and nothing behind it overtakes it.
void IpcPeer::applyDue(bool all) {
    IpcPeerDbrm* mirror = ipcPeerDbrm();
    const long long now = bkClockWorldMs();
    // A batch held by the host's lock goes first, when its try is due; the
    // requests after it wait behind it.
    if (mHeldRetryAt != 0 && now < mHeldRetryAt && !all)
        return;
    while (!mPending.empty()) {
        std::vector<Pending> batch;
        std::vector<std::string> bodies;
        std::vector<int> links;
        while (!mPending.empty() && bodies.size() < kBatchMax &&
               (all || mPending.front().at + mLagMs <= now)) {
            // The body is copied here, not moved, although the entry itself moves into batch
            // below: batch must keep the whole request in case the lock is held and it has to go
            // back to the queue.
            bodies.push_back(mPending.front().body);
            links.push_back(mPending.front().link);
            batch.push_back(std::move(mPending.front()));
            mPending.pop_front();
        }
        if (bodies.empty())
            return;
        std::vector<IpcPeerDbrm::Outcome> outs;
        if (mirror != nullptr && mMirrorOn) {
            // Deletes dropped on request go to no file; the others keep
            // their order in the batch.
            std::vector<std::string> taken;
            std::vector<size_t> at;
            // One outcome for each request, at the request's own index, whether it went to the
            // mirror or not; the counting loop below depends on it.
            outs.resize(bodies.size());
            for (size_t i = 0; i < bodies.size(); ++i) {
                if (mDropDeletes &&
                    IpcPeerDbrm::sIsDelete(bodies[i].data(), (xui32)bodies[i].size())) {
                    outs[i].files.push_back(IpcPeerDbrm::FileOutcome{"", false, "delete dropped"});
                } else {
                    // Remembers which request each entry of taken came from. With three requests
                    // of which the second is a dropped delete, at is {0, 2}, and applied[1]
                    // belongs in outs[2].
                    at.push_back(i);
                    taken.push_back(std::move(bodies[i]));
                }
            }
            if (!taken.empty()) {
                // The short wait is passed only on a retry, which a non-zero mHeldRetryAt tells;
                // the first try of a batch passes -1. The first outcome's held flag speaks for the
                // whole batch.
                std::vector<IpcPeerDbrm::Outcome> applied =
                    mirror->applyBatch(taken, mHeldRetryAt != 0 ? kHeldWaitMs : -1);
                if (!applied.empty() && applied.front().held) {
                    // Nothing done: the batch back at the head, in order,
                    // for the next try.
                    if (mHeldRetryAt == 0 && mLogRequests)
                        emit("{\"role\":\"" + mOpt.role + "\",\"event\":\"held\",\"what\":" +
                             jsonQuote(applied.front().files[0].what.data(),
                                       (xui32)applied.front().files[0].what.size()) +
                             ",\"requests\":" + std::to_string(batch.size()) + "}");
                    // Pushed to the front from the last to the first, so A, B, C stand as A, B, C
                    // again. The entries keep their arrival times, and mCounts.waiting is left
                    // alone because they still wait. Outcomes already noted for dropped deletes
                    // are discarded with outs and worked out afresh on the next try, so no request
                    // is counted twice.
                    for (size_t i = batch.size(); i > 0; --i)
                        mPending.push_front(std::move(batch[i - 1]));
                    mHeldRetryAt = bkClockWorldMs() + kHeldRetryMs;
                    return;
                }
                for (size_t j = 0; j < applied.size(); ++j)
                    outs[at[j]] = std::move(applied[j]);
            }
        } else {
            outs.resize(bodies.size());
            for (IpcPeerDbrm::Outcome& o : outs)
                o.files.push_back(
                    IpcPeerDbrm::FileOutcome{"", false, mirror ? "mirror off" : "no mirror"});
        }
        // The batch is through, so the hold is over. This has to be cleared before the loop goes
        // round: otherwise the next batch would be taken for a retry, with the short wait and
        // without its "held" line.
        mHeldRetryAt = 0;
        mCounts.waiting -= bodies.size();
        for (size_t i = 0; i < outs.size(); ++i) {
            // "applied" only when every file took the request; "partial"
            // names each file that did not, "dropped" when none did.
            const IpcPeerDbrm::Outcome& o = outs[i];
            // The outcome is counted before mLogRequests is asked, so the totals in the status and
            // summary lines hold with request lines turned off as well.
            const char* ev = o.all() ? "applied" : o.taken > 0 ? "partial" : "dropped";
            (o.all() ? mCounts.applied : o.taken > 0 ? mCounts.partial : mCounts.dropped)++;
            if (!mLogRequests)
                continue;
            std::string files, what;
            for (const IpcPeerDbrm::FileOutcome& f : o.files) {
                files += std::string(files.empty() ? "" : ",") +
                         "{\"db\":" + jsonQuote(f.db.data(), (xui32)f.db.size()) +
                         ",\"ok\":" + (f.ok ? "true" : "false") +
                         ",\"what\":" + jsonQuote(f.what.data(), (xui32)f.what.size()) + "}";
                // The line's own "what" is the first text among the files that is not empty; the
                // full list follows in "files".
                if (what.empty())
                    what = f.what;
            }
            emit("{\"role\":\"" + mOpt.role + "\",\"link\":" + std::to_string(links[i]) +
                 ",\"event\":\"" + ev +
                 "\",\"what\":" + jsonQuote(what.data(), (xui32)what.size()) +
                 ",\"taken\":" + std::to_string(o.taken) + ",\"files\":[" + files + "]}");
        }
    }
}

// Hands over the lines gathered since the last call, oldest first, and leaves mOut empty, so each
// line is given out once.
std::vector<std::string> IpcPeer::take() {
    std::vector<std::string> r;
    r.swap(mOut);
    return r;
}

// Needs the real descriptor in fd: a link marked for closing must have its mark undone first, as
// poll() does. Erasing moves the later links down, so callers loop from the end and must not keep
// a Link reference across this call.
void IpcPeer::closeLink(size_t i) {
    const int t = mLinks[i].target;
    if (t >= 0 && (size_t)t < mTargets.size()) {
        // Frees the target for reachTargets, but not before a second has passed, so a process that
        // accepts and drops links is not connected to again in every round.
        mTargets[t].linked = false;
        mTargets[t].nextTry = bkClockWorldMs() + 1000;
    }
    close(mLinks[i].fd);
    emit("{\"role\":\"" + mOpt.role + "\",\"link\":" + std::to_string(mLinks[i].no) +
         ",\"event\":\"closed\"}");
    mLinks.erase(mLinks.begin() + (long)i);
}

// The new link starts unauthenticated and with requested false, which makes handle() expect an
// access request as its first message.
void IpcPeer::accept() {
    int fd = ::accept(mListenFd, nullptr, nullptr);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    mLinks.push_back(newLink(fd, mNextLinkNo++, false));
    emit("{\"role\":\"" + mOpt.role + "\",\"link\":" + std::to_string(mLinks.back().no) +
         ",\"event\":\"accepted\"}");
}

// Expects the head in host order and sets its body length itself, whatever the caller left there.
// The line is made before ipcConnHtoN, because toJson reads host order and the conversion works in
// place. It therefore tells of a message built, not of one delivered.
bool IpcPeer::sendMsg(Link& l, IpcMsgHead head, const void* body, xui32 bodyLen) {
    std::string buf(IPC_MSG_HEAD_LEN + bodyLen, '\0');
    head.mBodyLen = bodyLen;
    memcpy(&buf[0], &head, sizeof head);
    if (bodyLen > 0)
        memcpy(&buf[IPC_MSG_HEAD_LEN], body, bodyLen);
    emit(toJson(mOpt.role, l.no, "out", buf.data(), (xui32)buf.size()));
    ipcConnHtoN(&buf[0], (xui32)buf.size());
    size_t off = 0;
    while (off < buf.size()) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the other end into an error return; without it SIGPIPE would end the program.
        ssize_t n = ::send(l.fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// Sends to authenticated links only: on a link still in its handshake the other end would take the
// message for the handshake's next step. With no such link nothing is sent and no line is written.
void IpcPeer::sendAll(IpcMsgID id, const void* body, xui32 bodyLen) {
    for (Link& l : mLinks) {
        if (!l.authed)
            continue;
        IpcMsgHead h;
        memset(static_cast<void*>(&h), 0, sizeof h);
        h.mMsgID = id;
        h.mSrcID.value = mOpt.self.value;
        h.mDestID.value = IPC_ADDR_DEFAULT;
        sendMsg(l, h, body, bodyLen);
    }
}

namespace {
// The handshake's source as the physical address a registration names.
IpcPhysicalID physicalOf(IpcAddrID a) {
    IpcPhysicalID p;
    p.value = a.value;
    return p;
}
} // namespace

// Gets one whole message in network order, as readLink cuts it from the stream, and converts it in
// place. The link's state decides what follows: an accepted link must first send an access
// request, a link made by link() waits for the answer to its own, and only then are requests
// served by role. A link to be closed is only marked here, since readLink and poll() are still
// working with it.
void IpcPeer::handle(Link& l, xc8* msg, xui32 len) {
    // A shadow request gets its line only when asked: at a production
    // level its text would cost more than applying it.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(msg);
    // The id is put together from the raw bytes, most significant first, because the message is
    // not converted yet and the choice about the line has to come before that.
    const xui32 rawId =
        ((xui32)raw[0] << 24) | ((xui32)raw[1] << 16) | ((xui32)raw[2] << 8) | raw[3];
    const bool line =
        mLogRequests || mOpt.role != "dbrm" || !l.authed || rawId != IPC_PEER_DB_RQ_EXEC_SQL;
    // Must come before ipcConnNtoH, which overwrites the buffer: "wire" shows the bytes as they
    // arrived, and the "hex" of toJson shows the converted body.
    const std::string wire = line ? hex(msg, len) : std::string();
    ipcConnNtoH(msg, len);
    if (line) {
        std::string j = toJson(mOpt.role, l.no, "in", msg, len);
        // Inserts just before the closing brace of the object, making "wire" its last field.
        j.insert(j.size() - 1, ",\"wire\":\"" + wire + "\"");
        emit(j);
    }
    IpcMsgHead h;
    memcpy(&h, msg, sizeof h);
    const xc8* b = msg + IPC_MSG_HEAD_LEN;
    const xui32 blen = len - IPC_MSG_HEAD_LEN;
    if (!l.authed && !l.requested) {
        IpcInternalReqAuthType r;
        if (h.mMsgID != IPC_MSG_ID_REQ_AUTH || blen < sizeof r) {
            // The mark is -fd - 1 rather than -fd so that descriptor 0 can be marked too: 5
            // becomes -6 and 0 becomes -1. The same formula turns it back, which poll() does
            // before closing.
            l.fd = -l.fd - 1; // marks it for closing
            return;
        }
        memcpy(&r, b, sizeof r);
        if (r.mAccessID != ipcAccessValueOf(h.mSrcID.value, h.mDestID.value, r.mPort)) {
            emit("{\"role\":\"" + mOpt.role + "\",\"link\":" + std::to_string(l.no) +
                 ",\"event\":\"access refused\"}");
            l.fd = -l.fd - 1;
            return;
        }
        // Starts as a copy of the request's head, so the sequence number and user parameter go
        // back unchanged; only the id and the swapped addresses differ. The "wrongid" mode sends
        // the same body under another message id.
        IpcMsgHead a = h;
        a.mMsgID = mAuthMode == "wrongid" ? IPC_MSG_ID_REQ_RDM_CHN : IPC_MSG_ID_RES_AUTH;
        a.mSrcID = h.mDestID;
        a.mDestID = h.mSrcID;
        IpcInternalResAuthType res;
        memset(static_cast<void*>(&res), 0, sizeof res);
        res.mIsOK = mAuthMode == "refuse" ? uFalse : uTrue;
        // The proof over the request's access value and nonce (IpcAccess.h);
        // "noproof" answers as a program that does not fill the word.
        res.mDummy =
            mAuthMode == "noproof" ? 0 : ipcAccessAnswerProofOf(r.mAccessID, r.mPhID.value);
        res.mOutBuffSize = mOpt.outBuffSize;
        l.authed = true;
        // Kept for the channel registrations that follow: they are answered with ok only when they
        // name this same address.
        l.peer = physicalOf(h.mSrcID);
        sendMsg(l, a, &res, sizeof res);
        return;
    }
    if (!l.authed && l.requested) {
        // Database events go only to authenticated links, so one that occurred during the
        // handshake was missed here. The abnormal state is therefore told once now; a normal state
        // needs no message.
        l.authed = h.mMsgID == IPC_MSG_ID_RES_AUTH;
        // A process DBHA links to hears the status as it stands.
        if (l.authed && l.target >= 0 && mDbha.abnormal)
            sendDbEvent(l, DbhaEvent{(uint16_t)mDbha.inUse, kDbhaAbnormal, kDbhaNormal});
        return;
    }
    if (h.mMsgID == IPC_PEER_DB_RQ_EXEC_SQL && mOpt.role == "dbrm") {
        // Counted even when there is no mirror, but queued only when there is one. With a mirror,
        // received stays equal to applied, partial, dropped and waiting added up.
        mCounts.received++;
        if (ipcPeerDbrm() != nullptr) {
            // The arrival time is stored rather than a due time, so a lag changed later also
            // applies to requests that already wait.
            mPending.push_back(Pending{l.no, bkClockWorldMs(), std::string(b, blen)});
            mCounts.waiting++;
        }
        return;
    }
    if (h.mMsgID == IPC_MSG_ID_REQ_RDM_CHN && mOpt.role == "ipcsm" && !mWithhold &&
        blen >= sizeof(IpcInternalReqRdmChnType)) {
        // Every registration is answered with its own timer id, whatever
        // state it reports: an unanswered one is resent for ever.
        IpcInternalReqRdmChnType r;
        memcpy(&r, b, sizeof r);
        IpcInternalResRdmChnType a;
        // The answer is sent in either case; the flag is 1 only if the registration names the
        // address the link gave in its handshake.
        a.mIsOK = r.mAppPhID.value == l.peer.value ? 1 : 0;
        a.mRdmChID = r.mRdmChID;
        a.mTmrID = r.mTmrID;
        IpcMsgHead ah = h;
        ah.mMsgID = IPC_MSG_ID_RES_RDM_CHN;
        ah.mSrcID.value = mOpt.self.value;
        ah.mDestID = h.mSrcID;
        sendMsg(l, ah, &a, sizeof a);
    }
}

IpcPeer::Link IpcPeer::newLink(int fd, int no, bool requested) {
    Link l;
    l.fd = fd;
    l.no = no;
    l.authed = false;
    l.requested = requested;
    l.peer.value = 0;
    // -1 means the link belongs to no DBHA target; reachTargets sets the index afterwards on the
    // links it makes.
    l.target = -1;
    return l;
}

// Called when poll reported the link readable. It appends what has arrived to l.in, hands each
// complete message to handle() and keeps an incomplete rest for the next call. It never erases the
// link, only marks it, so poll() can go on walking mLinks by index.
void IpcPeer::readLink(Link& l) {
    // What the link holds, up to a bound: the requests of one read are
    // applied in one batch, and a larger batch costs less a request.
    char buf[65536];
    bool ended = false; // the link ended after what was read
    for (size_t got = 0; got < kReadMax;) {
        // The first recv may block, as poll has just reported something to read; the later ones
        // must not, or a quiet link would stop all the others. A read that does not fill the
        // buffer ends the loop, and so does the bound, which is reached after 16 full reads of
        // 65536 bytes.
        ssize_t n = recv(l.fd, buf, sizeof buf, got == 0 ? 0 : MSG_DONTWAIT);
        if (n < 0 && got > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // Only noted, so that messages received just before the end are still handled below.
            ended = true;
            break;
        }
        l.in.append(buf, (size_t)n);
        got += (size_t)n;
        if ((size_t)n < sizeof buf)
            break;
    }
    size_t off = 0;
    // The test of fd stops the loop once handle() has marked the link: nothing that follows a
    // refused message is looked at.
    while (l.in.size() - off >= IPC_MSG_HEAD_LEN && l.fd >= 0) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(l.in.data()) + off + 20;
        // The body length is at byte 20 of the head, still in network order: the bytes 00 00 01 02
        // mean 258.
        const xui32 blen = ((xui32)p[0] << 24) | ((xui32)p[1] << 16) | ((xui32)p[2] << 8) | p[3];
        if (blen > IPC_MSG_BODY_MAX) {
            // A length beyond the bound leaves no way to find where the next message starts, so
            // the link is given up instead of waiting for that many bytes.
            l.fd = -l.fd - 1;
            break;
        }
        if (l.in.size() - off < IPC_MSG_HEAD_LEN + blen)
            break;
        handle(l, &l.in[off], IPC_MSG_HEAD_LEN + blen);
        off += IPC_MSG_HEAD_LEN + blen;
    }
    l.in.erase(0, off);
    // The test keeps a link from being marked twice: the formula applied to -6 gives 5 again, and
    // the link would look open.
    if (ended && l.fd >= 0)
        l.fd = -l.fd - 1;
}

// One round: waits for input, reads the links, closes the marked ones, accepts, then does the
// timed work, which also runs when the wait simply expired. The result tells whether alsoFd, the
// caller's own descriptor, has input or has ended; it is not read here.
bool IpcPeer::poll(int waitMs, int alsoFd) {
    std::vector<pollfd> fds;
    if (alsoFd >= 0)
        fds.push_back(pollfd{alsoFd, POLLIN, 0});
    if (mListenFd >= 0)
        fds.push_back(pollfd{mListenFd, POLLIN, 0});
    for (Link& l : mLinks)
        fds.push_back(pollfd{l.fd, POLLIN, 0});
    // Shortens the wait so that a request held back by the lag, or a batch to be retried, is
    // applied when it falls due and not only at the next input.
    const int due = msToNextDue();
    if (due >= 0 && due < waitMs)
        waitMs = due;
    bool also = false;
    if (::poll(fds.data(), fds.size(), waitMs) > 0) {
        // k walks the results in the order the descriptors were added: alsoFd, the listening
        // socket, then the links. The links must therefore keep their places until all are read,
        // which is why closing and accepting come after.
        size_t k = 0;
        if (alsoFd >= 0)
            also = (fds[k++].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        bool acc = false;
        if (mListenFd >= 0)
            acc = (fds[k++].revents & POLLIN) != 0;
        const size_t n = mLinks.size();
        for (size_t i = 0; i < n; i++, k++)
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                readLink(mLinks[i]);
        for (size_t i = mLinks.size(); i > 0; i--) {
            if (mLinks[i - 1].fd < 0) {
                // Turns the mark back into the descriptor, which closeLink passes to close().
                mLinks[i - 1].fd = -mLinks[i - 1].fd - 1;
                closeLink(i - 1);
            }
        }
        if (acc)
            accept();
    }
    if (mOpt.role == "dbha") {
        dbhaWatch();
        reachTargets();
    }
    // One batch for what this round read: its requests commit together.
    applyDue();
    if (!mLogRequests && !(mCounts == mSummarized) && bkClockWorldMs() - mSummaryAt >= kSummaryMs) {
        emit(dbrmStatus("summary"));
        // Remembers what was reported. Changes within the following second are not lost: the
        // counts still differ, so a later round writes them.
        mSummarized = mCounts;
        mSummaryAt = bkClockWorldMs();
    }
    return also;
}

// Only "quit" returns false; an unknown word is ignored. Numbers left out at the end of a line
// keep the values set at their declaration, so "answer7 3 9" answers with ok 1.
bool IpcPeer::command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit")
        return false;
    if (cmd == "withhold") {
        std::string v;
        in >> v;
        mWithhold = v == "on";
    } else if (cmd == "auth") {
        in >> mAuthMode;
    } else if (cmd == "answer7") {
        unsigned ch = 0, tmr = 0, ok = 1;
        in >> ch >> tmr >> ok;
        IpcInternalResRdmChnType a;
        a.mIsOK = (xui16)ok;
        a.mRdmChID = (xui16)ch;
        a.mTmrID = tmr;
        sendAll(IPC_MSG_ID_RES_RDM_CHN, &a, sizeof a);
    } else if (cmd == "setlog") {
        std::string text;
        // getline also takes the blank after the command word, so exactly one is removed; further
        // blanks belong to the text. The terminating zero byte is sent along, hence the size plus
        // one.
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        sendAll(IPC_MSG_ID_REQ_SET_LOG, text.c_str(), (xui32)text.size() + 1);
    } else if (cmd == "hoststate") {
        unsigned host = 0, st = 0;
        in >> host >> st;
        IpcInternalNtfHostStateChangeType n;
        memset(static_cast<void*>(&n), 0, sizeof n);
        n.mHostID = (xui8)host;
        n.mHostState = (EnumIpcHostState)st;
        sendAll(IPC_MSG_ID_NTF_HOST_STATE_CHANGE, &n, sizeof n);
    } else if (cmd == "dbstatus") {
        unsigned idx = 0, cur = 0, old = 0;
        in >> idx >> cur >> old;
        const std::string ev = dbhaEventBody(DbhaEvent{(uint16_t)idx, cur, old});
        sendAll(IPC_PEER_DB_RS_DBM_OP, ev.data(), (xui32)ev.size());
    } else if (cmd == "dbevent" || cmd == "send") {
        xui32 id = IPC_PEER_DB_RS_DBM_OP;
        if (cmd == "send") {
            std::string ids;
            in >> ids;
            id = (xui32)strtoul(ids.c_str(), nullptr, 0);
        }
        std::string h;
        in >> h;
        const std::string body = unhex(h);
        sendAll(id, body.data(), (xui32)body.size());
    } else if (cmd == "connect") {
        // The parts of the destination start at 256, outside the accepted range. The extra %c
        // catches trailing text: "1.2.3" converts three items, "1.2.3x" four, and only three is
        // accepted.
        unsigned port = 0, hh = 256, b = 256, i = 256;
        std::string dest, ip;
        in >> port >> dest >> ip;
        if (ip.empty())
            ip = "127.0.0.1";
        IpcPhysicalID d;
        d.value = IPC_ADDR_DEFAULT;
        char tail = 0;
        bool ok = port > 0 && port < 65536 &&
                  sscanf(dest.c_str(), "%u.%u.%u%c", &hh, &b, &i, &tail) == 3 && hh < 256 &&
                  b < 256 && i < 256;
        if (ok) {
            d.u.mHostID = hh;
            d.u.mBlkID = b;
            d.u.mInstID = i;
            ok = link(ip, (xui16)port, d);
        }
        emit("{\"role\":\"" + mOpt.role + "\",\"event\":\"" +
             (ok ? "connecting" : "connect failed") + "\",\"port\":" + std::to_string(port) +
             ",\"dest\":" + jsonQuote(dest.c_str(), (xui32)dest.size()) + "}");
    } else if (cmd == "mirror") {
        std::string v;
        in >> v;
        // Differs from the other switches: anything but "off" turns the mirror on, while those
        // need exactly "on".
        mMirrorOn = v != "off";
    } else if (cmd == "drop") {
        std::string what, v;
        in >> what >> v;
        if (what == "deletes")
            mDropDeletes = v == "on";
    } else if (cmd == "log") {
        std::string what, v;
        in >> what >> v;
        if (what == "requests")
            mLogRequests = v == "on";
    } else if (cmd == "lag") {
        long ms = 0;
        in >> ms;
        // What waits is applied first, in order, where the new lag makes it due.
        mLagMs = (int)std::max(0L, std::min(ms, 86400000L));
        applyDue(mLagMs == 0);
    } else if (cmd == "status") {
        emit(mOpt.role == "dbha" ? dbhaStatus("status") : dbrmStatus("status"));
    } else if (cmd == "close" || cmd == "reset") {
        // reset: every link ends with a TCP reset, as a program killed or
        // restarted ends it.
        for (size_t i = mLinks.size(); i > 0; i--) {
            if (cmd == "reset") {
                // With linger on and a time of 0, close() drops unsent data and sends a reset
                // instead of the normal end, so the option has to be set before closeLink.
                linger lg{1, 0};
                setsockopt(mLinks[i - 1].fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            closeLink(i - 1);
        }
    }
    return true;
}

// ---- DBHA ----

namespace {
const char* statusText(xui32 st) {
    return st == kDbhaNormal ? "DB_NORMAL" : st == kDbhaAbnormal ? "DB_ABNORMAL" : "other";
}
} // namespace

void IpcPeer::sendDbEvent(Link& l, const DbhaEvent& e) {
    IpcMsgHead h;
    memset(static_cast<void*>(&h), 0, sizeof h);
    h.mMsgID = IPC_PEER_DB_RS_DBM_OP;
    h.mSrcID.value = mOpt.self.value;
    h.mDestID.value = IPC_ADDR_DEFAULT;
    const std::string body = dbhaEventBody(e);
    sendMsg(l, h, body.data(), (xui32)body.size());
}

// "inUse" is the host number, one more than the index in mDbha, and "links" counts authenticated
// links only. "hosts" is empty until dbhaWatch has looked at two hosts.
std::string IpcPeer::dbhaStatus(const char* event) const {
    std::string hosts;
    for (size_t i = 0; i < mHostSeen.size(); i++)
        hosts += std::string(i ? "," : "") + "\"" + mHostSeen[i] + "\"";
    int linked = 0;
    for (const Link& l : mLinks)
        linked += l.authed ? 1 : 0;
    return "{\"role\":\"" + mOpt.role + "\",\"event\":\"" + event + "\",\"hosts\":[" + hosts +
           "],\"inUse\":" + std::to_string(mDbha.inUse + 1) + ",\"db\":\"" +
           (mDbha.abnormal ? "abnormal" : "normal") + "\",\"links\":" + std::to_string(linked) +
           "}";
}

// Works only with exactly two hosts. Each host's state is compared with the one last seen, and
// dbhaLook is asked only after a change, so a steady state sends nothing. At the first look
// nothing has been seen yet, so the hosts are reported with "was" as "unknown". Any state other
// than "up" counts as away.
void IpcPeer::dbhaWatch() {
    if (mOpt.dbHosts.size() != 2)
        return;
    mHostSeen.resize(2);
    bool away[2];
    bool changed = false;
    for (int i = 0; i < 2; i++) {
        const std::string st = dbhaHostState(mOpt.dbHosts[i]);
        away[i] = st != "up";
        if (st != mHostSeen[i]) {
            // Host numbers as the files and the configuration name them
            // (DB_HOST1, DB_HOST2); the events carry the index, one less.
            emit("{\"role\":\"dbha\",\"event\":\"host\",\"host\":" + std::to_string(i + 1) +
                 ",\"state\":\"" + st + "\",\"was\":\"" +
                 (mHostSeen[i].empty() ? "unknown" : mHostSeen[i]) + "\"}");
            mHostSeen[i] = st;
            changed = true;
        }
    }
    if (!changed)
        return;
    for (const DbhaEvent& e : dbhaLook(mDbha, away)) {
        // Counts the links the event was sent to. Links still in their handshake are passed over
        // and get the abnormal state from handle() when it completes.
        int heard = 0;
        for (Link& l : mLinks)
            if (l.authed) {
                sendDbEvent(l, e);
                heard++;
            }
        emit("{\"role\":\"dbha\",\"event\":\"db status\",\"dbHostIdx\":" + std::to_string(e.idx) +
             ",\"host\":" + std::to_string(e.idx + 1) + ",\"cur\":\"" + statusText(e.cur) +
             "\",\"old\":\"" + statusText(e.old) + "\",\"processes\":" + std::to_string(heard) +
             "}");
    }
}

// Runs at the start and in every round of poll(). A target counts as linked from the connect on,
// before its handshake is answered, so it never gets a second link while the first exists.
void IpcPeer::reachTargets() {
    const long long now = bkClockWorldMs();
    for (size_t i = 0; i < mTargets.size(); i++) {
        Target& t = mTargets[i];
        if (t.linked || now < t.nextTry)
            continue;
        // A process not listening (not started yet, or restarting) refuses
        // at once; tried again a second later without a line.
        if (link("127.0.0.1", mOpt.reach[i].port, mOpt.reach[i].dest)) {
            // link() has just put the new link last. Without this index closeLink could not
            // release the target, and it would not be tried again after the link ended.
            mLinks.back().target = (int)i;
            t.linked = true;
        } else {
            t.nextTry = now + 1000;
        }
    }
}
