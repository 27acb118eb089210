/*
 * Exercises the System V shared memory calls and UShmHandler, which puts a 32-byte head in front
 * of the user area and lets a master create the segment while other processes wait for it. The
 * tests use real segments and check return values, the pointers handed back and the log lines.
 * Fork supplies the second process or a process with reduced limits, and its exit code carries the
 * verdict to the parent. Segments outlive the process that made them, so each test has to remove
 * its own; distinct keys keep the tests apart.
 */
#include "UShm.h"
#include "UShmHandler.h"

#include "ULogFixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

// Captures this library's lines (APP module) in the fixture's log file.
class UShmLog : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        g_logLev = LOG_FILE | LOG_MIN | LOG_MAJ | LOG_CRIT | LOG_DEB0;
        g_procMask = LOG_APP;
    }
    std::string log() { return readFile(g_destFile); }
    bool logHas(const std::string& s) { return log().find(s) != std::string::npos; }
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    static size_t count(const std::string& hay, const std::string& s) {
        size_t n = 0;
        for (size_t p = hay.find(s); p != std::string::npos; p = hay.find(s, p + 1))
            ++n;
        return n;
    }
    // A child killed by a signal gives -1, which no exit code (0 to 255) can be mistaken for.
    static int waitChild(pid_t pid) {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
            return -1;
        return WEXITSTATUS(st);
    }
};

using UShm = UShmLog;
using UShmHandlerTest = UShmLog;

