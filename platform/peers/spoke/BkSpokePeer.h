// A spoke as the hub sees it on its descriptor-passing socket: it connects
// to the hub's path "/tmp/<block>_<vc>" from a local path ending in its
// two-digit slot, receives each handed-over connection (the 528-byte
// connection record with the descriptor), adopts it and talks to the
// external peer: by default every chunk read is answered with the peer's
// tag and the chunk ("spoke03[4711]:hello").
//
// Adoption: the record image and the descriptor go into the peer's own raw
// stream service (bkCTCPEntitySetConn), or, with `adopt` off, the peer reads
// and writes the descriptor itself.
//
// Header-only so that any test can build it in; tests/peers/CMakeLists.txt
// also offers it as the target BkSpokePeer and the program bk_spoke_peer,
// and the spoke simulator (vorm-spoke) is built on it.
#ifndef VORM_TEST_BKSPOKEPEER_H
#define VORM_TEST_BKSPOKEPEER_H

#include "BkCTCP.h"
#include "BkDPass.h"
#include "BkWorld.h"
#include "ULog.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bkpeer {

struct SpokePeerOpt {
    std::string hubPath;                     // the hub's listener
    std::string localPrefix = "/tmp/spoke_"; // local path: prefix + two-digit slot
    int slot = 0;
    bool adopt = true;     // into the peer's own stream service, else the bare descriptor
    std::string tag;       // reply prefix; empty: "spokeNN[pid]:"
    xui32 retryTout = 100; // ms between connect attempts
};

class SpokePeer;

// One handed-over connection.
struct SpokeLink {
    SpokePeer* peer = nullptr;
    BkCTCPConn* ctcp = nullptr; // adopted
    int fd = -1;                // bare descriptor
    BkSensorRdFd* sensor = nullptr;
    BkCTCPConn record; // the record image as received
    std::string received;
    bool open = false;
};

class SpokePeer {
  public:
    SpokePeer() = default;
    SpokePeer(const SpokePeer&) = delete;
    SpokePeer& operator=(const SpokePeer&) = delete;
    ~SpokePeer() { stop(); }

    // Called for every chunk an external peer sends; the default answers
    // with the tag and the chunk.
    std::function<void(SpokePeer&, SpokeLink&, const std::string&)> onData;
    // Called once a hand-over has been adopted.
    std::function<void(SpokePeer&, SpokeLink&)> onAdopt;

    bool start(BkWorld* world, const SpokePeerOpt& opt) {
        mWorld = world;
        mOpt = opt;
        char path[128];
        snprintf(path, sizeof(path), "%s%02d", opt.localPrefix.c_str(), opt.slot);
        mLocalPath = path;
        if (mOpt.tag.empty()) {
            char t[64];
            snprintf(t, sizeof(t), "spoke%02d[%d]:", opt.slot, (int)getpid());
            mOpt.tag = t;
        }
        if (bkDPassInit(world, sRead, sEvent, this, nullptr, &mDPass) != bkRtn_SUCCESS)
            return false;
        if (mOpt.adopt) {
            BkCTCPInitOpt co;
            bkCTCPInitOptSetDefault(&co);
            if (bkCTCPInit(world, bkCTCPEntityNoHead, sCtcpRead, sCtcpEvent, this, &co, &mCtcp) !=
                bkRtn_SUCCESS)
                return false;
        }
        BkDPassReqConnOpt ro;
        bkDPassReqConnOptSetDefault(&ro);
        ro.mRetryTout = opt.retryTout;
        ro.mForced = uTrue;
        return bkDPassRequestConnect(mDPass, (xc8*)mOpt.hubPath.c_str(), (xc8*)mLocalPath.c_str(),
                                     this, &ro, &mHub) == bkRtn_SUCCESS;
    }

    void stop() {
        for (SpokeLink* l : mLinks) {
            closeLink(*l);
            delete l;
        }
        mLinks.clear();
        if (mDPass != nullptr)
            bkDPassDestroy(mDPass);
        mDPass = nullptr;
        mHub = nullptr;
        if (mCtcp != nullptr)
            bkCTCPDestroy(mCtcp);
        mCtcp = nullptr;
        if (!mLocalPath.empty())
            unlink(mLocalPath.c_str());
    }

    bool send(SpokeLink& l, const std::string& data) {
        if (!l.open)
            return false;
        if (l.ctcp != nullptr)
            return bkCTCPConnSend(l.ctcp, (xc8*)data.data(), (xui32)data.size(), uTrue) ==
                   bkRtn_SUCCESS;
        return write(l.fd, data.data(), data.size()) == (ssize_t)data.size();
    }

    // After the hub's end went away: asks for the hub's socket again (the
    // request retries until the hub listens); false while a link stands.
    bool reconnect() {
        if (mHub != nullptr || mDPass == nullptr)
            return false;
        BkDPassReqConnOpt ro;
        bkDPassReqConnOptSetDefault(&ro);
        ro.mRetryTout = mOpt.retryTout;
        ro.mForced = uTrue;
        return bkDPassRequestConnect(mDPass, (xc8*)mOpt.hubPath.c_str(), (xc8*)mLocalPath.c_str(),
                                     this, &ro, &mHub) == bkRtn_SUCCESS;
    }
    bool hubLost() const { return mHub == nullptr; }

    bool connected() const { return mConnected; }
    int handOvers() const { return (int)mLinks.size(); }
    int badHandOvers() const { return mBad; }
    const std::string& tag() const { return mOpt.tag; }
    const std::string& localPath() const { return mLocalPath; }
    std::vector<SpokeLink*>& links() { return mLinks; }

