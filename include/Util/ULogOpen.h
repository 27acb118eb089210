// Opening the logging at start-up from the level file "PELO_LOG_LEVEL.ini".
//
// The level file is sectioned ("[BLOCK_INST]"); the section of this block
// instance sets g_logLev, g_procMask, the log and message-body files, the
// size limit, the backup count and the collector address. The file is
// pCfgFile when given, else $PELO_LOG_LEVEL, else
// $PELO_HOME/COMMON/config/PELO_LOG_LEVEL.ini; the section of instance 0 and
// ./PELO_LOG_LEVEL.ini are the fallbacks, fixed defaults the last resort.
#ifndef VORM_ULOGOPEN_H
#define VORM_ULOGOPEN_H

#include "ComType.h"

extern const char* version_release;

xi32 uLogOpen(const char* blkName, int instId, const xc8* pCfgFile, const xc8* pDefTag);
// As uLogOpen, after appending a generated section to the level file when it
// has none for this instance.
xi32 uLogOpen2(const char* blkName, int instId, const xc8* pCfgFile, const xc8* pDefTag);
// Sets fixed logging values and appends a section with them to pCfgFile.
xi32 uMakeLogFile(const char* blkName, int instId, const xc8* pCfgFile, const xc8* pDefTag);
// Appends the last 40000 bytes of pSFile to "<pSFile>.history" and a
// separator line; 0 when pSFile cannot be read.
xi32 uLogFnHistory(const xc8* pSFile);
// Splits a "destfile:" value into directory and file name (texts in a static
// buffer). The list form "[a|b]" gives the first existing
// $PELO_HOME/<name>/log (else "/tmp") and an empty file pointer. A value that
// does not fit the 256-byte buffer (a name without '/' needs one byte more,
// for the empty directory text in front of it) gives two empty pointers.
void uLogPathInfo(const xc8* pStr, xc8** pDir, xc8** pFile);

#endif
