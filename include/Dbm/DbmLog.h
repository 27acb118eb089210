// Log wrappers of the database status library, through which every one of
// its lines goes, and full-length descriptor reads and writes.
//
// A line is written only when logMask has a bit of g_procMask and logLevel a
// bit of g_logLev; it is composed as "<func>> " and the formatted message in
// a 10240-byte buffer (cut to fit) and handed to uLogGen as plain text, so a
// percent sign in the message reaches the log unchanged.
#ifndef VORM_DBMLOG_H
#define VORM_DBMLOG_H

#include "ComType.h"

#include <sys/types.h>

#define DBM_LOG_BUF_SIZE 10240

// Every line of the library: its source name and function as given, under
// the application's module bit.
#define DBMLOG(file, lev, func, ...)                                                               \
    dbmLogMsg((file), __LINE__, (func), LOG_APP, (lev), __VA_ARGS__)

// Append " [thr#<id>]" to every line; set by dbmLogOpen.
extern Boolean g_DbmThrIdPrn;

xi32 dbmLogOpen(char* blkName, int instId, Boolean dbmThrIdPrn);
void dbmLogClose();
void dbmLogMsg(const char* file, const int line, const char* func, const int logMask,
               const int logLevel, const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// As dbmLogMsg, followed by ": <text of errno at the call>".
void dbmLogSys(const char* file, const int line, const char* func, const int logMask,
               const int logLevel, const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// All n bytes, repeating interrupted calls; n, or -1 after a logged error.
ssize_t dbmWriten(int fd, const void* vptr, size_t n);
// Up to n bytes, stopping early only at end of file; the count read, or -1.
ssize_t dbmReadn(int fd, void* vptr, size_t n);

#endif
