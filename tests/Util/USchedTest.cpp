/*
 * Checks uSetSchedPri against the running kernel. Each test makes the call, then compares its
 * return value with what sched_getscheduler reports and with the line the call logged. The refusal
 * tests also read the scheduling state beforehand, to show that a failed call leaves it alone. Log
 * lines reach g_destFile through the masks set in SetUp, and logHas reads that file afresh each
 * time.
 */
#include "USched.h"

#include "ULogFixture.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

class USched : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        g_logLev = LOG_FILE | LOG_MIN | LOG_DEB0;
        g_procMask = LOG_APP;
    }
    bool logHas(const std::string& s) { return readFile(g_destFile).find(s) != std::string::npos; }
};

TEST_F(USched, RefusesBadArgumentsAndChangesNothing) {
    int policy = sched_getscheduler(0);
    errno = 0;
    int niceBefore = getpriority(PRIO_PROCESS, 0);
    struct {
        xui32 type;
        xi32 pri;
        const char* text;
    } cases[] = {
        {1, 5, "uSetSchedPri] Not Supported Priority(5)"},
        {0, -19, "uSetSchedPri] Not Supported Priority(-19)"},
        {7, 0, "uSetSchedPri] type is invalid(7)"},
        {5, -20, "uSetSchedPri] type is invalid(5)"},
    };
    // In the last two rows the priorities 0 and -20 are ones the other tests pass with a named
    // policy, so the type alone is refused. The four texts differ, so a line logged by an earlier
    // row cannot satisfy a later one.
    for (auto& c : cases) {
        EXPECT_EQ(uSetSchedPri(0, (uSchedAlgorithmType)c.type, c.pri), uFalse) << c.text;
        EXPECT_TRUE(logHas(c.text)) << c.text;
    }
    EXPECT_EQ(uSetSchedPri(999999999, USCHED_SCHED_OTHER, 0), uFalse); // no such process
    EXPECT_TRUE(logHas("uSetSchedPri] currPolicy is -1"));
    EXPECT_EQ(sched_getscheduler(0), policy);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), niceBefore);
}

TEST_F(USched, NormalPriorityUnderOther) {
    EXPECT_EQ(uSetSchedPri(0, USCHED_SCHED_OTHER, 0), uTrue);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_TRUE(logHas("uSetShedPri] Old Policy("));
}

// The start-up call: FIFO at the highest priority but one and nice -20.
// Where the container refuses it, it fails with its line and leaves the
// scheduling as it was; run in a child so the test runner keeps its own.
TEST_F(USched, FifoHighIsAppliedOrCleanlyRefused) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int before = sched_getscheduler(0);
        struct sched_param pb;
        sched_getparam(0, &pb);
        Boolean ok = uSetSchedPri(0, USCHED_SCHED_FIFO, -20);
        struct sched_param pa;
        sched_getparam(0, &pa);
        int after = sched_getscheduler(0);
        // Exit codes: 0 applied as asked, 1 reported as applied but the kernel disagrees, 2
        // refused with nothing changed, 3 refused yet changed. The parent accepts 0 and 2. With
        // the Linux FIFO maximum of 99, the expected priority is 98.
        if (ok == uTrue)
            _exit(after == SCHED_FIFO && pa.sched_priority == sched_get_priority_max(SCHED_FIFO) - 1
                      ? 0
                      : 1);
        _exit(after == before && pa.sched_priority == pb.sched_priority ? 2 : 3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    int rc = WEXITSTATUS(st);
    EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    if (rc == 0)
        EXPECT_TRUE(logHas("uSetSchedPri] PID:"));
    else
        EXPECT_TRUE(logHas("uSetSchedPri] sched_setscheduler(") ||
                    logHas("uSetSchedPri] nice(-20) Fail("));
}
