// The sectioned configuration-file reader and writer.
#include "UCfg.h"
#include "ULogFixture.h"

#include <gmock/gmock.h>

#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Gives the tests a configuration path in mCfg and sends the reader's log lines to a file. A test
// writes its text there, calls the reader or writer, then checks the result code, the returned
// list or the rewritten file, and for a failure the message found in g_destFile.
class UCfg : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        // The reader's MIN lines go to the test's log file.
        g_logLev = LOG_FILE | LOG_MIN;
        mCfg = path("t.ini");
    }
    // All entries of a section as "word|word|..." texts.
    std::vector<std::string> section(const char* name, int* rc = nullptr) {
        UCfgEntryList list;
        int r = uCfgGetSection(mCfg.c_str(), name, &list);
        if (rc)
            *rc = r;
        std::vector<std::string> out;
        for (UCfgEntryCons* c = list.head; c; c = c->cdr) {
            // The section name goes first, so a test sees which header an entry was read under:
            // "A_1:key|1|2|3" for one under [A_1], ":top|1" for one before the first header.
            std::string s = std::string(c->car->section) + ":";
            for (int i = 0; i < c->car->argc; ++i)
                s += (i ? "|" : "") + std::string(c->car->argv[i]);
            out.push_back(s);
        }
        return out;
    }
    std::string mCfg;
};

TEST_F(UCfg, SectionEntriesAndWords) {
    // In "key=1,2 3" the equals sign and the comma both separate, which gives four words, while in
    // "key a=b" the value a=b stays one word. The colon of "loglevel:" stays in the key, and what
    // follows # is dropped.
    writeFile(mCfg, "top 1\n[A_1]\nkey=1,2 3\n\n# comment\nkey a=b\n"
                    "loglevel: LOG_INFO #LOG_DEB0 LOG_WARN\n[a_1]\nmore x\n[B]\nother y\n"
                    "[A_1]\nlate z");
    int rc = 0;
    // A same-named header goes on; the next other header ends the section.
    EXPECT_THAT(section("a_1", &rc), ElementsAre("A_1:key|1|2|3", "A_1:key|a=b",
                                                 "A_1:loglevel:|LOG_INFO", "a_1:more|x"));
    EXPECT_EQ(rc, 1);
    EXPECT_THAT(section("B"), ElementsAre("B:other|y"));
    // Read whole: entries before the first header have an empty section.
    std::vector<std::string> all = section(nullptr);
    // One entry before any header, four under [A_1] and [a_1], one under [B] and the late one:
    // unlike a lookup by name, the whole read does not stop at a differing header.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all.front(), ":top|1");
    EXPECT_EQ(all.back(), "A_1:late|z"); // last line without newline read whole
}

TEST_F(UCfg, SectionLookupResults) {
    writeFile(mCfg, "[ A ]\nk v\n[Empty]\n[Z]\nk w\n");
    // Starts at 1 so that the 0 checked below must come from the call.
    int rc = 1;
    EXPECT_TRUE(section("A", &rc).empty()); // blanks inside the brackets count
    EXPECT_EQ(rc, 0);
    EXPECT_THAT(readFile(g_destFile),
                HasSubstr("MIN section find fail: file(" + mCfg + ") section(A)\n"));
    // A null list asks only whether the section is there. " a " matches the header "[ A ]" because
    // case is ignored but blanks are not, and a section without entries still counts as found.
    EXPECT_EQ(uCfgGetSection(mCfg.c_str(), " a ", nullptr), 1);
    EXPECT_EQ(uCfgGetSection(mCfg.c_str(), "Empty", nullptr), 1);
    EXPECT_EQ(uCfgGetSection(mCfg.c_str(), "none", nullptr), 0);

    // A file that cannot be opened is reported on stdout, not in the log file where the failed
    // section lookup went.
    testing::internal::CaptureStdout();
    EXPECT_EQ(uCfgGetSection(path("missing.ini").c_str(), "A", nullptr), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("file open error: name(" + path("missing.ini") + ") e("));
}