TEST_F(UShm, CreateOpenAttachDelete) {
    const key_t key = 0x5E1001;
    // The pointer starts as a non-null dummy, so the null check below proves that the failing call
    // itself clears it.
    void* p = (void*)1;
    EXPECT_EQ(uShmIsExist(key), USHM_FAIL);
    EXPECT_EQ(uShmAttach(key, 4096, &p), USHM_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(logHas("<uShmAttach(key=5e1001)> shmget() error(No such file or directory)"));

    xi32 id = uShmOpen(key, 4096, &p); // creates it
    ASSERT_GE(id, 0);
    ASSERT_NE(p, nullptr);
    // This byte is read back through the second attachment q, which shows that both addresses map
    // the same segment.
    static_cast<char*>(p)[100] = 42;
    EXPECT_EQ(uShmIsExist(key), id);
    // Create insists on a new key, whereas uShmOpen above takes either a new or an existing one.
    EXPECT_EQ(uShmCreate(key, 4096), USHM_FAIL);
    EXPECT_TRUE(logHas("<uShmCreate()> shmget() error(File exists)"));

    void* q = nullptr;
    EXPECT_EQ(uShmAttach(key, 4096, &q), id);
    EXPECT_EQ(static_cast<char*>(q)[100], 42);
    EXPECT_EQ(uShmClose(q), 0);
    EXPECT_EQ(uShmAttach(key, 8192, &q), USHM_FAIL); // must be at least size bytes
    EXPECT_EQ(q, nullptr);

    EXPECT_EQ(uShmClose(p), 0);
    EXPECT_EQ(uShmClose(p), USHM_FAIL);
    EXPECT_TRUE(logHas("<uShmClose()> shmdt() error(Invalid argument)"));
    // Both attachments were closed above, so the removal takes effect at once and the id is no
    // longer valid for the second delete.
    EXPECT_EQ(uShmDelete(id), 0);
    EXPECT_EQ(uShmIsExist(key), USHM_FAIL);
    EXPECT_EQ(uShmDelete(id), USHM_FAIL);
    EXPECT_TRUE(logHas("<uShmDelete()> shmctl() error("));

    xi32 id2 = uShmCreate(key, 128);
    EXPECT_GE(id2, 0);
    uShmDelete(id2);
}

TEST_F(UShm, OpenBySizeChecksTheSize) {
    const key_t key = 0x5E1002;
    void* p = nullptr;
    Boolean reuse = uTrue;
    // The reuse flag tells the caller whether it got a fresh segment or an existing one whose
    // content it must respect: uFalse here, uTrue on the second open.
    xi32 id = uShmOpenBySize(key, 8192, &p, &reuse);
    ASSERT_GE(id, 0);
    EXPECT_EQ(reuse, uFalse);
    ASSERT_NE(p, nullptr);
    uShmClose(p);

    EXPECT_EQ(uShmOpenBySize(key, 8192, &p, &reuse), id);
    EXPECT_EQ(reuse, uTrue);
    uShmClose(p);

    p = (void*)1;
    // The kernel itself would accept 4096 for an 8192-byte segment, since it only refuses requests
    // larger than the segment. The exact comparison is made by uShmOpenBySize.
    EXPECT_EQ(uShmOpenBySize(key, 4096, &p, &reuse), USHM_FAIL);
    EXPECT_EQ(p, nullptr); // nothing attached
    EXPECT_TRUE(
        logHas("<uShmOpenBySize()> shm size error: request size(4096) != current size(8192)"));
    uShmDelete(id);
}

TEST_F(UShm, OpenByAddr) {
    const key_t key = 0x5E1003;
    void* p = nullptr;
    // With an address given, the call does not create a missing segment. It already fails at the
    // key lookup, so this arbitrary address is never used for an attach.
    EXPECT_EQ(uShmOpenByAddr(key, 4096, &p, (xc8*)0x7f0000000000), USHM_FAIL);
    EXPECT_TRUE(logHas("<uShmOpen()> shmget() error(No such file or directory)"));

    xi32 id = uShmOpenByAddr(key, 4096, &p, nullptr); // as uShmOpen
    ASSERT_GE(id, 0);
    // Remembers the address the kernel chose. Once p is closed that range is free again, so the
    // next open can ask for exactly this place.
    xc8* at = static_cast<xc8*>(p);
    at[7] = 'x';
    uShmClose(p);

    EXPECT_EQ(uShmOpenByAddr(key, 4096, &p, at), id);
    EXPECT_EQ(p, (void*)at);
    EXPECT_EQ(at[7], 'x');
    uShmClose(p);

    // An address off the attach boundary: the attach fails and is reported.
    p = (void*)1;
    // shmat without rounding needs an address that is a multiple of SHMLBA, and at + 1 cannot be
    // one.
    EXPECT_EQ(uShmOpenByAddr(key, 4096, &p, at + 1), USHM_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(logHas("<uShmOpenByAddr()> shmat() error(Invalid argument)"));
    uShmDelete(id);
}

// With no address space left, shmget succeeds and shmat fails: the calls
// report -1000 and never hand out the failure value as an address.
TEST_F(UShm, FailedAttachIsReported) {
    const key_t key = 0x5E1004;
    const size_t size = 64u << 20;
    xi32 id = uShmCreate(key, size);
    ASSERT_GE(id, 0);
    // Only the first key gets its segment here; the one for key2 is left for the handler in the
    // child to create as master, before its attach fails.
    const key_t key2 = 0x5E1005;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl;
        getrlimit(RLIMIT_AS, &rl);
        FILE* f = fopen("/proc/self/status", "r");
        char line[256];
        unsigned long vmKb = 0;
        while (f && fgets(line, sizeof line, f))
            if (sscanf(line, "VmSize: %lu kB", &vmKb) == 1)
                break;
        if (f)
            fclose(f);
        // The limit sits 1 MiB above what the child already uses: small allocations still fit, but
        // a 64 MiB attach cannot. It applies to the child alone, so the parent can go on working
        // normally.
        rl.rlim_cur = vmKb * 1024 + (1u << 20);
        if (vmKb == 0 || setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(10);
        // Each call has its own bit, so the exit code names the failures: 5 would mean uShmAttach
        // and the handler. Code 10 is kept for a limit that could not be set.
        int rc = 0;
        void* p = (void*)1;
        if (uShmAttach(key, size, &p) != USHM_FAIL || p != nullptr)
            rc |= 1;
        p = (void*)1;
        if (uShmOpen(key, size, &p) != USHM_FAIL || p != nullptr)
            rc |= 2;
        UShmHandler h;
        if (h.mOpen(key2, size, uTrue) != uFalse || h.mShmHead != nullptr || h.mShmPtr != nullptr)
            rc |= 4;
        _exit(rc);
    }
    EXPECT_EQ(waitChild(pid), 0);
    std::string l = log();
    EXPECT_NE(l.find("<uShmAttach()> shmat() error(Cannot allocate memory)"), std::string::npos);
    EXPECT_NE(l.find("<uShmOpen()> shmat() error(Cannot allocate memory)"), std::string::npos);
    EXPECT_NE(l.find("<UShmHandler::mOpen> uShmAttach(0x5e1005,67108864) Fail"), std::string::npos);
    // The master's segment made a moment ago stays.
    xi32 id2 = uShmIsExist(key2);
    EXPECT_NE(id2, USHM_FAIL);
    uShmDelete(id2);
    uShmDelete(id);
}

// A process without the right to lock memory logs the refused SHM_LOCK and
// still gets its attached segment.
TEST_F(UShm, RefusedShmLockIsNotFatal) {
    // The child gives up its user id below and must still be able to write its log lines in this
    // directory.
    ASSERT_EQ(chmod(mDir.c_str(), 0777), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl = {0, 0};
        // The group has to change before the user, because after setuid the process no longer has
        // the right to call setgid. A zero lock limit together with an ordinary user is what makes
        // the kernel refuse SHM_LOCK.
        if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77); // no other user to become here
        void* p = nullptr;
        xi32 id = uShmOpen(0x5E1006, 1 << 20, &p);
        if (id < 0 || p == nullptr)
            _exit(1);
        static_cast<char*>(p)[0] = 1;
        uShmClose(p);
        _exit(uShmDelete(id) == 0 ? 0 : 2);
    }
    int rc = waitChild(pid);
    if (rc == 77)
        GTEST_SKIP() << "cannot change user";
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(logHas("<uShmOpen() shmctl(SHM_LOCK) error(Operation not permitted)")) << log();
}

// Two 8-byte fields, hence the size 16 in the expected log lines. The parent sets magic to say the
// area is ready, and the child answers in seenByChild.
struct UserArea {
    xui64 magic;
    xui64 seenByChild;
};

TEST_F(UShmHandlerTest, ChildWaitsForTheMastersSegment) {
    const xi32 key = 0x5E1010;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UShmHandler h;
        if (h.mOpen(key, sizeof(UserArea), uFalse) != uTrue)
            _exit(1);
        // The user area begins 32 bytes after the head, and a process that only joined must not
        // believe it created the segment.
        if (h.mIsCreated != uFalse || h.mShmPtr != (xc8*)h.mShmHead + 32)
            _exit(2);
        UserArea* u = reinterpret_cast<UserArea*>(h.mGetShmPtr());
        // The acquire load pairs with the parent's release store. An open segment only means that
        // the head is ready, so the user content needs this handshake of its own.
        while (__atomic_load_n(&u->magic, __ATOMIC_ACQUIRE) != 0x1234)
            usleep(1000);
        u->seenByChild = 1;
        h.mClose(); // not the master: the segment stays
        _exit(0);
    }
    // The delay lets the child make its first attempt before the segment exists, which produces
    // the "count(0)" wait line checked below.
    usleep(100 * 1000); // the child finds no segment first
    UShmHandler m;
    ASSERT_EQ(m.mOpen(key, sizeof(UserArea), uTrue), uTrue);
    EXPECT_EQ(m.mIsCreated, uTrue);
    EXPECT_EQ(m.mShmHead->mSize, sizeof(UserArea));
    EXPECT_NE(m.mShmHead->mCreateTime.tv_sec, 0);
    UserArea* u = reinterpret_cast<UserArea*>(m.mGetShmPtr());
    __atomic_store_n(&u->magic, 0x1234, __ATOMIC_RELEASE);
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(u->seenByChild, 1u);
    std::string l = log();
    EXPECT_NE(l.find("<UShmHandler::mOpen> Wait for shmKey(0x5e1010,16) count(0) max(60)"),
              std::string::npos);
    EXPECT_NE(l.find("<UShmHandler::mOpen> uShmCreate(0x5e1010,16) create OK"), std::string::npos);
    // u points into the segment and must not be used after this call, so the child's answer is
    // checked before it.
    m.mClose();
    EXPECT_EQ(uShmIsExist(key), USHM_FAIL); // the master deletes it
}

