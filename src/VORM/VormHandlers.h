// The platform's callbacks into the process, which main registers: the
// two HA event handlers (status changes drive the application object's
// activation and standby), the IPC connection monitor that follows the
// direct link to the DBRM block (it hands the link to the database layer,
// xdiSetShadowConn, as the link comes and goes, so that the shadow requests
// go out on it, and creates the shadow tables whenever it comes up), and
// the database-status handler. They run on the event
// world's thread, inside the callbacks of the libraries that deliver them.
#ifndef VORM_VORMHANDLERS_H
#define VORM_VORMHANDLERS_H

#include "DbmApp.h"
#include "HaApi.h"
#include "IpcApp.h"

void hHaStatusChanged(HaEvent* ev);
void hHaService(HaEvent* ev);
void hIpcEventMon(IpcEntity* entity, IpcConn* conn, EnumIpcConnState cst);
void handleDbm(DbmEvent* event);
// Creates the two location shadow tables for the segment's capacities; a
// worker without a segment (its attach anew failed) makes none.
Boolean initShadow();

#endif
