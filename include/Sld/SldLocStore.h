// The location tables as the table-control request sees them: exact and
// wildcard identities, each mapped to the DOZOR process that serves it. The
// data house provides them; until it does, table-control requests are
// answered as failed per key. Tests and tools may install their own store.
#ifndef VORM_SLDLOCSTORE_H
#define VORM_SLDLOCSTORE_H

#include "ZurOra.h"

class SldLocStore {
  public:
    virtual ~SldLocStore() {}
    // uTrue when key is registered; its DOZOR then goes to dozor.
    virtual Boolean mSearchLoc(SldTblKeyInfo* key, SldPrcAddr* dozor) = 0;
    // Inserts key for dozor; with overWrite an existing key takes dozor.
    virtual Boolean mInsertLoc(SldTblKeyInfo* key, SldPrcAddr* dozor, Boolean overWrite) = 0;
    virtual Boolean mDeleteLoc(SldTblKeyInfo* key) = 0;
};

// The process's store; empty: none.
void sldSetLocStore(SldLocStore* store);
SldLocStore* sldGetLocStore();

#endif
