// What tests and fuzz targets do to a messaging object that the system never
// does (SldComm makes this its friend): give an object built without an
// application (SldComm(nullptr), no services) one, and services and user
// tables of their own; hand a handler a message outside a read callback;
// take the watchdog's ticks into their own hands; mark a slot valid that
// has no links. What the system's code reads and calls, tests reach through
// SldComm's own public doors.
#ifndef VORM_TEST_SLDCOMMTESTDOOR_H
#define VORM_TEST_SLDCOMMTESTDOOR_H

#include "BkTTm.h"
#include "SldComm.h"

struct SldCommTestDoor {
    static void sSetApp(SldComm* c, SldApp* app) { c->mSldApp = app; }
    static void sSetSpokeComm(SldComm* c, BkCTCPEntity* ent) { c->mSpokeComm = ent; }
    static void sSetUserComm(SldComm* c, BkCTCPEntity* ent) { c->mUserComm = ent; }
    static void sSetUserTables(SldComm* c, SldUserUID* uid, SldUserPID* pid) {
        c->mUserUid = uid;
        c->mUserPid = pid;
    }
    // The message the handlers take as the one being read (nullptr: none).
    static void sSetHead(SldComm* c, ZurOraHeader* head) { c->mZurOraHead = head; }
    // The armed watchdog timer goes: the test calls sHandleWdog itself.
    static void sStopWdog(SldComm* c) {
        if (c->mWdogTmid != 0)
            bkTTmCancel(c->mWdogTmid);
        c->mWdogTmid = 0;
    }
    // Slot inst valid and counted, as the hub marks it, without its links.
    static void sFakeValidSlot(SldComm* c, xui32 inst) {
        c->mSpoke[inst].mIsValid = uTrue;
        c->mNumSpoke++;
    }
};

#endif