  private:
    static SpokePeer* self(BkDPassEntity* e) {
        void* p = nullptr;
        bkDPassGetUserPtr(e, &p);
        return static_cast<SpokePeer*>(p);
    }

    static void sEvent(BkDPassEntity* e, BkDPassConn*, BkDPassState s) {
        SpokePeer* me = self(e);
        if (s == bkDPassStateCONNECTED)
            me->mConnected = true;
        if (s == bkDPassStateABORT || s == bkDPassStateCANCEL) {
            me->mConnected = false;
            me->mHub = nullptr;
        }
    }

    // The record may come in pieces; its descriptor comes with the first.
    static void sRead(BkDPassEntity* e, BkDPassConn*, xi32 fd, void* arg, xi32 len) {
        SpokePeer* me = self(e);
        if (fd >= 0) {
            if (me->mPendingFd >= 0 || !me->mPartial.empty()) {
                // A new descriptor before the last record was whole.
                me->mBad++;
                if (me->mPendingFd >= 0)
                    close(me->mPendingFd);
                me->mPartial.clear();
            }
            me->mPendingFd = fd;
        }
        me->mPartial.append((char*)arg, (size_t)len);
        while (me->mPartial.size() >= sizeof(BkCTCPConn)) {
            if (me->mPendingFd < 0) {
                me->mBad++; // a record without its descriptor
                me->mPartial.erase(0, sizeof(BkCTCPConn));
                continue;
            }
            BkCTCPConn rec;
            memcpy((void*)&rec, me->mPartial.data(), sizeof(rec));
            me->mPartial.erase(0, sizeof(BkCTCPConn));
            int f = me->mPendingFd;
            me->mPendingFd = -1;
            me->adopt(rec, f);
        }
    }

    void adopt(const BkCTCPConn& rec, int fd) {
        SpokeLink* l = new SpokeLink();
        l->peer = this;
        memcpy((void*)&l->record, (const void*)&rec, sizeof(rec));
        l->fd = fd;
        if (mCtcp != nullptr) {
            l->open = true;
            mLinks.push_back(l);
            BkCTCPConn img;
            memcpy((void*)&img, (const void*)&rec, sizeof(img));
            BkCTCPConn* c = nullptr;
            if (bkCTCPEntitySetConn(mCtcp, &img, fd, &c) != bkRtn_SUCCESS || c == nullptr) {
                // Refused images leave the descriptor with us.
                if (c == nullptr && fcntl(fd, F_GETFD) >= 0)
                    close(fd);
                mBad++;
                l->open = false;
                return;
            }
            l->ctcp = c;
            bkCTCPConnSetUserPtr(c, l);
        } else {
            BkSensorRdFdOpt o;
            bkSensorRdFdOptSetDefault(&o);
            o.mHandleRdFd = sFdRead;
            o.mFd = fd;
            o.mUserPtr = l;
            if (bkWorldRegister(mWorld, &o, &l->sensor) != bkRtn_SUCCESS) {
                close(fd);
                delete l;
                mBad++;
                return;
            }
            l->open = true;
            mLinks.push_back(l);
        }
        if (onAdopt)
            onAdopt(*this, *l);
    }

    void data(SpokeLink& l, const std::string& chunk) {
        l.received += chunk;
        if (onData)
            onData(*this, l, chunk);
        else
            send(l, mOpt.tag + chunk);
    }

    void closeLink(SpokeLink& l) {
        if (!l.open)
            return;
        l.open = false;
        if (l.ctcp != nullptr && mCtcp != nullptr) {
            bkCTCPRequestDisConn(mCtcp, l.ctcp);
        } else if (l.sensor != nullptr) {
            bkWorldUnregister(mWorld, l.sensor);
            close(l.fd);
        }
        l.ctcp = nullptr;
        l.sensor = nullptr;
    }

    static SpokeLink* linkOf(BkCTCPConn* c) {
        void* p = nullptr;
        bkCTCPConnGetUserPtr(c, &p);
        return static_cast<SpokeLink*>(p);
    }

    static void sCtcpRead(BkCTCPEntity*, BkCTCPConn* c, xc8* msg, xui32 len) {
        SpokeLink* l = linkOf(c);
        if (l != nullptr)
            l->peer->data(*l, std::string(msg, len));
    }

    static void sCtcpEvent(BkCTCPEntity* e, BkCTCPConn* c, BkCTCPState s) {
        if (s != bkCTCPStateCLOSE && s != bkCTCPStateABORT && s != bkCTCPStateCANCEL)
            return;
        // Until adopt() has set it, a record carries the service's pointer.
        void* owner = nullptr;
        bkCTCPGetUserPtr(e, &owner);
        SpokeLink* l = linkOf(c);
        if (l != nullptr && (void*)l != owner) {
            l->open = false;
            l->ctcp = nullptr;
        }
    }

    static void sFdRead(BkWorld* w, BkSensorRdFd* s) {
        SpokeLink* l = static_cast<SpokeLink*>(s->mUserPtr);
        char buf[4096];
        ssize_t n = read(l->fd, buf, sizeof(buf));
        if (n <= 0) {
            bkWorldUnregister(w, s);
            close(l->fd);
            l->sensor = nullptr;
            l->open = false;
            return;
        }
        l->peer->data(*l, std::string(buf, (size_t)n));
    }

    BkWorld* mWorld = nullptr;
    SpokePeerOpt mOpt;
    std::string mLocalPath;
    BkDPassEntity* mDPass = nullptr;
    BkDPassConn* mHub = nullptr;
    BkCTCPEntity* mCtcp = nullptr;
    bool mConnected = false;
    std::string mPartial;
    int mPendingFd = -1;
    int mBad = 0;
    std::vector<SpokeLink*> mLinks;
};

} // namespace bkpeer

#endif
