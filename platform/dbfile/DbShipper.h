// The thread that ships replication logs beside their writers, as a
// replicating server's sender runs beside its clients: every instance a
// process writes is a source, whose log goes to each peer it names when a
// writer wakes the thread and every 25 ms, on handles of the thread's own
// (DbReplLog.h). A writer may ship a little itself (shipOnce) and leave the
// rest to the thread. What keeps a peer from taking its entries (a mark, a
// lock held past the wait, a failure) is told once a cause, and again when
// it has caught up.
//
// A fork waits for the pass under way (every such thread of the process),
// so that no SQLite lock of a thread goes over into a child that would
// never see it let go. A child uses none of its parent's threads: the
// object is left alone there, never stopped.
#ifndef VORM_DBSHIPPER_H
#define VORM_DBSHIPPER_H

#include "DbReplLog.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>

namespace dbfile {

class ShipperThread {
  public:
    // The options of a ship to a peer (its skipped writes' reports, the
    // tests' steps); noWait and maxBatches are the caller's.
    using OptionsFn = std::function<ShipOptions(const std::string& peer)>;
    // A cause that keeps the peer from taking the source's entries, or ""
    // when it has taken them again.
    using ReportFn = std::function<void(const std::string& source, const std::string& peer,
                                        const std::string& cause)>;

    ShipperThread(OptionsFn options, ReportFn report);
    // Stops the thread and waits for it, in the process that started it.
    ~ShipperThread();
    ShipperThread(const ShipperThread&) = delete;
    ShipperThread& operator=(const ShipperThread&) = delete;

    // The source is shipped from now on, and a pass starts now (the thread
    // starts at the first call, under the caller's scheduling policy and
    // with every signal blocked).
    void wake(const std::string& dir, const std::string& instance);
    // No source any more, and the thread's handles closed once this
    // returns (a process that forks after it carries none over).
    void forget();
    // The sources known, as (directory, instance).
    std::set<std::pair<std::string, std::string>> sources();
    // A ship of the source's entries to each of its peers on the caller's
    // handles, causes told as the thread tells them. False when some are
    // left (a peer marked, locked, failing, or entries in the lag or past
    // maxBatches).
    bool shipOnce(LogShipper& ls, const std::string& source, bool noWait, size_t maxBatches);

  private:
    void loop();
    void tell(const std::string& dir, const std::string& source, const std::string& peer,
              const ShipOutcome& o, bool waited);

    OptionsFn mOptions;
    ReportFn mReport;
    const pid_t mOwner;
    std::mutex mMu;
    std::condition_variable mCv, mDone;
    bool mWork = false, mStop = false;
    std::thread* mThread = nullptr;
    // forget() asks the thread to close its handles (drop) and waits until
    // it has (dropped).
    unsigned long mDrop = 0, mDropped = 0;
    std::set<std::pair<std::string, std::string>> mSources;
    std::mutex mToldMu;
    std::map<std::string, std::string> mTold; // "dir/source>peer": cause
};

} // namespace dbfile

#endif