TEST_F(UCfg, WholeFileReadNeedsAHeaderToSucceed) {
    // Entries before any header are collected, but only a header makes the
    // file's sections found.
    const struct {
        const char* text;
        size_t entries;
        int rc;
        int existsRc; // with an empty list: the first entry answers
    } cases[] = {
        {"k 1\nj 2\n", 2, 0, 1},         {"", 0, 0, 0},
        {"# only a comment\n", 0, 0, 0}, {"[H]\n", 0, 1, 1},
        {"k 1\n[H]\nj 2\n", 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(mCfg, c.text);
        int rc = -1;
        EXPECT_EQ(section(nullptr, &rc).size(), c.entries);
        EXPECT_EQ(rc, c.rc);
        // For "k 1\nj 2\n" the two calls differ: with a list the read goes to the end, meets no
        // header and gives 0, while without one the entry "k 1" already gives 1.
        EXPECT_EQ(uCfgGetSection(mCfg.c_str(), nullptr, nullptr), c.existsRc);
    }
}

TEST_F(UCfg, LongLinesAreReadInPieces) {
    writeFile(mCfg, "[S]\n" + std::string(3000, 'x') + "\n");
    std::vector<std::string> e = section("S");
    // The 3000 characters come back as two entries of one word, 2047 + 953, so nothing is lost at
    // the cut. The 2 added to each size below is the "S:" that section() puts in front.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].size(), 2u + 2047);
    EXPECT_EQ(e[1].size(), 2u + 953);
}

TEST_F(UCfg, KeyValues) {
    writeFile(mCfg, "port 1 # one\n[S]\nname  alpha beta #c d\nnum 12abc -7 abc\nempty\n"
                    "[T]\nname gamma\n");
    char buf[16];
    // The key is matched without regard to case, and of the values "alpha beta" the single-value
    // call hands out the first.
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "S", "NAME", buf, sizeof buf, " \t"), 1);
    EXPECT_STREQ(buf, "alpha");
    // "alpha" needs 5 bytes and its terminating NUL, so 6 is enough and 5 fails with a log line
    // that gives both sizes.
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "S", "name", buf, 6, " "), 1); // exactly fits
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "S", "name", buf, 5, " "), 0); // one byte short
    EXPECT_THAT(readFile(g_destFile), HasSubstr("buf size too short: bufSize(5) strSize(6)"));
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "S", "empty", buf, sizeof buf, " "), 0);
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "T", "name", buf, sizeof buf, " "), 1);
    EXPECT_STREQ(buf, "gamma");

    UCfgStrList words;
    EXPECT_EQ(uCfgGetStrs(mCfg.c_str(), "S", "name", &words, " "), 1);
    ASSERT_EQ(words.length, 2);
    EXPECT_STREQ(words.tail->car->value, "beta");

    int n = 0;
    // The number is read from the leading digits, so "12abc" gives 12 rather than a failure.
    EXPECT_EQ(uCfgGetInt(mCfg.c_str(), "S", "num", &n, " "), 1);
    EXPECT_EQ(n, 12);
    UCfgIntList nums;
    EXPECT_EQ(uCfgGetInts(mCfg.c_str(), "S", "num", &nums, " "), 1);
    std::vector<int> got;
    for (UCfgIntCons* c = nums.head; c; c = c->cdr)
        got.push_back(c->car->value);
    // A word with no digits, "abc", becomes 0 and keeps its place in the list, so a caller cannot
    // tell it from a written 0.
    EXPECT_THAT(got, ElementsAre(12, -7, 0));

    EXPECT_EQ(uCfgGetInt(mCfg.c_str(), nullptr, "port", &n, " "), 1);
    EXPECT_EQ(n, 1);
    // A key after its section ended is not found.
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "S", "gamma", buf, sizeof buf, " "), 0);
    // Which message is logged depends on where the search ends. [S] is closed by the [T] header,
    // so the field is named as missing; [T] runs to the end of the file, so the next lookup
    // reports the section instead.
    EXPECT_THAT(readFile(g_destFile),
                HasSubstr("field find fail: file(" + mCfg + ") field(gamma)"));
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), "T", "nope", buf, sizeof buf, " "), 0);
    EXPECT_THAT(readFile(g_destFile),
                HasSubstr("section find fail: file(" + mCfg + ") section(T)"));
    EXPECT_EQ(uCfgGetStr(mCfg.c_str(), nullptr, "nope", buf, sizeof buf, " "), 0);
    EXPECT_THAT(readFile(g_destFile), HasSubstr("field find fail: file(" + mCfg + ") field\n"));
}

