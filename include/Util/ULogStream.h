// A stream-style builder of log lines: set the head (level, source file,
// line) once, append texts and numbers with <<, end the line with LS_put.
// The gathered text goes out through uLogGen as one line; a text that fills
// the buffer goes out as a line of its own and appending goes on. Like
// uLogGen, the stream does not test g_logLev or g_procMask: the user does.
#ifndef VORM_ULOGSTREAM_H
#define VORM_ULOGSTREAM_H

#include "ULog.h"

enum LogStreamAction { LS_put = 0 };

class LogStream {
  public:
    LogStream();
    explicit LogStream(int size);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    void init(int size);
    void resize(int size);
    LogStream& head(unsigned level, const char* file, int line);
    LogStream& operator<<(LogStreamAction act);
    xi32 put();
    char* cstr();
    void clearBuf() { mOffset = 0; }
    void clearAll();

    LogStream& operator<<(char ch);
    LogStream& operator<<(char* str) { return append(str); }
    LogStream& operator<<(unsigned char* str) { return append((const char*)str); }
    LogStream& operator<<(const char* str) { return append(str); }
    LogStream& operator<<(const unsigned char* str) { return append((const char*)str); }
    LogStream& operator<<(LogStrnBuf& strn);

    unsigned mLevel;
    const char* mFile; // empty until a head is set
    int mLine;
    char* mBuf; // mMaxSize + 10 bytes
    int mOffset;
    int mMaxSize;

  private:
    char mSpare[11]; // the buffer of a stream whose own could not be had
    void release();
    LogStream& append(const char* str);
    void addChar(char ch);
    void writePending();
};

LogStream& operator<<(LogStream& stm, int val);
LogStream& operator<<(LogStream& stm, long val);
LogStream& operator<<(LogStream& stm, unsigned int val);
LogStream& operator<<(LogStream& stm, unsigned long val);
LogStream& operator<<(LogStream& stm, void* val);
LogStream& operator<<(LogStream& stm, float val);
LogStream& operator<<(LogStream& stm, double val);
LogStream& operator<<(LogStream& stm, Boolean val);
LogStream& operator<<(LogStream& stm, bool val);

extern LogStream g_LogStream;

#endif
