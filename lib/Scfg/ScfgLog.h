// The configuration client's one set of log macros and the frame every call
// of it starts with: the start trace, the open check and the argument
// checks, each refusal with its line. Internal to the library.
#ifndef VORM_SCFGLOG_H
#define VORM_SCFGLOG_H

#include "Scfg.h"
#include "ULog.h"

#include <initializer_list>

// Every line of the configuration client names the library's one source,
// Scfg, whichever of its files writes it (the call-site rule of ULOG).
#define SCFG_LOG_SRC "Scfg.cpp"
#define SCFG_ULOG(lev, mod, ...)                                                                   \
    do {                                                                                           \
        if ((g_logLev & (lev)) && (g_procMask & (mod)))                                            \
            uLogGen((lev), SCFG_LOG_SRC, __LINE__, __VA_ARGS__);                                   \
    } while (0)
#define SCFGLOG(lev, ...) SCFG_ULOG(lev, LOG_LIBNCFG, __VA_ARGS__)
#define SCFGAPPLOG(lev, ...) SCFG_ULOG(lev, LOG_APP, __VA_ARGS__)
// The segment manager names its own source file, as ULOG does; its lines
// for the application go under the application's module bit.
#define CFGSHMLOG(lev, ...) ULOG(lev, LOG_LIBNCFG, __VA_ARGS__)
#define CFGSHMAPPLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

#define TRACE_START(fn) SCFGLOG(LOG_DEB3, ">>>>> [START %s]", fn)
#define TRACE_END(fn) SCFGLOG(LOG_DEB3, "<<<<< [END %s]", fn)

// One argument to check: a text that must be given and not empty, or a
// pointer that must be given (its line shows where the argument is held).
struct ScfgArg {
    bool isText;
    const void* value;
    const void* where;
    const xc8* name;
};
inline ScfgArg scfgText(const xc8* s, const xc8* name) {
    return {true, s, nullptr, name};
}
template <class P> ScfgArg scfgPtr(P* const& p, const xc8* name) {
    return {false, static_cast<const void*>(p), static_cast<const void*>(&p), name};
}

// The argument checks alone, in order: scfgRtnSucc, or scfgRtnBadArg after
// the refused argument's line.
inline ScfgRtn scfgCheckArgs(const xc8* fn, std::initializer_list<ScfgArg> args) {
    for (const ScfgArg& a : args) {
        if (a.isText) {
            const xc8* s = static_cast<const xc8*>(a.value);
            if (s != nullptr && s[0] != 0)
                continue;
            SCFGLOG(LOG_CRIT, "[ERR][%s]INPUT STRING IS INVAILD. %s is null or len is 0)", fn,
                    a.name);
            return scfgRtnBadArg;
        }
        if (a.value != nullptr)
            continue;
        SCFGLOG(LOG_CRIT, "[ERR][%s]PTR IS NULL. %s(%p)", fn, a.name, a.where);
        return scfgRtnBadArg;
    }
    return scfgRtnSucc;
}

// The frame of a call: the start trace (unless `trace` is false), the open
// check, then the arguments in order. scfgRtnSucc, or the refusal's code
// after its line.
inline ScfgRtn scfgCallStart(const xc8* fn, std::initializer_list<ScfgArg> args,
                             bool trace = true) {
    if (trace)
        TRACE_START(fn);
    if (!scfgIsOpen()) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]SCFG LIB IS NOT OPENED!!!!", fn);
        return scfgRtnNotOpen;
    }
    return scfgCheckArgs(fn, args);
}

// The end of a call that succeeded: the end trace and its result.
inline ScfgRtn scfgCallEnd(const xc8* fn, ScfgRtn rc = scfgRtnSucc) {
    TRACE_END(fn);
    return rc;
}

#endif
