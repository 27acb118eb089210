// Logging: one function, uLogGen, writes every line. g_logLev holds the level,
// line-format and destination bits, g_procMask one bit per library. uLogGen
// does not filter: call sites test both words first (see ULOG below).
//
// Destinations are standard output (TTY), the log file g_destFile rotated by
// size into old copies (FILE), and a datagram stream to a log collector (NET,
// which takes the place of the file while it is on). Lines of the MSGBD level
// go to a separate message-body file. uLogSet changes both words from a
// command of keywords; uLogOpen (ULogOpen.h) sets everything up from the
// level file at start-up.
#ifndef VORM_ULOG_H
#define VORM_ULOG_H

#include "ComType.h"

#include <cstdio>
#include <new>

// Destinations.
#define LOG_FILE 0x1
#define LOG_NET 0x2
#define LOG_TTY 0x4
// Line format.
#define LOG_SEQNO 0x10
#define LOG_YEAR 0x20
#define LOG_DATE 0x40
#define LOG_ONCEOPEN 0x80
// Levels.
#define LOG_INFO 0x100
#define LOG_WARN 0x200
#define LOG_MIN 0x400
#define LOG_MAJ 0x800
#define LOG_CRIT 0x1000
#define LOG_DEB0 0x10000
#define LOG_DEB1 0x20000
#define LOG_DEB2 0x40000
#define LOG_DEB3 0x80000
#define LOG_MSGHD 0x100000
#define LOG_MSGBD 0x200000

// Module bits of this system's libraries.
#define LOG_APP 0x1
#define LOG_LIBIPCA 0x8
#define LOG_LIBBK 0x10
#define LOG_LIBHA 0x20
#define LOG_LIBNCFG 0x80
#define LOG_LIBCFG 0x1000
#define LOG_LIBGS 0x4000
#define LOG_LIBXDI 0x40000

// Sizes of the fixed buffers of the logging state.
#define ULOG_PATH_LEN 128    // g_destFile, m_msgFile, g_destAddr
#define ULOG_BLKNAME_LEN 256 // g_blkName
#define ULOG_TAG_LEN 80      // m_tag, m_defTag
#define ULOG_CMD_LEN 512     // uLogSet's work buffer
#define ULOG_REC_LEN 100000  // one record: datagram head and line
#define ULOG_HEAD_LEN 80     // the datagram head at the start of a record
#define ULOG_LINE_MAX 99916  // characters of a line before its newline

extern xui32 g_logLev;
extern xui32 g_procMask;

// Process state of the logging. Set by uLogOpen/uMakeLogFile and read by
// uLogGen; open for the opening code of this library and for tests.
extern xi32 g_logSize;                // size limit of log, body and history files
extern xi32 m_bkupNo;                 // old copies kept by the rotation
extern xc8 g_destFile[ULOG_PATH_LEN]; // the log file
extern xc8 m_msgFile[ULOG_PATH_LEN];  // the message-body file
extern xc8 g_destAddr[ULOG_PATH_LEN]; // host of the log collector
extern xi32 m_portNum;                // UDP port of the log collector
extern int m_destFd;                  // log file kept open under ONCEOPEN
extern int m_msgFd;                   // message-body file, kept open
extern int m_netFd;                   // datagram socket; <= 0 means none
extern xi32 m_seqNo;                  // last sequence number written
extern xc8 g_blkName[ULOG_BLKNAME_LEN];
extern xi32 g_instId;
extern xc8 m_tag[ULOG_TAG_LEN];
extern xc8 m_defTag[ULOG_TAG_LEN];
extern Boolean bLogNetFlag; // the collector stream is open

xi32 uLogGen(xui32 lev, const xc8* pFile, xi32 line, const xc8* format, ...)
    __attribute__((format(printf, 4, 5)));

// With on, one descriptor is held in reserve from now on (uLogOpen asks for
// it): when the process runs out of descriptors, the log file of a line
// takes its place, so the line that reports it is still written. Off
// closes it.
void uLogKeepSpareFd(Boolean on);

