// The log stream. Level, file and line of a line stay after it is written,
// so the rest of an overlong text becomes further lines with the same head.
#include "ULogStream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

LogStream g_LogStream;

namespace {
const int kDefaultSize = 10240;
}

// mBuf has to be null before init() runs, because init() first releases whatever mBuf holds.
LogStream::LogStream() : mBuf(nullptr) {
    init(kDefaultSize);
}

LogStream::LogStream(int size) : mBuf(nullptr) {
    init(size);
}

LogStream::~LogStream() {
    release();
}

void LogStream::release() {
    // mSpare did not come from new[], so it must not reach delete[].
    if (mBuf != mSpare)
        delete[] mBuf;
    mBuf = nullptr;
}

void LogStream::init(int size) {
    if (size < 1)
        size = 1;
    // A buffer of an earlier init is released, not leaked.
    release();
    // mMaxSize counts text only. mOffset may equal it when the terminator is stored, so the buffer
    // needs at least size + 1 bytes.
    mBuf = new (std::nothrow) char[(size_t)size + 10];
    if (!mBuf) {
        // Out of memory: a one-character stream, every write still in bounds.
        mBuf = mSpare;
        size = 1;
    }
    mMaxSize = size;
    mBuf[0] = 0;
    mLevel = 0;
    mFile = "";
    mLine = 0;
    mOffset = 0;
    if ((g_logLev & LOG_CRIT) && (g_procMask & LOG_APP))
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "LogStream::init: maxSize(%d)", size);
}

// Pending text and the head are dropped, not written, and a pointer obtained from cstr() no longer
// holds.
void LogStream::resize(int size) {
    init(size);
}

void LogStream::writePending() {
    // The fallback name stays in mFile, so the next head() finds a file name and writes out
    // pending text instead of taking it over.
    if (!mFile || !mFile[0])
        mFile = "NOT INIT";
    mBuf[mOffset] = 0;
    uLogGen(mLevel, mFile, mLine, "%s", mBuf);
}

LogStream& LogStream::head(unsigned level, const char* file, int line) {
    if ((mFile && mFile[0]) || mLine != 0) {
        if (mOffset != 0)
            writePending();
        mOffset = 0;
    }
    mLevel = level;
    mFile = file ? file : "";
    mLine = line;
    return *this;
}

LogStream& LogStream::operator<<(LogStreamAction act) {
    if (act != LS_put) {
        if ((g_logLev & LOG_CRIT) && (g_procMask & LOG_APP))
            uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "LogStream::Invalid Action");
        return *this;
    }
    writePending();
    mOffset = 0;
    return *this;
}

xi32 LogStream::put() {
    if (!mFile || !mFile[0])
        mFile = "NOT INIT";
    mBuf[mOffset] = 0;
    return uLogGen(mLevel, mFile, mLine, "%s", mBuf);
}

// The pointer leads into the live buffer, so later appends change the text behind it.
char* LogStream::cstr() {
    mBuf[mOffset] = 0;
    return mBuf;
}

// Text not yet written is discarded here. With file and line empty, the next head() has nothing to
// write out.
void LogStream::clearAll() {
    mLevel = 0;
    mFile = "";
    mLine = 0;
    mOffset = 0;
}

void LogStream::addChar(char ch) {
    // The check comes before the store, so a full buffer is written only when one more character
    // arrives. With mMaxSize 4, "abcdef" writes "abcd" on reaching 'e' and leaves "ef" pending.
    if (mOffset >= mMaxSize) {
        writePending();
        mOffset = 0;
    }
    mBuf[mOffset++] = ch;
}

LogStream& LogStream::operator<<(char ch) {
    addChar(ch);
    mBuf[mOffset] = 0;
    return *this;
}

LogStream& LogStream::append(const char* str) {
    if (str) {
        for (; *str; ++str)
            addChar(*str);
    }
    mBuf[mOffset] = 0;
    return *this;
}

LogStream& LogStream::operator<<(LogStrnBuf& strn) {
    // Copying ends at mLen or at a zero byte, whichever comes first.
    for (int i = 0; strn.mBuf && i < strn.mLen && strn.mBuf[i]; ++i)
        addChar(strn.mBuf[i]);
    mBuf[mOffset] = 0;
    return *this;
}

namespace {
LogStream& appendNum(LogStream& stm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
LogStream& appendNum(LogStream& stm, const char* fmt, ...) {
    // A 64-bit integer takes at most 20 characters; vsnprintf cuts longer output to 31.
    char work[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(work, sizeof work, fmt, ap);
    va_end(ap);
    return stm << (const char*)work;
}
} // namespace

LogStream& operator<<(LogStream& stm, int val) {
    return appendNum(stm, "%d", val);
}
LogStream& operator<<(LogStream& stm, long val) {
    return appendNum(stm, "%ld", val);
}
LogStream& operator<<(LogStream& stm, unsigned int val) {
    return appendNum(stm, "%u", val);
}
LogStream& operator<<(LogStream& stm, unsigned long val) {
    return appendNum(stm, "%lu", val);
}
LogStream& operator<<(LogStream& stm, void* val) {
    return appendNum(stm, "%p", val);
}
LogStream& operator<<(LogStream& stm, float val) {
    return appendNum(stm, "%f", (double)val);
}
LogStream& operator<<(LogStream& stm, double val) {
    return appendNum(stm, "%f", val);
}

LogStream& operator<<(LogStream& stm, Boolean val) {
    if (val == uTrue)
        return stm << "True";
    if (val == uFalse)
        return stm << "False";
    // A value that is neither constant keeps its number: 7 gives "True(7)".
    return appendNum(stm, "True(%d)", (int)val);
}

LogStream& operator<<(LogStream& stm, bool val) {
    // A bool's byte may hold another value when it came from raw memory.
    unsigned char byte;
    // Copying the byte avoids testing a bool that holds neither 0 nor 1, which the compiler may
    // assume cannot happen. A byte of 5 gives "true(5)".
    memcpy(&byte, &val, 1);
    if (byte == 1)
        return stm << "true";
    if (byte == 0)
        return stm << "false";
    return appendNum(stm, "true(%d)", (int)byte);
}
