// Fuzz target: the logging's level file and its keyword commands.
//
// Input: the level-file text, then (after a NUL byte) keyword commands, one
// per line, each applied with uLogSet in its sized, unsized and
// caller's-words forms; every line of both parts is also split as a
// "destfile:" value. Checked: the sized error text stays inside the size it
// was given, and the split texts fit the 256-byte buffer.
//
// The text is outside input for the logging, but this harness keeps it away
// from the machine: '/' is replaced (every log file lands in the private
// working directory), the environment is emptied, and no collector address
// survives ("destaddr" lines are dropped), so nothing is resolved or sent.
#include "ULog.h"
#include "ULogOpen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::string g_dir;

std::string tame(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        std::string line = text.substr(i, e == std::string::npos ? std::string::npos : e - i);
        i = e == std::string::npos ? text.size() : e + 1;
        size_t k = line.find_first_not_of(" \t");
        if (k != std::string::npos && strncasecmp(line.c_str() + k, "destaddr", 8) == 0)
            continue;
        for (char& c : line)
            if (c == '/')
                c = '_';
        out += line + "\n";
    }
    return out;
}

void splitPath(const std::string& line) {
    xc8* dir = nullptr;
    xc8* file = nullptr;
    uLogPathInfo(line.c_str(), &dir, &file);
    if (dir != nullptr)
        check(std::strlen(dir) < 256, "directory text too long");
    if (file != nullptr)
        check(std::strlen(file) < 256, "file text too long");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ulog-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    if (chdir(tmpl) != 0)
        return 1;
    clearenv();
    setenv("PELO_HOME", tmpl, 1);
    // uLogOpen prints its banner on every call.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        dup2(devnull, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t nul = all.find('\0');
    std::string level = tame(all.substr(0, nul));
    std::string cmds = nul == std::string::npos ? std::string() : all.substr(nul + 1);

    FILE* f = std::fopen("lev.ini", "w");
    if (f == nullptr)
        return 0;
    std::fwrite(level.data(), 1, level.size(), f);
    std::fclose(f);
    uLogOpen("BLK", 3, "lev.ini", nullptr);
    // No terminal and no collector stream from the fuzzed words. A large
    // backup count with a small size limit (left by an earlier input) makes
    // every line a rotation through that many renames: time, not a fault.
    g_logLev &= ~(xui32)(LOG_TTY | LOG_NET);
    if (m_bkupNo > 4)
        m_bkupNo = 4;

    size_t i = 0;
    while (i <= cmds.size()) {
        size_t e = cmds.find('\n', i);
        std::string cmd = cmds.substr(i, e == std::string::npos ? std::string::npos : e - i);
        i = e == std::string::npos ? cmds.size() + 1 : e + 1;
        char box[40];
        std::memset(box, '#', sizeof box);
        const size_t room = cmd.empty() ? 0 : static_cast<unsigned char>(cmd[0]) % 33;
        uLogSet(cmd.c_str(), box, room);
        for (size_t k = room; k < sizeof box; k++)
            check(box[k] == '#', "uLogSet wrote past its size");
        char err[ULOG_ERR_LEN];
        uLogSet(cmd.c_str(), err);
        xui32 lev = 0, mask = 0;
        uLogSet(cmd.c_str(), &lev, &mask);
        g_logLev &= ~(xui32)(LOG_TTY | LOG_NET);
        splitPath(cmd);
    }
    i = 0;
    while (i < level.size()) {
        size_t e = level.find('\n', i);
        splitPath(level.substr(i, e == std::string::npos ? std::string::npos : e - i));
        i = e == std::string::npos ? level.size() : e + 1;
    }
    uLogClose();
    return 0;
}
