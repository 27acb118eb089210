// Sectioned configuration files: "[name]" header lines, each followed by
// entry lines whose first word is the key. Read one section whole
// (uCfgGetSection), the values of one key as texts or numbers, or rewrite
// one key's value in place keeping the previous file as "<file>.bak".
// Lines are read in pieces of at most 2047 characters; empty lines and lines
// starting with '#' are skipped; a word starting with '#' ends an entry;
// section names compare without case. Results: 1 success, 0 failure.
#ifndef VORM_UCFG_H
#define VORM_UCFG_H

#include "ComType.h"
#include "GenList.h"

#define UCFG_SECTION_LEN 1024

class UCfgStr {
  public:
    explicit UCfgStr(const char* val);
    ~UCfgStr();
    UCfgStr(const UCfgStr&) = delete;
    UCfgStr& operator=(const UCfgStr&) = delete;
    char* value;
};

class UCfgInt {
  public:
    explicit UCfgInt(int val) : value(val) {}
    int value;
};

GEN_PLIST_DECLARE(UCfgStrList, UCfgStrCons, UCfgStr);
GEN_PLIST_DECLARE(UCfgIntList, UCfgIntCons, UCfgInt);

// One entry of a section: its words, the key first.
class UCfgEntry {
  public:
    explicit UCfgEntry(const char* sec);
    ~UCfgEntry();
    UCfgEntry(const UCfgEntry&) = delete;
    UCfgEntry& operator=(const UCfgEntry&) = delete;
    char section[UCFG_SECTION_LEN];
    int argc;
    char** argv; // argc pointers into vlist's words
    UCfgStrList* vlist;
};

GEN_PLIST_DECLARE(UCfgEntryList, UCfgEntryCons, UCfgEntry);

// Appends one UCfgEntry per entry of the section (the whole file when
// section is empty) to elist; with an empty elist only tells whether the
// section exists.
int uCfgGetSection(const char* fname, const char* section, UCfgEntryList* elist);
int uCfgGetStrs(const char* fname, const char* section, const char* field, UCfgStrList* vlist,
                const char* deliminator);
int uCfgGetStr(const char* fname, const char* section, const char* field, char* value, int size,
               const char* deliminator);
int uCfgGetInts(const char* fname, const char* section, const char* field, UCfgIntList* vlist,
                const char* deliminator);
int uCfgGetInt(const char* fname, const char* section, const char* field, int* value,
               const char* deliminator);
int uCfgSetStr(const char* fname, const char* section, const char* field, const char* value,
               const char* deliminator);
int uCfgSetInt(const char* fname, const char* section, const char* field, int value,
               const char* deliminator);

// The variable's value, or "." when it is not set.
xc8* uCfgGetEnv(const xc8* pVarName);
float uHTONF(float ff);
float uNTOHF(float ff);

#endif
