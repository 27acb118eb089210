// The local run as its user meets it, vorm-local driven from outside as a
// terminal would: Ctrl-C (SIGINT to its process group) ends it within two
// seconds wherever it waits, start-up and demonstration included, with the
// stop report; a full disk, the run directory's or the database files', is
// named in one line with its path and ends the run; and a database host
// taken down and brought back with the commands the README gives shows in
// DBHA's events, the processes' logs and the status table.
#include "E2e.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// vorm-local in a process group of its own, as a shell starts a foreground
// job, its output (standard output and error) read back here and its
// standard input a pipe.
class LocalRun {
  public:
    explicit LocalRun(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv = {std::string(VORM_TEST_BINARY_DIR) +
                                         "/platform/local/vorm-local"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            setpgid(0, 0);
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(126);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> a;
            for (std::string& s : argv)
                a.push_back(&s[0]);
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        if (mPid > 0)
            setpgid(mPid, mPid);
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        fcntl(mOut, F_SETFL, O_NONBLOCK);
    }
    ~LocalRun() {
        if (mPid > 0 && !mEnded) {
            kill(-mPid, SIGKILL);
            int st;
            waitpid(mPid, &st, 0);
        }
        if (mIn >= 0)
            close(mIn);
        if (mOut >= 0)
            close(mOut);
    }
    pid_t pid() const { return mPid; }
    const std::string& output() {
        read();
        return mText;
    }
    // The output holds text (after `from`) within ms.
    bool waitFor(const std::string& text, int ms, size_t from = 0) {
        const auto t0 = Clock::now();
        for (;;) {
            read();
            if (mText.find(text, from) != std::string::npos)
                return true;
            if (secondsSince(t0) * 1000 >= ms || ended())
                return mText.find(text, from) != std::string::npos;
            usleep(20000);
        }
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(write(mIn, l.data(), l.size()), (ssize_t)l.size());
    }
    // What a terminal does on Ctrl-C.
    void ctrlC() { kill(-mPid, SIGINT); }
    // Its exit status once it has ended within ms, -1 if it has not.
    int waitExit(int ms) {
        const auto t0 = Clock::now();
        while (!ended()) {
            if (secondsSince(t0) * 1000 >= ms)
                return -1;
            usleep(5000);
        }
        read();
        return mStatus;
    }

  private:
    void read() {
        char b[65536];
        for (;;) {
            const ssize_t n = ::read(mOut, b, sizeof b);
            if (n <= 0)
                return;
            mText.append(b, (size_t)n);
        }
    }
    bool ended() {
        if (mEnded)
            return true;
        int st = 0;
        if (waitpid(mPid, &st, WNOHANG) == mPid) {
            mEnded = true;
            mStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return mEnded;
    }
    pid_t mPid = -1;
    int mIn = -1, mOut = -1;
    std::string mText;
    bool mEnded = false;
    int mStatus = -1;
};

// A child of vorm-local whose arguments `is` accepts; -1 when there is none.
pid_t childOf(pid_t parent, const std::function<bool(const std::vector<std::string>&)>& is) {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    for (dirent* e = d ? readdir(d) : nullptr; e != nullptr && found < 0; e = readdir(d)) {
        const pid_t p = (pid_t)atoi(e->d_name);
        if (p <= 0)
            continue;
        std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(st, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || atoi(line.c_str() + close + 4) != parent)
            continue;
        std::ifstream cl("/proc/" + std::string(e->d_name) + "/cmdline");
        std::vector<std::string> argv;
        for (std::string a; std::getline(cl, a, '\0');)
            argv.push_back(a);
        if (!argv.empty() && is(argv))
            found = p;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

bool isHub(const std::vector<std::string>& a) {
    const std::string vorm = "/src/VORM/vorm";
    return a[0].size() > vorm.size() &&
           a[0].compare(a[0].size() - vorm.size(), vorm.size(), vorm) == 0 && a.back() == "0";
}

bool isDbrm(const std::vector<std::string>& a) {
    for (size_t i = 0; i + 1 < a.size(); i++)
        if (a[i] == "-r" && a[i + 1] == "dbrm")
            return true;
    return false;
}

// The platform a run made is gone: its configuration segment removed.
bool platformGone() {
    return shmget(0x5001, 0, 0) < 0;
}

// Writes into dir's file system until it is full.
void fill(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << dir << ": " << strerror(errno);
    std::string chunk(1 << 20, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // What is left of a last block.
    while (write(fd, chunk.data(), 512) > 0) {
    }
    close(fd);
}

// A tmpfs of `size` on dir, gone with the test's mount namespace (the
// scenarios run in namespaces of their own).
void mountSmall(const std::string& dir, const char* size) {
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mount("vorm-small", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()),
              0)
        << dir << ": " << strerror(errno);
}

std::string runDirOf(const char* name) {
    const std::string base = e2e::options().runDir;
    return base + "/" + name;
}

// Ctrl-C wherever the run waits: in its start-up, in a demonstration whose
// hub answers nothing, and in one whose rows never reach the database (DBRM
// frozen), each as a terminal sends it to the foreground job.
TEST(LocalRun, CtrlCStopsItWithinTwoSecondsWhereverItWaits) {
    const struct {
        const char* name;
        const char* at; // the line after which Ctrl-C comes
        // The process frozen once the platform is up, if any.
        std::function<bool(const std::vector<std::string>&)> freeze;
        std::vector<const char*> report; // what the stop report says
    } cases[] = {
        {"start-up", "starting the hub", nullptr, {"start-up interrupted", "interrupted"}},
        {"hub-frozen", "] demonstration", isHub, {"interrupted during the demonstration"}},
        {"dbrm-frozen",
         "locations found by search",
         isDbrm,
         {"interrupted during the demonstration"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = runDirOf(c.name);
        LocalRun run({"--demo", "--run-dir", dir});
        if (c.freeze) {
            ASSERT_TRUE(run.waitFor("the platform is up", 60000)) << run.output();
            const pid_t p = childOf(run.pid(), c.freeze);
            ASSERT_GT(p, 0) << "not found under vorm-local";
            ASSERT_EQ(kill(p, SIGSTOP), 0);
        }
        ASSERT_TRUE(run.waitFor(c.at, 60000)) << run.output();
        // Into the wait that follows the line.
        usleep(300000);
        const auto t0 = Clock::now();
        run.ctrlC();
        const int status = run.waitExit(10000);
        const double took = secondsSince(t0);
        e2e::figure(std::string("ctrl_c_to_end_s_") + c.name, took, "s");
        ASSERT_NE(status, -1) << "still running 10 s after Ctrl-C:\n" << run.output();
        EXPECT_LT(took, 2.0) << run.output();
        EXPECT_EQ(status, 1);
        const std::string& out = run.output();
        for (const char* r : c.report)
            EXPECT_NE(out.find(r), std::string::npos) << r << "\n" << out;
        EXPECT_NE(out.find("processes, each by its own pid"), std::string::npos) << out;
        EXPECT_NE(out.find("kept      logs and database files in " + dir), std::string::npos)
            << out;
        EXPECT_NE(out.find("done; interrupted"), std::string::npos) << out;
        EXPECT_TRUE(platformGone()) << "the configuration segment stayed";
    }
}

// A full disk is one line with its path, and an end with the stop report:
// full from the start (nothing started), filled while the demonstration
// waits for a frozen hub, filled while the run runs, and the database
// files' own file system filled while it runs.
TEST(LocalRun, FullDiskIsNamedAndEndsTheRun) {
    const struct {
        const char* name;
        const char* size;     // of the run directory's tmpfs; null: none
        const char* dbSize;   // of the database directory's tmpfs; null: none
        bool demo;            // --demo
        const char* fillAt;   // the line after which the file system fills; null: full already
        bool freezeHub;       // the demonstration waits
        const char* fullPath; // "" the run directory, "/db" the database directory
    } cases[] = {
        {"at-start", "512k", nullptr, true, nullptr, false, ""},
        {"in-demo", "256m", nullptr, true, "] demonstration", true, ""},
        {"running", "256m", nullptr, false, "running; Ctrl-C", false, ""},
        {"db-running", nullptr, "64m", false, "running; Ctrl-C", false, "/db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = runDirOf(c.name);
        if (c.size != nullptr) {
            ASSERT_NO_FATAL_FAILURE(mountSmall(dir, c.size));
        }
        if (c.dbSize != nullptr) {
            ASSERT_NO_FATAL_FAILURE(mountSmall(dir + "/db", c.dbSize));
        }
        std::vector<std::string> args = {"--run-dir", dir};
        if (c.demo)
            args.push_back("--demo");
        LocalRun run(args);
        Clock::time_point filled = Clock::now();
        if (c.fillAt != nullptr) {
            if (c.freezeHub) {
                ASSERT_TRUE(run.waitFor("the platform is up", 60000)) << run.output();
                const pid_t hub = childOf(run.pid(), isHub);
                ASSERT_GT(hub, 0);
                ASSERT_EQ(kill(hub, SIGSTOP), 0);
            }
            ASSERT_TRUE(run.waitFor(c.fillAt, 60000)) << run.output();
            ASSERT_NO_FATAL_FAILURE(fill(dir + c.fullPath));
            filled = Clock::now();
        }
        const std::string line = "the disk is full: " + dir + c.fullPath + " has ";
        ASSERT_TRUE(run.waitFor(line, 10000)) << run.output();
        const int status = run.waitExit(10000);
        const double took = secondsSince(filled);
        e2e::figure(std::string("full_disk_to_end_s_") + c.name, took, "s");
        ASSERT_NE(status, -1) << "still running 10 s after the line:\n" << run.output();
        EXPECT_EQ(status, 1);
        const std::string& out = run.output();
        EXPECT_NE(out.find("nothing more can be logged or stored there, so the run stops"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("done; the disk is full"), std::string::npos) << out;
        if (c.fillAt == nullptr) {
            EXPECT_EQ(out.find("starting the HA daemon"), std::string::npos)
                << "nothing started on a full disk";
        } else {
            EXPECT_NE(out.find("processes, each by its own pid"), std::string::npos) << out;
        }
        EXPECT_TRUE(platformGone());
        if (c.dbSize != nullptr)
            umount2((dir + "/db").c_str(), MNT_DETACH);
        if (c.size != nullptr)
            umount2(dir.c_str(), MNT_DETACH);
    }
}

// The status table printed on "status" once its text shows `want`, within
// ms (the table is asked again while it does not).
bool statusShows(LocalRun& run, const std::string& want, int ms, std::string* table) {
    const auto t0 = Clock::now();
    for (;;) {
        const size_t from = run.output().size();
        run.send("status");
        if (!run.waitFor("  configuration   ", 10000, from))
            return false;
        *table = run.output().substr(from);
        if (table->find(want) != std::string::npos)
            return true;
        if (secondsSince(t0) * 1000 >= ms)
            return false;
        usleep(200000);
    }
}

// A DOZOR of its own that inserts two keys and deletes one the
// demonstration inserted, then leaves: the changes a host that is down
// misses. Its answers, one JSON line each.
std::string changeKeys(const std::string& dir) {
    const std::string cmd =
        std::string(VORM_TEST_BINARY_DIR) +
        "/platform/peers/user/vorm-user -a 127.0.0.10 -p 30009 -t 3 -i 0 -e 'register dozor 1 "
        "DOZOR' -e 'insert sip:away1@vorm.local sip:away2@vorm.local' -e 'delete "
        "sip:user1@vorm.local' </dev/null >" +
        dir + "/changer.json 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(dir + "/changer.json");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Host 1 taken down with the run's command, changes made meanwhile, and
// host 1 brought back caught up ("up") or as it is ("back"): DBHA's events
// reach the hub and the worker, which move to host 2 and stay there, and
// the status table says at each step what each host is, what DBHA and the
// processes made of it, and whether host 1 lacks what host 2 holds.
TEST(LocalRun, HostTakenDownAndBroughtBackIsSeen) {
    const struct {
        const char* back;       // the command that brings host 1 back
        const char* database1;  // host 1's row once it is back
        const char* comparison; // the hosts compared once it is back
    } cases[] = {
        {"up",
         "  database 1      up; MARKED by the hub as having missed location changes "
         "(until a pass over it finds nothing to repair); 51 location rows",
         "the same 51 location keys"},
        {"back",
         "  database 1      up; MARKED by the hub as having missed location changes "
         "(until a pass over it finds nothing to repair); 50 location rows",
         "DIFFER: 1 location key(s) only on host 1 (sip:user1@vorm.local), 2 only on host 2 "
         "(sip:away1@vorm.local, ...)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.back);
        const std::string dir = runDirOf(c.back);
        LocalRun run({"--run-dir", dir});
        ASSERT_TRUE(run.waitFor("running; Ctrl-C", 60000)) << run.output();
        // DBHA links to the hub and the worker itself, maybe after the run
        // says it is running: both links answered before the host goes.
        const std::string dbhaLog = dir + "/dbha.json";
        auto dbhaLinks = [&] {
            std::ifstream f(dbhaLog);
            size_t n = 0;
            for (std::string l; std::getline(f, l);)
                n += l.find("\"dir\":\"in\",\"id\":-3,") != std::string::npos ? 1 : 0;
            return n;
        };
        for (int i = 0; i < 300 && dbhaLinks() < 2; ++i)
            usleep(100000);
        ASSERT_GE(dbhaLinks(), 2u) << dbhaLog;
        size_t from = run.output().size();
        run.send("host 1 down");
        ASSERT_TRUE(run.waitFor("DBHA: database abnormal, host 2 named to use (DB_NORMAL => "
                                "DB_ABNORMAL, sent to 2 processes)",
                                5000, from))
            << run.output().substr(from);
        EXPECT_NE(run.output().find("database host 1 is down (was up)", from), std::string::npos);
        // Each instance heard it, and moved to host 2.
        for (const char* log : {"/hub/SLD_0.log", "/worker/SLD_1.log"}) {
            std::ifstream f(dir + log);
            const std::string text((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("DB STATUS CHANGED: [DB_NORMAL] => [DB_ABNORMAL]"),
                      std::string::npos)
                << log;
            EXPECT_NE(text.find("XDI_CHG_DBHOST succeed: dbHostIdx=1"), std::string::npos) << log;
        }
        const std::string answers = changeKeys(dir);
        EXPECT_NE(answers.find("\"key\":\"sip:away2@vorm.local\",\"wcard\":0,\"vdn\":\"\","
                               "\"result\":1"),
                  std::string::npos)
            << answers;
        EXPECT_NE(answers.find("\"key\":\"sip:user1@vorm.local\",\"wcard\":0,\"vdn\":\"\","
                               "\"result\":1"),
                  std::string::npos)
            << answers;
        // Host 1 lacks what DBRM kept for it meanwhile.
        std::string table;
        ASSERT_TRUE(statusShows(run,
                                "  hosts compared  DIFFER: 1 location key(s) only on host 1 "
                                "(sip:user1@vorm.local), 2 only on host 2 (sip:away1@vorm.local",
                                10000, &table))
            << table;
        for (const char* want :
             {"  database 1      DOWN: takes no connection, open ones fail (db/host1.down); ",
              " commits of host 2 not applied yet; MARKED by the hub as having missed location "
              "changes",
              "  database 2      up; ",
              "  DBHA            sees host 1 down, host 2 up; database abnormal, host 2 named last",
              "  hub's host      host 2, as DBHA named it at ",
              "  worker's host   host 2, as DBHA named it at "})
            EXPECT_NE(table.find(want), std::string::npos) << want << "\n" << table;

        from = run.output().size();
        run.send(std::string("host 1 ") + c.back);
        ASSERT_TRUE(run.waitFor("DBHA: database normal, host 2 named to use (DB_ABNORMAL => "
                                "DB_NORMAL, sent to 2 processes)",
                                5000, from))
            << run.output().substr(from);
        ASSERT_TRUE(statusShows(run, c.comparison, 10000, &table)) << table;
        for (const char* want : {c.database1,
                                 "  DBHA            sees host 1 up, host 2 up; "
                                 "database normal, host 2 named last",
                                 "  hub's host      host 2, as DBHA named it at "})
            EXPECT_NE(table.find(want), std::string::npos) << want << "\n" << table;

        run.send("stop");
        EXPECT_EQ(run.waitExit(10000), 0) << run.output();
        EXPECT_NE(run.output().find("] done\n"), std::string::npos) << run.output();
        // DBHA's two events, each sent to both processes.
        std::ifstream f(dir + "/dbha.json");
        int down = 0, normal = 0;
        for (std::string l; std::getline(f, l);) {
            down += l.find("\"dir\":\"out\"") != std::string::npos &&
                    l.find("\"body\":{\"type\":1,\"dbHostIdx\":1,\"cur\":4,\"old\":2}") !=
                        std::string::npos;
            normal += l.find("\"dir\":\"out\"") != std::string::npos &&
                      l.find("\"body\":{\"type\":1,\"dbHostIdx\":1,\"cur\":2,\"old\":4}") !=
                          std::string::npos;
        }
        EXPECT_EQ(down, 2);
        EXPECT_EQ(normal, 2);
    }
}

} // namespace