TEST_F(UShmHandlerTest, ChildWaitsForTheHeadSize) {
    const xi32 key = 0x5E1011;
    xi32 id = uShmCreate(key, 64 + 32); // head still all zero
    ASSERT_GE(id, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UShmHandler h;
        // The segment already exists, but its mSize is still zero. mOpen has to treat that as not
        // ready and keep trying until the parent stores 64.
        _exit(h.mOpen(key, 64, uFalse) == uTrue && h.mIsValid == uTrue ? 0 : 1);
    }
    void* p = nullptr;
    ASSERT_EQ(uShmAttach(key, 96, &p), id);
    usleep(200 * 1000);
    // The size goes in last, with release order, as it is the sign that the head may be relied on.
    // The 200 ms pause before it gives the child time to meet the zero.
    __atomic_store_n(&static_cast<UShmHead*>(p)->mSize, (xui64)64, __ATOMIC_RELEASE);
    EXPECT_EQ(waitChild(pid), 0);
    uShmClose(p);
    uShmDelete(id);
}

TEST_F(UShmHandlerTest, MasterReusesAndDeletesOnSizeMismatch) {
    const xi32 key = 0x5E1012;
    {
        // A master that ends without closing leaves its segment, as after a crash.
        void* p = nullptr;
        xi32 id = uShmCreate(key, 256 + 32);
        ASSERT_GE(id, 0);
        ASSERT_EQ(uShmAttach(key, 288, &p), id);
        // A non-zero size makes the leftover segment look fully set up. The byte at offset 32 is
        // the first one of the user area, so it shows up as mGetShmPtr()[0].
        static_cast<UShmHead*>(p)->mSize = 256;
        static_cast<xc8*>(p)[32] = 'k';
        uShmClose(p);
    }
    UShmHandler again;
    ASSERT_EQ(again.mOpen(key, 256, uTrue), uTrue);
    EXPECT_EQ(again.mIsCreated, uFalse); // the owner reuses the content
    EXPECT_EQ(again.mGetShmPtr()[0], 'k');
    EXPECT_TRUE(logHas("<UShmHandler::mOpen> uShmCreate(0x5e1012,256) already opened"));

    UShmHandler other; // expects a smaller area in the same segment
    EXPECT_EQ(other.mOpen(key, 128, uTrue), uFalse);
    EXPECT_TRUE(logHas("<UShmHandler::mOpen> shared memory size(256) != requested size(128)"));
    EXPECT_EQ(other.mShmHead, nullptr);
    // The first handler has not closed its attachment. Removing a segment on Linux takes its key
    // away at once, while the memory itself lives until the last detach, so the lookup fails
    // already.
    EXPECT_EQ(uShmIsExist(key), USHM_FAIL); // the wrong-sized segment is gone
}

