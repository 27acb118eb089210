// Every repository path README.md names exists in the source tree.
//
// A repository path is a word that starts with one of the repository's
// top-level folders and a slash (kTopFolders), in a backquoted text (a text
// may run over a line break; every word of it counts, so a command's
// arguments do too) or in an indented or fenced code block (up to a "#"
// comment). "<...>" placeholders and "*" stand for any part of one path
// component, and such a path must match at least one entry; a path that
// ends in "/" must be a folder. Left out: build outputs and run directories
// (`build/...`, `./build/...`, `hub/SLD_0.log`), names that are relative to
// the folder the text speaks of (`DbFile.h`, `corpus/`, `peers/spoke`), files
// of the top level itself (`CMakeLists.txt`) and paths in plain prose.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kTopFolders[] = {"include", "lib",   "src", "platform", "tests",
                                   "tools",   "bench", ".ci", "cmake"};

struct Named {
    int line;         // README line of the text that names it
    std::string path; // as written
};

bool isRepoPath(const std::string& w) {
    for (const char* top : kTopFolders) {
        const std::string pre = std::string(top) + "/";
        if (w.compare(0, pre.size(), pre) == 0)
            return true;
    }
    return false;
}

void addWords(const std::string& text, int line, std::vector<Named>* out) {
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        if (w.compare(0, 2, "./") == 0)
            w = w.substr(2);
        if (isRepoPath(w))
            out->push_back({line, w});
    }
}

// The repository paths a Markdown text names, with their line numbers.
std::vector<Named> namedPaths(const std::string& md) {
    std::vector<Named> out;
    std::istringstream in(md);
    std::string line, span;
    int no = 0, spanFrom = 0;
    bool inSpan = false, fenced = false, blank = true;
    while (std::getline(in, line)) {
        ++no;
        if (!inSpan && line.compare(0, 3, "```") == 0) {
            fenced = !fenced;
            continue;
        }
        // Code: a fenced block, or an indented one (after a blank line or
        // another code line; list items continue with two blanks).
        const bool indented = line.compare(0, 4, "    ") == 0 || (!line.empty() && line[0] == '\t');
        if (!inSpan && (fenced || (indented && blank))) {
            std::string code = line.substr(0, line.find(" #"));
            addWords(code, no, &out);
            continue;
        }
        blank = line.find_first_not_of(" \t") == std::string::npos;
        for (char c : line) {
            if (c != '`') {
                if (inSpan)
                    span += c;
                continue;
            }
            if (inSpan)
                addWords(span, spanFrom, &out);
            inSpan = !inSpan;
            span.clear();
            spanFrom = no;
        }
        if (inSpan)
            span += ' ';
    }
    return out;
}

// One path component against a pattern component: "*" matches any run of
// characters, everything else itself.
bool componentMatches(const char* pat, const char* name) {
    if (*pat == '\0')
        return *name == '\0';
    if (*pat == '*')
        return componentMatches(pat + 1, name) ||
               (*name != '\0' && componentMatches(pat, name + 1));
    return *pat == *name && componentMatches(pat + 1, name + 1);
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c != '/') {
            cur += c;
        } else if (!cur.empty()) {
            parts.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

bool existsBelow(const std::string& dir, const std::vector<std::string>& parts, size_t at,
                 bool wantDir) {
    struct stat st;
    if (at == parts.size())
        return stat(dir.c_str(), &st) == 0 && (!wantDir || S_ISDIR(st.st_mode));
    if (parts[at].find('*') == std::string::npos)
        return existsBelow(dir + "/" + parts[at], parts, at + 1, wantDir);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (found || e->d_name[0] == '.')
            continue;
        if (componentMatches(parts[at].c_str(), e->d_name))
            found = existsBelow(dir + "/" + e->d_name, parts, at + 1, wantDir);
    }
    closedir(d);
    return found;
}

// The path as a pattern ("<...>" becomes "*") matches an entry below root.
bool existsInTree(const std::string& root, const std::string& path) {
    std::string pat;
    for (size_t i = 0; i < path.size(); ++i) {
        size_t close = path[i] == '<' ? path.find('>', i) : std::string::npos;
        if (close != std::string::npos) {
            pat += '*';
            i = close;
        } else {
            pat += path[i];
        }
    }
    return existsBelow(root, split(pat), 0, pat.back() == '/');
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kSource = VORM_TEST_SOURCE_DIR;

TEST(ReadmePaths, EveryRepositoryPathTheReadmeNamesExists) {
    for (const char* top : kTopFolders)
        ASSERT_TRUE(existsInTree(kSource, std::string(top) + "/")) << top;
    const std::string md = readFile(kSource + "/README.md");
    ASSERT_FALSE(md.empty());
    const std::vector<Named> named = namedPaths(md);
    // A reader that found next to nothing would pass whatever the README says.
    EXPECT_GE(named.size(), 40u);
    for (const Named& n : named)
        EXPECT_TRUE(existsInTree(kSource, n.path)) << "README.md:" << n.line << ": " << n.path;
}

TEST(ReadmePaths, PathsAreFoundInSpansAndCodeAndNowhereElse) {
    const std::string md = "The records are in `include/Sld/ZurOra.h` and\n"
                           "`include/<Library>/`; run `tests/tools/ns-run ./build/x/y` or\n"
                           "`.ci/format --check`. A span may break `lib/Bk\n"
                           "platform/local`. Prose lib/Gen is left out, as are\n"
                           "`build/local-run/<time>/`, `*Bench.cpp`, `DbFile.h`, `bench` and\n"
                           "`CMakeLists.txt`.\n"
                           "\n"
                           "    tests/fuzz/run.sh 240 build/fuzz   # not tools/x\n"
                           "    ./platform/local/run --demo\n"
                           "- a list item\n"
                           "    continued, not code: src/Nothing\n"
                           "```\n"
                           "cmake/VormLibrary.cmake\n"
                           "```\n";
    const std::vector<Named> got = namedPaths(md);
    const std::vector<std::pair<int, std::string>> want = {{1, "include/Sld/ZurOra.h"},
                                                           {2, "include/<Library>/"},
                                                           {2, "tests/tools/ns-run"},
                                                           {3, ".ci/format"},
                                                           {3, "lib/Bk"},
                                                           {3, "platform/local"},
                                                           {8, "tests/fuzz/run.sh"},
                                                           {9, "platform/local/run"},
                                                           {13, "cmake/VormLibrary.cmake"}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].line, want[i].first) << i;
        EXPECT_EQ(got[i].path, want[i].second) << i;
    }
}

TEST(ReadmePaths, PlaceholdersAndStarsMatchAnyEntryAndAFolderMustBeOne) {
    const struct {
        const char* path;
        bool exists;
    } cases[] = {
        {"include/ZurOra/ZurOra.h", true},
        {"include/Sld/ZurOra.h", false}, // where it was before it moved
        {"tests/<Library>/<Area>Test.cpp", true},
        {"tests/<Library>/NoSuch<Area>Test.cpp", false},
        {"tests/fuzz/*Fuzz.cpp", true},
        {"lib/Bk/", true},
        {"lib/Bk", true},
        {"include/ZurOra/ZurOra.h/", false},
        {"platform/<part>/README.md", true},
        {"platform/<part>/NO_SUCH.md", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(existsInTree(kSource, c.path), c.exists) << c.path;
}

} // namespace