// Files the system creates (log files, the message-body file, the level
// file, the crash record, database files) hold subscriber identities: they
// are created with this mode exactly, whatever the process's umask; 0640
// unless set (the system parameter LOG_FILE_MODE). Setting it gives the
// files this process has created so far the new mode too.
#define ULOG_FILE_MODE_DEFAULT 0640u
void uLogSetFileMode(xui32 mode);
xui32 uLogFileMode();
// An octal mode text ("0640", "600") into *mode; uFalse for anything else
// (empty, not octal, above 07777).
Boolean uLogParseMode(const xc8* text, xui32* mode);
// open() of a file the system may create: a file made by this call gets
// the mode above, one that exists is opened as it is. flags as for open()
// (O_CREAT is implied). -1 with errno on failure.
int uLogCreateOpen(const xc8* path, int flags);

// The call-site rule: the level bit and the module bit must both be set.
#define ULOG(lev, mod, ...)                                                                        \
    do {                                                                                           \
        if ((g_logLev & (lev)) && (g_procMask & (mod)))                                            \
            uLogGen((lev), __FILE_NAME__, __LINE__, __VA_ARGS__);                                  \
    } while (0)

// Keyword table of uLogSet, uLogGet and uLogFnGetKeywordInfo.
enum KeywordHolder { ULOG_LOGLEVEL = 0, ULOG_PROCMASK = 1 };

struct KeywordInfo {
    xc8 name[40];
    xi32 id;
    KeywordHolder holder;
};

#define ULOG_KEYWORD_ROWS 41
extern KeywordInfo m_keyword[ULOG_KEYWORD_ROWS]; // ends with an empty name

// Applies a keyword command ("+DEB0 -INFO LIBBK") to g_logLev/g_procMask.
// With pErr given an unknown word stops the command (0 and the reason in
// pErr); without it unknown words are passed over. Commands longer than 511
// characters are refused (result 0). The reason is written bounded by
// errSize; the two-argument form writes up to ULOG_ERR_LEN (256) bytes, so
// its pErr must hold that many.
#define ULOG_ERR_LEN 256
xi32 uLogSet(const xc8* cmd, xc8* pErr, xsize_t errSize);
xi32 uLogSet(const xc8* cmd, xc8* pErr);
// The same words applied to the caller's words; the globals stay.
xi32 uLogSet(const xc8* cmd, xui32* Level, xui32* Mask);
// Keyword names whose bits are set, each followed by a blank (static text).
xc8* uLogGet(xui32 LogLev, xui32 LogMask);
void uLogGetInfo(xui32* logLev, xi32* logSize, xui32* procMask, xc8** destFile, xc8** destAddr,
                 xi32* portNum);
xi32 uLogClose();
void uLogTag(const xc8* pTag);
KeywordInfo* uLogFnGetKeywordInfo(const xc8* ptr);

// One line to the collector only, head text pFile (cut to 79 characters).
xi32 uLogNet(const xc8* pFile, const xc8* format, ...) __attribute__((format(printf, 2, 3)));
// Text without time or newline to the log file and the collector.
xi32 uLogRaw(const xc8* pFile, const xc8* format, ...) __attribute__((format(printf, 2, 3)));

// Size-limited append open of a side file: a file over maxSize bytes is
// moved to "<path>.old" first.
FILE* uLogFileOpen(const xc8* pFile, int maxSize);
void uLogFileClose(FILE* fp);

// A text slice for the log stream. It never frees its buffer.
struct LogStrnBuf {
    xc8* mBuf;
    int mLen;
    LogStrnBuf() : mBuf(nullptr), mLen(0) {}
    // mBuf is null when the buffer could not be had.
    explicit LogStrnBuf(int len) : mBuf(new (std::nothrow) xc8[len]), mLen(0) {}
};

extern LogStrnBuf g_LogSNumBuf;  // 32-byte number text
extern LogStrnBuf g_LogSStrnBuf; // points at the caller's text

// Number and text holders: all return a shared global, used at once.
LogStrnBuf& LogHex(unsigned val);
LogStrnBuf& LogHex(unsigned val, int len);
LogStrnBuf& LogFloat(float val, int len);
LogStrnBuf& LogStrn(char* str, int len);
LogStrnBuf& LogStrn(unsigned char* str, int len);
LogStrnBuf& LogStrn(const char* str, int len);
LogStrnBuf& LogStrn(const unsigned char* str, int len);

#endif
