// The HA client's interface: open and close, event handlers, the state of
// the daemon link, and the look-ups over the HA segment.
//
// One entity serves the whole process (g_HaEntity, HaEntity.h); both open
// forms share it and haClose closes it for every user. Every function
// returns an HaRtn unless said otherwise; a closed client or a missing
// output gives haRtn_BADARG with a "null input" line. Look-ups take no lock
// and reflect the segment at the time of the call; a look-up that finds
// nothing succeeds with count 0 unless its failure is listed. Record arrays
// are returned in the segment handle's scratch arrays, which the next
// look-up of the same kind overwrites. Not re-entrant; the event world's
// thread only.
#ifndef VORM_HAAPI_H
#define VORM_HAAPI_H

#include "BkWorld.h"
#include "HaEntity.h"
#include "HaMsg.h"
#include "HaType.h"

// The cluster type of the OAM cluster.
#define HA_OAM_CLUST_TYPE "OAMS"

HaRtn haOpen();
HaRtn haOpen(BkWorld* pWorld, char* blockName, xInstID instID);
void haClose();
HaRtn haRegEvent(HaEventType type, HaEventHandle eventHandle, void* userPtr);
HaRtn haGetServiceState(Boolean* isAvail);

// Records by id, name or pair (copied into the caller's record).
HaRtn haGetVClust(xVClustID clustID, HaVClust* vc);
HaRtn haGetVServer(xVServerID serverID, HaVServer* pVServer);
HaRtn haGetVClustByName(char* clust_name, HaVClust* vc);
HaRtn haGetPairVServer(xVServerID vsID, HaVServer* pVServer);
HaRtn haGetVClustIp(xui32 id, HaVIP* vip);
// A pointer to one static record that the next call overwrites.
HaRtn haGetVClustIp(xui32 id, HaVClustIp** pVCIP);

// Record arrays (pointer into a scratch array and its count).
HaRtn haGetMyVServer(HaVServer** myVServer, xui32* myVServerNum);
HaRtn haGetMyVClust(HaVClust** myVClust, xui32* myVClustNum);
HaRtn haGetVClustByBlkName(char* blockName, HaVClust** vcList, xui32* vcNum);
HaRtn haGetVClustByHostBlk(xHostID hostID, char* blkName, HaVClust** vcList, xui32* vcNum);
HaRtn haGetVClustByType(char* clust_type, HaVClust** vcList, xui32* vcNum);

// Id lists into the caller's array (room for 256 ids; 1024 virtual IP ids).
HaRtn haGetVServerList(xBlockID blkID, xVServerID* vsList, xui32* vsnum);
HaRtn haGetVClustList(xBlockID blkID, xVClustID* vcList, xui32* vcnum);
HaRtn haGetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum);
HaRtn haGetBlockList4VServerID(xVServerID vsid, xBlockID* blkList, xui32* blkNum);
HaRtn haGetAllVClustList(xVClustID* vcList, xui32* vcnum);
HaRtn haGetAllVServerList(xVServerID* vsList, xui32* vsnum);
HaRtn haGetAllVClustIpList(xui32* vipList, xui32* vipNum);

// Active and standby (bit 0 and bit 1 of a server's status).
HaRtn haGetActVServer(xVClustID clustID, xVServerID* serverID);
HaRtn haGetSByVServer(xVClustID clustID, xVServerID* serverID);
HaRtn haGetHostID(xVServerID vsid, xHostID* hostID);
HaRtn haGetActHostID(xVClustID vcid, xHostID* hostID);
HaRtn haGetSByHostID(xVClustID vcid, xHostID* hostID);
HaRtn haIsActVirServer(xVServerID vsid);
HaRtn haIsSByVirServer(xVServerID vsid);
Boolean haGetStatus(xVServerID vsID, HaStatus* sts);

// Names and special clusters. vcname must hold 64 bytes.
HaRtn haGetVServerName2ID(char* vsname, xVServerID* vsid);
HaRtn haGetVClustName2ID(char* vcname, xVClustID* vcid);
HaRtn haGetVClustID2Name(xVClustID vcid, char* vcname);
HaRtn haGetOAMClusterID(xVClustID* clustID);

// Mode, multicast interface and requests to the daemon.
HaRtn haGetMyMode(HaMode* pMode);
HaRtn haIsUsefulCmd(HaMode curMode, HaModeCmd cmd, HaMode* pNextMode);
HaRtn haReqChgMode(HaModeCmd cmd);
HaRtn haReqSwitchover(xVClustID clustID, Boolean forced);
HaRtn haReqSwitchoverAll(Boolean forced);
HaRtn haSetMcIfIdx(xui32 ifidx);
HaRtn haGetMcIfIdx(xui32* ifidx);

#endif
