// Inside the local platform: what its files share. LocalPlatform.cpp holds
// the object and its configuration, LocalProcesses.cpp starts and stops the
// processes, LocalObserve.cpp observes them.
#ifndef VORM_LOCALINTERNAL_H
#define VORM_LOCALINTERNAL_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vormlocal {
namespace local {

using Clock = std::chrono::steady_clock;

const int kPollMs = 20;

long long msSince(Clock::time_point t0);
void pause(int ms);
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);
std::vector<std::string> words(const std::string& line);
bool mkdirs(const std::string& path);
bool exists(const std::string& path);
std::string randomSecret();
std::string upper(std::string s);
// A socket listens on ip:port (the kernel's table, no connection made).
bool tcpListening(const std::string& ip, int port);
// Where sipRequest finds vorm-sipcli.
std::string& sipClientPath();
// What sipRequest asks while it waits for its client: true ends the wait
// (the last Platform's Options::interrupted).
std::function<bool()>& stopCheck();

// How a child starts.
struct ChildStart {
    std::vector<std::string> argv; // argv[0] a path, or a name looked up in PATH (searchPath)
    bool searchPath = false;
    int in = -1;          // its standard input; -1: /dev/null
    std::string outPath;  // its standard output and error, appended (made 0644)
    bool needOut = false; // without outPath open it gives up (exit 126); else they stay as they are
    int outFd = -1;       // with no outPath: its standard output, the error going to /dev/null
    // A process group of its own, killed with the thread that starts it.
    bool ownGroup = false;
    std::string cwd;                  // changed to, when given (exit 126 when it cannot)
    std::function<bool()> beforeExec; // in the child, last; false: it gives up (exit 126)
};
// The one place a child is started (fork, then exec): it inherits its three
// standard descriptors and nothing else. Its pid, or -1 with the reason.
pid_t startChild(const ChildStart& c, std::string* why);

} // namespace local
} // namespace vormlocal

#endif
