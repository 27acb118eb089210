// Shared set-up of the end-to-end scenarios: harness options whose run
// directory is the build tree's e2e-run/<suite>.<test> (outside /tmp, which
// the namespaces hide, and kept after the test for its logs).
#ifndef VORM_E2E_H
#define VORM_E2E_H

#include "LocalPlatform.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

namespace e2e {

inline vormlocal::Options options() {
    vormlocal::Options o;
    o.buildDir = VORM_TEST_BINARY_DIR;
    o.sourceDir = VORM_TEST_SOURCE_DIR;
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "e2e";
    for (char& c : name)
        if (c == '/')
            c = '_';
    o.runDir = o.buildDir + "/e2e-run/" + name;
    // A fresh directory for each test (once: a second call in the same test
    // keeps what the first platform wrote); logs of an earlier run of the
    // test would confuse line waits.
    static std::set<std::string> cleared;
    if (cleared.insert(o.runDir).second) {
        std::string cmd = "rm -rf '" + o.runDir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "e2e: cannot clear %s\n", o.runDir.c_str());
    }
    // The scenarios read the processes' trace lines; a figure measured at
    // the production level asks for kProductionLogLevel itself.
    o.logLevel = vormlocal::kTraceLogLevel;
    o.progress = [](const std::string& s) {
        printf("[harness] %s\n", s.c_str());
        fflush(stdout);
    };
    return o;
}

// Rows of a table in database host 1 or 2 once they number `want`, or what
// they number after ms (the mirror writes after the answers).
inline long waitRows(const vormlocal::Platform& p, int host, const std::string& table, long want,
                     int ms = 5000) {
    long r = -1;
    for (int waited = 0;; waited += 20) {
        r = p.dbRows(host, table);
        if (r == want || waited >= ms)
            return r;
        usleep(20000);
    }
}

// A figure: a test property (in the XML report) and a line on stdout.
inline void figure(const std::string& key, double value, const std::string& unit) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    printf("figure: %s = %.1f %s\n", key.c_str(), value, unit.c_str());
    fflush(stdout);
}

} // namespace e2e

#endif
