// The data-house segment removed under a running hub (ipcrm), its worker
// linked and a DOZOR served, seen from outside: the DOZOR loses nothing
// (its inserts and searches answered with success after the removal too,
// their rows in the database), the hub names the segment in one CRIT line
// with what it does about it, and while the segment stays removed neither
// process writes a line a second: the worker's link ends once (one
// "[read head]" at the hub) and no other comes, each side's cause is said
// once, and the hub's looks are counted.
#include "E2eZur.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using ::testing::HasSubstr;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kNamed = "CRI data-house segment no longer the one its key names (no segment of "
                           "its key: it was removed) [shmKey=0x";

class SegmentRemoved : public Scenario {
  protected:
    // Each key answered with success.
    static void answered(vormlocal::User& u, const std::string& verb,
                         const std::vector<std::string>& keys) {
        std::string cmd = verb;
        for (const std::string& k : keys)
            cmd += " " + k;
        const std::string r = u.request(cmd, "CtrlTblRes\"");
        size_t ok = 0;
        for (size_t at = r.find("\"result\":1"); at != std::string::npos;
             at = r.find("\"result\":1", at + 1))
            ok++;
        EXPECT_EQ(ok, keys.size()) << verb << ": " << r;
    }
};

TEST_F(SegmentRemoved, TheHubNamesItOnceServesOnAndNoLineComesASecond) {
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel));
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    vormlocal::User dozor(*mP, "dozor");
    ASSERT_THAT(dozor.request(vormlocal::kDozorRegister, "PrcInfoRes\""), HasSubstr("SLD"));
    const std::vector<std::string> before = keysOf("sip:before-%03ld@seg.test", 0, 10);
    const std::vector<std::string> after = keysOf("sip:after-%03ld@seg.test", 0, 10);
    answered(dozor, "insert", before);

    const size_t hub = hubLines();
    const size_t worker = mP->lines("worker").size();
    ASSERT_TRUE(removeSegment(*mP));
    EXPECT_GE(mP->waitLine("hub", "data-house segment no longer the one its key names", 5000, hub),
              0)
        << mP->logPath("hub");
    // Long enough for a line a second to show four times over.
    sleepMs(4500);
    answered(dozor, "insert", after);
    answered(dozor, "search", before);
    answered(dozor, "search", after);
    // The hub mirrors what it executes itself: every key answered has its row.
    std::vector<std::string> all = before;
    all.insert(all.end(), after.begin(), after.end());
    size_t missing = 0;
    std::string first;
    EXPECT_TRUE(waitFor(10000,
                        [&] {
                            const std::vector<std::string> r =
                                locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
                            first = firstNotIn(std::set<std::string>(all.begin(), all.end()),
                                               std::set<std::string>(r.begin(), r.end()), &missing);
                            return missing == 0;
                        }))
        << missing << " keys answered without a row, first " << first;

    const std::vector<std::string> h = mP->lines("hub");
    std::string hubSince;
    for (size_t i = hub; i < h.size(); ++i)
        hubSince += h[i] + "\n";
    EXPECT_EQ(countFrom(h, kNamed, hub), 1u) << hubSince;
    EXPECT_THAT(hubSince, HasSubstr("the hub serves on from its own attachment"));
    EXPECT_LE(countFrom(h, "[read head]", hub), 1u) << "the worker's link came and went\n"
                                                    << hubSince;
    const std::vector<std::string> w = mP->lines("worker");
    std::string workerSince;
    for (size_t i = worker; i < w.size(); ++i)
        workerSince += w[i] + "\n";
    EXPECT_EQ(countFrom(w, "FAIL! segment not attached anew (no segment of its key)", worker), 1u)
        << workerSince;
    EXPECT_LE(countFrom(w, "[read head]", worker), 1u) << workerSince;
}

} // namespace
