// The configuration reader and the log stream running out of memory: no
// exception leaves them, whichever allocation fails; a read either reports
// failure or hands out the whole answer. The test binary replaces the global
// allocation functions so that the n-th allocation of the call fails (the
// throwing form throws, the nothrow form gives null).
#include "TestAllocFail.h"
#include "UCfg.h"
#include "ULogFixture.h"
#include "ULogStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using vormtest::disarm;
using vormtest::g_failAt;
using vormtest::g_hit;

namespace {

class CfgAlloc : public ULogFixture {
  protected:
    // Runs `read` with the n-th allocation failing, for every n until a
    // run meets no failure; `read` gives its result and, after disarm(), its
    // answer as a text. A run either fails (0) or gives the answer of a run
    // without failure; nothing throws.
    template <class Read> void everyFailure(Read read) {
        std::string whole;
        g_failAt = -1;
        ASSERT_EQ(read(&whole), 1);
        for (long n = 0;; n++) {
            g_hit = false;
            g_failAt = n;
            std::string got;
            int rc = -1;
            bool threw = false;
            try {
                rc = read(&got);
            } catch (...) {
                threw = true;
            }
            disarm();
            const bool failed = g_hit;
            ASSERT_FALSE(threw) << "allocation " << n;
            if (rc == 1)
                EXPECT_EQ(got, whole) << "allocation " << n;
            else
                EXPECT_EQ(rc, 0) << "allocation " << n;
            if (!failed)
                break;
        }
    }
};

TEST_F(CfgAlloc, ReadsReportFailureOrTheWholeAnswer) {
    const std::string cfg = path("a.ini");
    writeFile(cfg, "[S]\nname alpha beta gamma\nnums 1 2 3\nother x\n");
    everyFailure([&](std::string* out) {
        UCfgEntryList list;
        int rc = uCfgGetSection(cfg.c_str(), "S", &list);
        disarm();
        for (UCfgEntryCons* c = list.head; rc == 1 && c; c = c->cdr)
            for (int i = 0; i < c->car->argc; ++i)
                *out += std::string(c->car->argv[i]) + "|";
        return rc;
    });
    everyFailure([&](std::string* out) {
        UCfgStrList list;
        int rc = uCfgGetStrs(cfg.c_str(), "S", "name", &list, nullptr);
        disarm();
        for (UCfgStrCons* c = list.head; rc == 1 && c; c = c->cdr)
            *out += std::string(c->car->value) + "|";
        return rc;
    });
    everyFailure([&](std::string* out) {
        UCfgIntList list;
        int rc = uCfgGetInts(cfg.c_str(), "S", "nums", &list, nullptr);
        disarm();
        for (UCfgIntCons* c = list.head; rc == 1 && c; c = c->cdr)
            *out += std::to_string(c->car->value) + "|";
        return rc;
    });
}

// A rewrite that runs out of memory leaves the file as it was.
TEST_F(CfgAlloc, RewriteLeavesTheFileWholeOrAsItWas) {
    const std::string cfg = path("w.ini");
    const std::string before = "[S]\nname old\n" + std::string(5000, '#') + "\nother x\n";
    writeFile(cfg, before);
    ASSERT_EQ(uCfgSetStr(cfg.c_str(), "S", "name", "new", nullptr), 1);
    const std::string after = readFile(cfg);
    ASSERT_NE(after, before);
    for (long n = 0;; n++) {
        writeFile(cfg, before);
        g_hit = false;
        g_failAt = n;
        int rc = -1;
        bool threw = false;
        try {
            rc = uCfgSetStr(cfg.c_str(), "S", "name", "new", nullptr);
        } catch (...) {
            threw = true;
        }
        disarm();
        ASSERT_FALSE(threw) << "allocation " << n;
        EXPECT_EQ(readFile(cfg), rc == 1 ? after : before) << "allocation " << n;
        if (!g_hit)
            break;
    }
}

// A stream whose buffer cannot be had still takes writes, within bounds.
TEST_F(CfgAlloc, LogStreamWithoutItsBufferStaysInBounds) {
    g_failAt = 0;
    LogStream s(64);
    disarm();
    EXPECT_EQ(s.mMaxSize, 1);
    s << "a longer text than one character";
    s.resize(32);
    EXPECT_EQ(s.mMaxSize, 32);
}

} // namespace