TEST_F(UShmHandlerTest, ReopenRulesAndPollingTimeout) {
    UShmHandler h;
    // Before the first mOpen the retry count cannot be changed through the method and keeps its
    // initial 60.
    EXPECT_EQ(h.mChgMaxRetryCnt(2), uFalse);
    EXPECT_EQ(h.mGetMaxRetryCnt(), 60u);
    EXPECT_TRUE(logHas("<mChgMaxRetryCnt> : first initialized by mOpen()"));

    // Writing the field directly bypasses that rule. mOpen replaces a zero count with 10.
    h.mMaxRetryCnt = 0;
    ASSERT_EQ(h.mOpen(0x5E1020, 64, uTrue), uTrue);
    EXPECT_EQ(h.mGetMaxRetryCnt(), 10u);
    EXPECT_TRUE(logHas("<UShmHandler::mOpen> Initialize MaxRetryCnt(10)"));
    // Opening again with the same key and size succeeds and changes nothing. A different key is
    // refused, and the object keeps the segment it holds.
    EXPECT_EQ(h.mOpen(0x5E1020, 64, uTrue), uTrue);
    EXPECT_TRUE(logHas("<UShmHandler::mOpen> Object is already opened"));
    EXPECT_EQ(h.mOpen(0x5E1021, 64, uTrue), uFalse);
    EXPECT_TRUE(logHas("<UShmHandler::mOpen> Input Key(0x005e1021) Size(64) IsMaster(1)"));
    EXPECT_EQ(h.mGetShmKey(), 0x5E1020);
    EXPECT_EQ(h.mIsValid, uTrue);

    // The new limit survives mClose and governs the next mOpen, as "max(2)" in the wait lines
    // shows.
    EXPECT_EQ(h.mChgMaxRetryCnt(2), uTrue);
    h.mClose();
    EXPECT_EQ(uShmIsExist(0x5E1020), USHM_FAIL);

    // Three attempts over two seconds, then the polling timeout.
    EXPECT_EQ(h.mOpen(0x5E1022, 64, uFalse), uFalse);
    std::string l = log();
    EXPECT_EQ(count(l, "Wait for shmKey(0x5e1022,64) count(0) max(2)"), 1u);
    EXPECT_EQ(count(l, "Wait for shmKey(0x5e1022,64) count(1) max(2)"), 1u);
    EXPECT_EQ(count(l, "Wait for shmKey(0x5e1022,64) count(2)"), 0u);
    EXPECT_EQ(count(l, "<UShmUIdMgr::mOpen> shm open fail.(polling timeout)"), 1u);
    EXPECT_EQ(count(l, "<uShmAttach(key=5e1022)> shmget() error"), 3u);
    EXPECT_EQ(h.mIsValid, uFalse);
}

