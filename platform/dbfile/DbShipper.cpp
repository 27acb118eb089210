/*
 * Runs one background thread that ships the replication logs of the sources named to wake(), and
 * reports changes in what holds a peer up. Callers and the thread share the source set and flags
 * under mMu, and the last causes told under mToldMu. A pass copies the sources, releases mMu, then
 * ships under the process-wide shipWork() mutex, which fork handlers also take. forget() and the
 * destructor hand their request to the thread through mMu and wait for it.
 */
#include "DbShipper.h"

#include "DbFile.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <new>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace dbfile {

namespace {

// A pass this often: a peer back from a mark catches up soon after, and a
// pass over an empty log costs one query a source.
const int kShipEveryMs = 25;

// Held by every shipper thread of the process while it works on the files.
std::mutex& shipWork() {
    static std::mutex* m = [] {
        // The forking thread takes the mutex first, so no pass is under way at the fork. The
        // parent then unlocks it, and the child builds a fresh one in the same place. The mutex is
        // never deleted, so it outlives every thread that uses it.
        pthread_atfork([] { shipWork().lock(); }, [] { shipWork().unlock(); },
                       [] { new (&shipWork()) std::mutex; });
        return new std::mutex;
    }();
    return *m;
}

std::string causeOf(const std::string& dir, const std::string& peer, const ShipOutcome& o,
                    bool waited) {
    if (o.state == ShipOutcome::Marked) {
        const std::string path = dir + "/" + peer + ".db";
        if (isDown(path))
            return "peer is down";
        const std::string why = refusal(path);
        // The mark may have been lifted since the ship saw it, which leaves only the general text.
        return why.empty() ? "peer marked" : why;
    }
    if (o.state == ShipOutcome::Failed)
        return o.why;
    // "?" tells tell() that nothing was learnt: the caller chose not to wait for the lock.
    if (o.state == ShipOutcome::Busy)
        return waited ? "database is locked" : "?";
    return "";
}

} // namespace

ShipperThread::ShipperThread(OptionsFn options, ReportFn report)
    : mOptions(std::move(options)), mReport(std::move(report)), mOwner(getpid()) {
    // Registers the fork handlers before this object can start a thread.
    shipWork();
}

ShipperThread::~ShipperThread() {
    // In a forked child mThread is a copied pointer to a thread that does not run there, so
    // joining it could never succeed.
    if (getpid() != mOwner || mThread == nullptr)
        return;
    {
        std::lock_guard<std::mutex> l(mMu);
        mStop = true;
        mCv.notify_all();
    }
    // mMu must be free by now, since loop() needs it to see mStop and leave.
    mThread->join();
    delete mThread;
}

void ShipperThread::tell(const std::string& dir, const std::string& source, const std::string& peer,
                         const ShipOutcome& o, bool waited) {
    const std::string cause = causeOf(dir, peer, o, waited);
    // A ship that did not wait for a locked peer leaves it to the thread,
    // and one not caught up yet goes on in the thread's next pass.
    if (cause == "?" || (cause.empty() && o.left))
        return;
    std::lock_guard<std::mutex> l(mToldMu);
    // A new key starts as "", so a peer that takes its entries from the start is never reported.
    std::string& told = mTold[dir + "/" + source + ">" + peer];
    // After "peer is down", a ship of 3 entries has cause "" and is told as recovery; a ship of 0
    // entries is not, and the old cause stays.
    if (told == cause || (cause.empty() && o.entries == 0))
        return;
    told = cause;
    // Runs with mToldMu held, so the callback must not call back into shipOnce.
    if (mReport)
        mReport(source, peer, cause);
}

bool ShipperThread::shipOnce(LogShipper& ls, const std::string& source, bool noWait,
                             size_t maxBatches) {
    bool all = true;
    // One peer's failure does not stop the others; it only makes the result false. A source
    // without peers gives true.
    for (const std::string& peer : ls.peersOf(source)) {
        ShipOptions opt = mOptions ? mOptions(peer) : ShipOptions();
        opt.noWait = noWait;
        opt.maxBatches = maxBatches;
        const ShipOutcome o = ls.ship(source, peer, opt);
        tell(ls.dir(), source, peer, o, !noWait);
        all = all && o.state == ShipOutcome::Shipped && !o.younger && !o.left;
    }
    return all;
}

void ShipperThread::wake(const std::string& dir, const std::string& instance) {
    std::lock_guard<std::mutex> l(mMu);
    mSources.emplace(dir, instance);
    // Stays set if a pass is under way, so the thread's next wait ends at once and the wake is not
    // lost.
    mWork = true;
    if (mThread == nullptr) {
        // The process's signals are for its own threads: this one takes
        // none (a mask set around a critical section masks its caller only).
        sigset_t all, old;
        // A new thread inherits its creator's mask, so signals are blocked around the creation and
        // the caller's own mask is put back after it.
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            mThread = new std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            // The source stays recorded, and the next wake tries to start the thread again.
            mThread = nullptr;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    mCv.notify_all();
}

void ShipperThread::forget() {
    std::unique_lock<std::mutex> l(mMu);
    mSources.clear();
    if (mThread == nullptr)
        return;
    const unsigned long want = ++mDrop;
    mCv.notify_all();
    // If mDrop goes from 0 to 1 during a pass that had read 0, that pass sets mDropped to 0 and
    // the wait goes on. The next pass starts at once, drops the handles and sets 1.
    mDone.wait(l, [&] { return mDropped >= want; });
}

std::set<std::pair<std::string, std::string>> ShipperThread::sources() {
    std::lock_guard<std::mutex> l(mMu);
    return mSources;
}

void ShipperThread::loop() {
    std::map<std::string, std::unique_ptr<LogShipper>> ships; // by directory
    std::unique_lock<std::mutex> l(mMu);
    unsigned long dropSeen = 0;
    while (!mStop) {
        mCv.wait_for(l, std::chrono::milliseconds(kShipEveryMs),
                     [this] { return mWork || mStop || mDrop != mDropped; });
        if (mStop)
            break;
        mWork = false;
        // Copied so that mMu can be released: writers calling wake() do not wait for a pass.
        const auto sources = mSources;
        const unsigned long drop = mDrop;
        l.unlock();
        {
            std::lock_guard<std::mutex> working(shipWork());
            if (drop != dropSeen)
                ships.clear();
            dropSeen = drop;
            // A directory that no longer has a source loses its LogShipper, and with it the
            // handles.
            for (auto it = ships.begin(); it != ships.end();) {
                const bool used = std::any_of(sources.begin(), sources.end(), [&](const auto& src) {
                    return src.first == it->first;
                });
                it = used ? std::next(it) : ships.erase(it);
            }
            for (const auto& src : sources) {
                std::unique_ptr<LogShipper>& ls = ships[src.first];
                if (!ls)
                    ls = std::make_unique<LogShipper>(src.first);
                // Waits for locked peers and sets no batch limit. The result is not needed, as
                // anything left is tried again in the next pass.
                shipOnce(*ls, src.second, false, 0);
            }
        }
        l.lock();
        // Takes the value read before the pass, not mDrop, which a forget() may have raised since.
        mDropped = drop;
        mDone.notify_all();
    }
    // mMu is released before shipWork() is taken, as in a pass, so the two are never held together
    // here.
    l.unlock();
    std::lock_guard<std::mutex> working(shipWork());
    ships.clear();
}

} // namespace dbfile