TEST_F(UCfg, SetRewritesOneValueAndKeepsABackup) {
    const std::string longLine = std::string(3000, 'L');
    // Holds what a rewrite could damage: a second "key" in the same section, a "key" in another
    // one, a line of 3000 characters, an empty line and a last line without newline.
    const std::string before =
        "# head\n[S]\nkey old # note\nkey second\n" + longLine + "\n\n[T]\nkey t\nlast";
    writeFile(mCfg, before);
    EXPECT_EQ(uCfgSetStr(mCfg.c_str(), "S", "KEY", "new", " "), 1);
    // The first "key" of [S] alone changes. It is written in the caller's spelling, with blank and
    // tab before the value, and its trailing comment is kept after another blank and tab.
    EXPECT_EQ(readFile(mCfg),
              "# head\n[S]\nKEY \tnew \t# note\nkey second\n" + longLine + "\n\n[T]\nkey t\nlast");
    EXPECT_EQ(readFile(mCfg + ".bak"), before);

    // The line in [T] has no comment, so nothing follows the value, and the keys of [S] are passed
    // over.
    EXPECT_EQ(uCfgSetInt(mCfg.c_str(), "T", "key", 42, " "), 1);
    EXPECT_THAT(readFile(mCfg), HasSubstr("[T]\nkey \t42\nlast"));
}

TEST_F(UCfg, SetOfAMissingKeyPutsTheFileBack) {
    const std::string before = "[S]\na 1\n[T]\nb 2\n";
    // The expected message follows the place where the search ends: the field when another header
    // closes the section or no section was given, the section when the file ends first or the
    // header is not there.
    const struct {
        const char* section;
        const char* field;
        const char* line;
    } cases[] = {
        {"S", "b", "field find fail: file("},
        {"T", "a", "section find fail: file("},
        {nullptr, "zz", "field find fail: file("},
        {"NONE", "a", "section find fail: file("},
    };
    for (const auto& c : cases) {
        writeFile(mCfg, before);
        // Removes the log of the case before. Otherwise its "field find fail" line could satisfy
        // the check of a later case.
        unlink(g_destFile);
        EXPECT_EQ(uCfgSetStr(mCfg.c_str(), c.section, c.field, "v", " "), 0) << c.field;
        EXPECT_EQ(readFile(mCfg), before);
        EXPECT_THAT(readFile(g_destFile), HasSubstr(c.line));
    }
    EXPECT_EQ(uCfgSetStr(path("missing.ini").c_str(), "S", "a", "v", " "), 0);
    EXPECT_THAT(readFile(g_destFile), HasSubstr("rename() error: fname("));
}

TEST_F(UCfg, EnvAndFloatOrder) {
    // The variable may be inherited from the environment. When it is not set, the call gives "."
    // and not null.
    unsetenv("UCFG_TEST_VAR");
    EXPECT_STREQ(uCfgGetEnv("UCFG_TEST_VAR"), ".");
    setenv("UCFG_TEST_VAR", "val", 1);
    EXPECT_STREQ(uCfgGetEnv("UCFG_TEST_VAR"), "val");

    // The conversion is checked on bytes: 1 2 3 4 must come out with 4 first and 1 last. Copying
    // with memcpy avoids reading the float through a pointer of another type.
    const unsigned char in[4] = {1, 2, 3, 4};
    float f;
    memcpy(&f, in, 4);
    float t = uHTONF(f);
    unsigned char out[4];
    memcpy(out, &t, 4);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
    float back = uNTOHF(t);
    // Compares the bits, since equality of floats would not prove that every byte came back.
    EXPECT_EQ(memcmp(&back, in, 4), 0);
}

} // namespace
