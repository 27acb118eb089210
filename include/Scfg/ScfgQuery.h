// Queries of the configuration client: blocks and block instances, hosts,
// link sets and the host addresses they carry, and subsystems.
//
// Every query reads the segment through gShmMng, copies whole records and
// answers from the copy; nothing is kept between calls. The common order:
// library open (scfgRtnNotOpen), input names (scfgRtnBadArg for a null or
// empty text), output pointers (scfgRtnBadArg), look-up (mostly
// scfgRtnNotExist), caller's buffer size (scfgRtnBadVal), then the outputs
// are written. A failed query leaves its outputs untouched, except that the
// list queries may have cleared or partly filled their list.
//
// Ids: a block's number is its slot in the block list, a host's, link set's
// or subsystem's id its slot in its list; id 0 is never listed. An IpcID
// names one instance as {instance, block, host}; the supervisor keeps one
// status record per managed instance.
//
// Name forms without a size trust the caller's buffer: 64 bytes for a block,
// host or subsystem name, 5 for a state text. The sized forms refuse, with
// scfgRtnBadVal and the buffer untouched, a size that cannot hold the text
// and its terminator. Included by Scfg.h.
#ifndef VORM_SCFGQUERY_H
#define VORM_SCFGQUERY_H

#include "BkType.h"
#include "ScfgType.h"

#include <cstddef>
#include <sys/types.h>

// ------------------------------------------------------------ block lists

// Block numbers in slot order from 1.
ScfgRtn scfgGetBlkIDList(BlkIDList* bidList);
// Addresses of every status record in slot order, in any state.
ScfgRtn scfgGetBlkInstIDList(IpcIDList* idList);

// ------------------------------------------------------------ blocks

ScfgRtn scfgGetBlkInfo(xBlockID id, ScfgBlkInfo* bInfo);
ScfgRtn scfgGetBlkInfo(const xc8* name, ScfgBlkInfo* bInfo);
// scfgRtnFail (not NotExist) for an unknown name.
ScfgRtn scfgGetBlkID(const xc8* name, xBlockID* blkID);
ScfgRtn scfgGetBlkName(xBlockID blkID, xc8* name);
ScfgRtn scfgGetBlkName(xBlockID blkID, xc8* name, size_t size);
// The low byte of the block's configured maximum instance.
ScfgRtn scfgGetBlkMaxInstNum(xBlockID blkID, xui8* maxInstNum);
ScfgRtn scfgGetBlkMaxStamp(xBlockID blkID, xui32* maxStamp);

// ------------------------------------------------------------ instances

ScfgRtn scfgGetBlkInstInfo(IpcID ipcID, ScfgBlkInstInfo* biInfo);
ScfgRtn scfgGetBlkInstInfo(xHostID hid, xBlockID bid, xInstID instID, ScfgBlkInstInfo* biInfo);
ScfgRtn scfgGetBlkInstInfo(xHostID hid, const xc8* name, xInstID instID, ScfgBlkInstInfo* biInfo);
// The same on the host whose name is this machine's host name.
ScfgRtn scfgGetMyBlkInstInfo(xBlockID bid, xInstID instID, ScfgBlkInstInfo* biInfo);
ScfgRtn scfgGetMyBlkInstInfo(const xc8* name, xInstID instID, ScfgBlkInstInfo* biInfo);
// The instance of this host with that process id (scfgRtnBadVal when none).
ScfgRtn scfgGetMyBlkInstInfo(pid_t pid, ScfgBlkInstInfo* biInfo);

// Only an instance in state BLK_NORM_STS has a process id (scfgRtnBadState).
ScfgRtn scfgGetBlkInstPID(IpcID ipcID, pid_t* pid);
// The port in the instance's status record, in any state.
ScfgRtn scfgGetBlkInstPort(IpcID ipcID, xui16* port);
// The block's configured port of that instance number (up to and including
// the block's maximum instance); scfgRtnFail when it has none.
ScfgRtn scfgGetBlkInstPort(xBlockID bid, xInstID instID, xui16* port);
ScfgRtn scfgGetBlkInstPort(const xc8* blkName, xInstID instID, xui16* port);
ScfgRtn scfgGetBlkInstSts(IpcID ipcID, SCFG_BLK_STS* blkSts);
// The state's text; scfgRtnFail for an unknown instance.
ScfgRtn scfgGetBlkInstStsStr(IpcID ipcID, xc8* blkStsStr);
ScfgRtn scfgGetBlkInstStsStr(IpcID ipcID, xc8* blkStsStr, size_t size);

// ------------------------------------------------------------ addresses and log settings