TEST(UShmHead, Text) {
    EXPECT_STREQ(STR_UShmHead(nullptr), "");
    UShmHead head;
    memset(&head, 0, sizeof head);
    // 365 days are 31536000 seconds, which is 1 January 1971 in UTC. The pattern leaves the time
    // of day open, while the 42 microseconds must appear padded to six digits.
    head.mCreateTime.tv_sec = 86400 * 365;
    head.mCreateTime.tv_usec = 42;
    head.mSize = 1024;
    std::string s = STR_UShmHead(&head);
    EXPECT_TRUE(std::regex_match(
        s, std::regex(R"(CreatedTime\(1971\.01\.0[12] \d\d:\d\d:\d\d\.000042\) Size\(1024\))")))
        << s;
}

// A library call creates with the process-wide mode, 0660 by default.
TEST(UShmMode, CreateAndOpenUseTheProcessMode) {
    EXPECT_EQ(uShmGetMode(), 0660u);
    struct shmid_ds ds;
    xi32 id = uShmCreate(0x7101, 4096);
    ASSERT_GE(id, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    // The kernel keeps status flags such as SHM_LOCKED in the same field, so only the permission
    // bits are compared.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    uShmDelete(id);
    // 0100600 & 0777 leaves 0600.
    uShmSetMode(0100600); // only the permission bits are kept
    EXPECT_EQ(uShmGetMode(), 0600u);
    void* p = nullptr;
    id = uShmOpen(0x7102, 4096, &p);
    ASSERT_GE(id, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    uShmClose(p);
    uShmDelete(id);
    // The mode is shared by the whole process, so the default is put back for whatever runs next.
    uShmSetMode(0660);
}
