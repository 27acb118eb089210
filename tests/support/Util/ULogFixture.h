// Test fixture for the logging: puts every piece of logging state back to a
// known start and gives each test its own directory under /tmp, removed with
// all it holds when the test ends.
#ifndef VORM_TEST_ULOGFIXTURE_H
#define VORM_TEST_ULOGFIXTURE_H

#include "ULog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Gives each test a clean start on logging variables that outlive it. SetUp makes the directory,
// resets those variables and only then points g_destFile at test.log in mDir, since the reset
// itself writes "./temp.log" there. TearDown resets again first, so the log descriptors are closed
// before the tree is deleted.
class ULogFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ulogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        resetLogState();
        snprintf(g_destFile, sizeof g_destFile, "%s/test.log", mDir.c_str());
    }
    void TearDown() override {
        resetLogState();
        removeTree(mDir);
    }

    // Removes a directory and everything under it.
    static void removeTree(const std::string& dir) {
        // mDir is still empty when mkdtemp failed in SetUp, and TearDown runs even then.
        if (dir.empty())
            return;
        // FTW_DEPTH visits contents before their directory, which remove() needs empty; FTW_PHYS
        // keeps the walk from following symbolic links out of the tree. A failed remove() returns
        // nonzero and stops the walk.
        nftw(
            dir.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    static void resetLogState() {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        if (m_destFd >= 0)
            close(m_destFd);
        if (m_msgFd >= 0)
            close(m_msgFd);
        // Here 0 means no socket, while the two file descriptors above use -1.
        if (m_netFd > 0)
            close(m_netFd);
        m_destFd = m_msgFd = -1;
        m_netFd = 0;
        bLogNetFlag = uFalse;
        m_seqNo = 0;
        m_bkupNo = 1;
        g_logSize = 4000000;
        m_msgFile[0] = 0;
        m_tag[0] = 0;
        m_defTag[0] = 0;
        m_portNum = 0;
        snprintf(g_destFile, sizeof g_destFile, "./temp.log");
        snprintf(g_destAddr, sizeof g_destAddr, "localhost");
        snprintf(g_blkName, sizeof g_blkName, "BLK");
        g_instId = 3;
    }

    std::string path(const std::string& name) const { return mDir + "/" + name; }

    // A file that cannot be opened reads as an empty string, so pair this with exists() to tell
    // the two apart.
    static std::string readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void writeFile(const std::string& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static bool exists(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }

    std::string mDir;
};

#endif