// {instNum, bid, hid} when the supervisor holds a status record for it.
ScfgRtn scfgGetBlkIpcID(xHostID hid, xBlockID bid, xInstID instNum, IpcID* ipcID);
ScfgRtn scfgGetBlkIpcID(xHostID hid, const xc8* bName, xInstID instNum, IpcID* ipcID);
// As above; an unknown or empty name gives scfgRtnFail.
ScfgRtn scfgGetBlkIpcID(const xc8* name, xHostID hid, xInstID instNum, IpcID* ipcID);
// The first instance of the host's list that runs (ALVE or NORM) with pid.
ScfgRtn scfgGetBlkIpcID(xHostID hid, pid_t pid, IpcID* ipcID);
ScfgRtn scfgGetMyIpcID(xBlockID bID, xInstID instID, IpcID* ipcID);
ScfgRtn scfgGetMyIpcID(const xc8* bName, xInstID instID, IpcID* ipcID);
// Log level and module mask of an instance's status record; pLogStr (may be
// null) receives their keyword names and must hold the longest uLogGet text
// (SCFG_LOG_STR_LEN bytes are always enough).
#define SCFG_LOG_STR_LEN 1024
ScfgRtn scfgGetBlkLogInfo(xHostID hID, const xc8* bName, xInstID instNum, xui32* pLogLevel,
                          xui32* pLogMask, xc8* pLogStr);

// "block(%s:%u) prio(%s) maxInst(%u) durvan(%s)"; empty for a null record.
const xc8* scfgBlkInfo2Str(ScfgBlkInfo* bInfo);
// "<address> pid(%u) port(%u) sts(%s) reason(%s) by(%s)"; empty for null.
const xc8* scfgBlkInstInfo2Str(ScfgBlkInstInfo* biInfo);

// ------------------------------------------------------------ hosts

// scfgRtnFail when no host record bears this machine's host name.
ScfgRtn scfgGetMyHostID(xHostID* hid);
ScfgRtn scfgGetHostID(const xc8* hostname, xHostID* hid);
ScfgRtn scfgGetHostName(xHostID hostid, xc8* name);
ScfgRtn scfgGetHostName(xHostID hostid, xc8* name, size_t size);
ScfgRtn scfgGetHostInfo(xHostID hid, ScfgHostInfo* hInfo);
ScfgRtn scfgGetHostInfo(const xc8* name, ScfgHostInfo* hInfo);
ScfgRtn scfgGetMyHostInfo(ScfgHostInfo* hInfo);
// Every host id in id order (a free slot below the highest is warned about).
ScfgRtn scfgGetHostIDList(HostIDList* hIDList);
ScfgRtn scfgGetHostBlkIDList(xHostID hostid, BlkIDList* idList);
ScfgRtn scfgGetHostBlkIpcIDList(xHostID hostid, IpcIDList* idList);
ScfgRtn scfgGetHostSubsysIDList(xHostID hID, SubsysIDList* idList);
// The host's subsystems: the same as scfgGetHostSubsysIDList.
ScfgRtn scfgGetSubsysIDList(xHostID hid, SubsysIDList* idList);
// Hosts whose block list holds blkID; no open test of its own (scfgRtnFail
// on a closed library), scfgRtnBadVal for block 0 or one past the list.
ScfgRtn scfgGetBlkHostIDList(xBlockID blkID, HostIDList* idList);
// scfgRtnSucc when block bName is placed on host hostid, scfgRtnNotExist
// when not, scfgRtnFail when block or hosts cannot be resolved or hostid is 0.
ScfgRtn scfgGetHostBlkName(xHostID hostid, const xc8* bName);

// ------------------------------------------------------------ link sets

// The host's link sets in slot order from 1 (count 0 is a success).
ScfgRtn scfgGetHostLinkSetIDList(xHostID hostid, LinkSetIDList* lsIDList);
ScfgRtn scfgGetLinkSet(xLinkSetID linkID, LinkSet* linkSet);
ScfgRtn scfgGetLinkSetID(const xc8* linkName, xLinkSetID* linkID);

// Address and IP mode of the host's first link set whose type holds every
// bit of lcType (0 takes the first link set). ipAddrLen is the size of
// ipAddr: scfgRtnBadVal, nothing written, when it cannot hold the address
// and its terminator (47 bytes always can). scfgRtnFail for a null ipAddr or
// ipmode, for a host without a matching link set; scfgRtnNotExist when a
// listed link set has gone.
ScfgRtn scfgGetHostLinkSetIpAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipAddr, xi32 ipAddrLen,
                                 xui32 lcType);
// lcType SCFG_LINKSET_TYPE_IPC (0x4): the host's IPC address.
ScfgRtn scfgGetHostIpcAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipcAddr, xi32 ipcAddrLen);
// lcType SCFG_LINKSET_TYPE_MCLOC (0x2): the host's multicast-local address.
ScfgRtn scfgGetHostMcLocAddr(xHostID hostID, BkIPvMode* ipmode, xc8* mcLocAddr, xi32 mcLocAddrLen);

// ------------------------------------------------------------ subsystems

// Every subsystem id in id order from 1; a list holds 32, further ones are
// left out with a warning.
ScfgRtn scfgGetSubsysIDList(SubsysIDList* idList);
ScfgRtn scfgGetSubsysID(const xc8* name, xSubID* sid);
ScfgRtn scfgGetSubsysName(xSubID sid, xc8* name);
ScfgRtn scfgGetSubsysName(xSubID sid, xc8* name, size_t size);
ScfgRtn scfgGetSubsysBlkIDList(xSubID sid, BlkIDList* idList);

#endif
