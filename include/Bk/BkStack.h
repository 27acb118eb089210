// Stack-trace dumps: a process writes its own stack (with the arguments and
// locals of the innermost frames) into its log by running a debugger against
// itself, or writes a core file of itself without ending.
//
// The debugger runs from an argument vector (never through a shell) with a
// command file and an output file made by mkstemp under /tmp; the output is
// copied line by line into the log as CRIT lines and both files are removed.
// The calling thread blocks while the debugger runs.
#ifndef VORM_BKSTACK_H
#define VORM_BKSTACK_H

#include "BkType.h"

#include <sys/types.h>

class BkStackTrace {
  public:
    // Works the executable's path out of the command line: argv[0] when it
    // is absolute, else the current directory and argv[0]; empty when none
    // fits the 256-byte record.
    BkStackTrace(int argc, char** argv);
    // A new object, or null (nothing kept) when no path could be worked out.
    static BkStackTrace* create(int argc, char** argv);

    // 0 dumped; 2 no path or no command file; 5 gdb failed; 6 no gdb.
    BkRtn dumpLogWtGDB();
    // 4 (not 0) after a successful run; 2 no path; 5 dbx failed; 6 no dbx.
    BkRtn dumpLogWtDBX();
    // Both dumps; 0 when the gdb dump gave 0, else the dbx dump's result.
    BkRtn dumpLogAll();
    // Attaches gdb, writes the core, detaches: the process keeps running.
    // 1 bad name; 5 no gdb; otherwise the gdb run's result.
    BkRtn dumpCoreFile(const char* corefile);

    BkRtn executeGDB(const char* batchcommand);
    Boolean dumpLogFromLogFile(const char* file);
    Boolean deleteFile(const char* file);
    Boolean chmodFile(const char* file, mode_t mode);

    char mExecutableFileName[256];
};

BkRtn bkStackTraceInit(int argc, char** argv, BkStackTrace** stkTrc);
BkRtn bkStackTraceDumpLogWtGDB(BkStackTrace* stkTrc);
BkRtn bkStackTraceDumpLogWtDBX(BkStackTrace* stkTrc);
BkRtn bkStackTraceDumpLogAll(BkStackTrace* stkTrc);
BkRtn bkStackTraceDumpCoreFile(BkStackTrace* stkTrc, const char* corefile);

// Test hook: the debugger programs to run (looked up in PATH when they hold
// no slash). Null restores "gdb" or "dbx".
void bkStackTraceSetDebuggers(const char* gdbProg, const char* dbxProg);

#endif
