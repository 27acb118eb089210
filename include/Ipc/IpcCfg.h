// The IPC library's configuration source: every question the library has
// about the topology (blocks, hosts, virtual servers and clusters, ports,
// instance counts, host addresses and IP versions, system parameters) goes
// to one process-wide object behind the abstract IpcConfigBase:
//   IpcConfigFromScfg   one call of the configuration client or the HA
//                       client per question; nothing is cached;
//   IpcConfigFromEnv    a topology read once, at construction, from
//                       X_CLUST_L and the other list variables;
//   IpcConfigFromDummy  answers every question with uFalse.
// ipcUtilConfig() builds the source at its first call (the environment one
// when X_CLUST_L exists, else the segment one, else the dummy) and returns
// the same object ever after; it is never deleted.
//
// Every operation returns uTrue when it answered and wrote its outputs,
// uFalse when it did not (outputs are then not to be relied on). Id lists
// are filled from index 0 with a separate count; the caller provides room
// for 128 host ids, 256 block ids and one entry per virtual server or
// cluster the source knows (IPC_CFG_MAX_VSERVER, IPC_CFG_MAX_VCLUST). Name
// and value buffers hold 64 bytes; an address buffer's size comes with it.
// Not re-entrant; the event world's thread only.
#ifndef VORM_IPCCFG_H
#define VORM_IPCCFG_H

#include "BkType.h"
#include "IpcType.h"
#include "ScfgType.h"

typedef EnumIpcAddrChoice IpcAddrChoice;

#define IPC_CFG_NAME_LEN 64
#define IPC_CFG_IPADDR_LEN 47
#define IPC_CFG_LIST_TEXT_LEN 128
#define IPC_CFG_MAX_VCLUST 512
#define IPC_CFG_MAX_VSERVER 1024
#define IPC_CFG_MAX_VIP 512
#define IPC_CFG_MAX_HOST 128
#define IPC_CFG_MAX_LINKSET 512
#define IPC_CFG_MAX_BLOCK 256
#define IPC_CFG_MAX_PARAM 512
#define IPC_CFG_MAX_VSERVER_PER_VCLUST 2
#define IPC_CFG_MAX_LINKSET_PER_VIP 2
#define IPC_CFG_MAX_LINK 12

class IpcConfigBase {
  public:
    IpcConfigBase() : mMyHostID(0), mIsValid(uFalse) {}
    virtual ~IpcConfigBase() {}
    IpcConfigBase(const IpcConfigBase&) = delete;
    IpcConfigBase& operator=(const IpcConfigBase&) = delete;

    virtual Boolean Open() = 0;
    virtual Boolean Close() = 0;
    virtual Boolean BlkName2ID(const xc8* blkName, xBlockID* blkID) = 0;
    virtual Boolean BlkID2Name(xBlockID blkID, xc8* blkName) = 0;
    virtual Boolean GetMyIpcID(const char* blkName, xuc8 inst, IpcID* ipcID) = 0;
    virtual Boolean HostID2Name(IpcID ipcID, char* hname) = 0;
    virtual Boolean HostID2Name(xHostID hostID, char* hname) = 0;
    virtual Boolean HostName2ID(const xc8* hname, xHostID* hostID) = 0;
    virtual Boolean VirServerName2ID(const xc8* vsname, xVServerID* vsid) = 0;
    virtual Boolean VirClustName2ID(const xc8* vcname, xVClustID* vcid) = 0;
    virtual Boolean GetBlkID2Port(xBlockID blkID, xui16* port, xuc8 inst) = 0;
    virtual Boolean GetParamValue(const xc8* pname, xc8* pval) = 0;
    virtual Boolean GetInstMaxOfBlk(IpcPhysicalID phID, int* max) = 0;
    virtual Boolean GetInstMaxOfBlk(xBlockID blkID, int* max) = 0;
    virtual Boolean GetInstMaxOfBlk(const char* blkName, int* max) = 0;
    virtual Boolean GetHostList(xHostID* hostList, xui32* hostNum) = 0;
    virtual Boolean GetHostList4BlockID(xBlockID blkID, xHostID* hostList, xui32* hostNum) = 0;
    virtual Boolean GetBlockList4HostID(xHostID hostID, xBlockID* blkList, xui32* blkNum) = 0;
    virtual Boolean GetVServerList4BlockID(xBlockID blkID, xVServerID* vsList, xui32* vsNum) = 0;
    virtual Boolean GetVClustList4BlockID(xBlockID blkID, xVClustID* vcList, xui32* vcNum) = 0;
    virtual Boolean VirClustID2ActHostID(xVClustID vcid, xHostID* hostID) = 0;
    virtual Boolean VirClustID2SByHostID(xVClustID vcid, xHostID* hostID) = 0;
    virtual Boolean VirClustID2VirServerID(IpcAddrChoice choice, xVClustID vcid, xVServerID* vsid,
                                           xui32* vsnum) = 0;
    virtual Boolean VirServerID2HostID(xVServerID vsid, xHostID* hostID) = 0;
    virtual Boolean IsActVirServer(xVServerID vsid) = 0;
    virtual Boolean IsSByVirServer(xVServerID vsid) = 0;
    virtual Boolean GetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum) = 0;
    virtual Boolean GetAllVServerList(xVServerID* vsList, xui32* vsNum) = 0;
    virtual Boolean GetBlockList4VServerID(xVServerID vsid, xBlockID* blkList, xui32* blkNum) = 0;
    virtual Boolean HostID2IpcAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipcAddr,
                                   xi32 ipcAddrLen) = 0;
    virtual Boolean HostID2McLocAddr(xHostID hostID, BkIPvMode* ipmode, xc8* mcLocAddr,
                                     xi32 mcLocAddrLen) = 0;
    virtual Boolean GetIpcIpMode(xHostID hostID, BkIPvMode* ipmode) = 0;

    // The own host as far as the source knows it (the environment source
    // only; 0 in the others) and the source's validity mark.
    xHostID mMyHostID;
    Boolean mIsValid;
};

// The configuration segment and the HA segment, asked afresh every time.
class IpcConfigFromScfg : public IpcConfigBase {
  public:
    IpcConfigFromScfg() { mIsValid = uTrue; }
    ~IpcConfigFromScfg() override { mIsValid = uFalse; }
    // The source opened, or null (logged) when its Open fails.
    static IpcConfigFromScfg* create();

    // scfgOpen, then the HA client's shared-memory-only open.
    Boolean Open() override;
    // Closes the configuration and HA clients for the whole process.
    Boolean Close() override;
    Boolean BlkName2ID(const xc8* blkName, xBlockID* blkID) override;
    Boolean BlkID2Name(xBlockID blkID, xc8* blkName) override;
    Boolean GetMyIpcID(const char* blkName, xuc8 inst, IpcID* ipcID) override;
    Boolean HostID2Name(IpcID ipcID, char* hname) override;
    Boolean HostID2Name(xHostID hostID, char* hname) override;
    Boolean HostName2ID(const xc8* hname, xHostID* hostID) override;
    Boolean VirServerName2ID(const xc8* vsname, xVServerID* vsid) override;
    Boolean VirClustName2ID(const xc8* vcname, xVClustID* vcid) override;
    Boolean GetBlkID2Port(xBlockID blkID, xui16* port, xuc8 inst) override;
    Boolean GetParamValue(const xc8* pname, xc8* pval) override;
    Boolean GetInstMaxOfBlk(IpcPhysicalID phID, int* max) override;
    Boolean GetInstMaxOfBlk(xBlockID blkID, int* max) override;
    Boolean GetInstMaxOfBlk(const char* blkName, int* max) override;
    Boolean GetHostList(xHostID* hostList, xui32* hostNum) override;
    Boolean GetHostList4BlockID(xBlockID blkID, xHostID* hostList, xui32* hostNum) override;
    Boolean GetBlockList4HostID(xHostID hostID, xBlockID* blkList, xui32* blkNum) override;
    Boolean GetVServerList4BlockID(xBlockID blkID, xVServerID* vsList, xui32* vsNum) override;
    Boolean GetVClustList4BlockID(xBlockID blkID, xVClustID* vcList, xui32* vcNum) override;
    Boolean VirClustID2ActHostID(xVClustID vcid, xHostID* hostID) override;
    Boolean VirClustID2SByHostID(xVClustID vcid, xHostID* hostID) override;
    Boolean VirClustID2VirServerID(IpcAddrChoice choice, xVClustID vcid, xVServerID* vsid,
                                   xui32* vsnum) override;
    Boolean VirServerID2HostID(xVServerID vsid, xHostID* hostID) override;
    Boolean IsActVirServer(xVServerID vsid) override;
    Boolean IsSByVirServer(xVServerID vsid) override;
    Boolean GetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum) override;
    Boolean GetAllVServerList(xVServerID* vsList, xui32* vsNum) override;
    Boolean GetBlockList4VServerID(xVServerID vsid, xBlockID* blkList, xui32* blkNum) override;
    // Host id 253 (the local-host wildcard) stands for this machine's host.
    Boolean HostID2IpcAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipcAddr,
                           xi32 ipcAddrLen) override;
    Boolean HostID2McLocAddr(xHostID hostID, BkIPvMode* ipmode, xc8* mcLocAddr,
                             xi32 mcLocAddrLen) override;
    // The IP version of the host's first link set of the IPC type.
    Boolean GetIpcIpMode(xHostID hostID, BkIPvMode* ipmode) override;
};

// ------------------------------------------------------------ environment topology

struct IpcCfgVClust {
    xVClustID mVCID;
    xc8 mName[IPC_CFG_NAME_LEN];
    xc8 mType[IPC_CFG_NAME_LEN];
    xui32 mVServerNum;
    // Entry 0 the active server, entry 1 the standby.
    xVServerID mVServer[IPC_CFG_MAX_VSERVER_PER_VCLUST];
};

struct IpcCfgVServer {
    xVServerID mVSID;
    xc8 mName[IPC_CFG_NAME_LEN];
    xVClustID mVCID;
    xHostID mHostID;
    xui32 mBlockNum;
    xBlockID mBlockID[IPC_CFG_MAX_BLOCK];
};

struct IpcCfgVIP {
    xui32 mVIPID;
    xc8 mName[IPC_CFG_NAME_LEN];
    xc8 mIP[IPC_CFG_IPADDR_LEN];
    xc8 mNetmask[IPC_CFG_IPADDR_LEN];
    xVClustID mVCID;
    xui32 mLinkSetNum;
    xui32 mLinkSetID[IPC_CFG_MAX_LINKSET_PER_VIP];
};

struct IpcCfgHost {
    xHostID mHostID;
    xc8 mName[IPC_CFG_NAME_LEN];
    xui32 mBlockNum;
    xBlockID mBlockID[IPC_CFG_MAX_BLOCK];
};

struct IpcCfgLinkSet {
    xui32 mLinkSetID;
    xHostID mHostID;
    xc8 mName[IPC_CFG_NAME_LEN];
    xc8 mHostIP[IPC_CFG_IPADDR_LEN];
    xc8 mNetmask[IPC_CFG_IPADDR_LEN];
    xui32 mLinkNum;
    xc8 mLinkList[IPC_CFG_MAX_LINK][IPC_CFG_IPADDR_LEN];
};

struct IpcCfgBlock {
    xBlockID mBlockID;
    xc8 mName[IPC_CFG_NAME_LEN];
    xui16 mPort; // of instance 0
    xui32 mMaxInst;
};

struct IpcCfgParam {
    xc8 mName[IPC_CFG_NAME_LEN];
    xc8 mValue[IPC_CFG_NAME_LEN];
};

// A topology from environment variables, read once by the constructor:
// X_CLUST_L, X_SERVER_L, X_HOST_L, X_VIP_L, X_LINKSET_L, X_BLOCK_L and
// X_PARAM_L name the records; "C_<name>", "S_<name>", "H_<name>",
// "V_<name>", "LS_<name>", "B_<name>" and "P_<name>" hold their values.
// Nothing read goes past a table or a field: a name over 63 characters, a
// name beyond a full table or one without its variable is skipped, texts
// are cut to their fields and list counts clamped to what the record holds
// and to the entries present, each with a MIN line.
//
// The source knows host names only: HostID2IpcAddr gives the name, and
// GetIpcIpMode answers uFalse, so no IPC entity can be built over it.
class IpcConfigFromEnv : public IpcConfigBase {
  public:
    IpcConfigFromEnv();
    ~IpcConfigFromEnv() override { mIsValid = uFalse; }
    // Built on the heap (over a megabyte); null only when memory runs out.
    static IpcConfigFromEnv* create();

    Boolean Open() override { return uTrue; }
    Boolean Close() override { return uTrue; }
    Boolean BlkName2ID(const xc8* blkName, xBlockID* blkID) override;
    Boolean BlkID2Name(xBlockID blkID, xc8* blkName) override;
    Boolean GetMyIpcID(const char* blkName, xuc8 inst, IpcID* ipcID) override;
    Boolean HostID2Name(IpcID ipcID, char* hname) override;
    Boolean HostID2Name(xHostID hostID, char* hname) override;
    Boolean HostName2ID(const xc8* hname, xHostID* hostID) override;
    Boolean VirServerName2ID(const xc8* vsname, xVServerID* vsid) override;
    Boolean VirClustName2ID(const xc8* vcname, xVClustID* vcid) override;
    // The block's port plus the instance, cut to 16 bits.
    Boolean GetBlkID2Port(xBlockID blkID, xui16* port, xuc8 inst) override;
    Boolean GetParamValue(const xc8* pname, xc8* pval) override;
    Boolean GetInstMaxOfBlk(IpcPhysicalID phID, int* max) override;
    Boolean GetInstMaxOfBlk(xBlockID blkID, int* max) override;
    Boolean GetInstMaxOfBlk(const char* blkName, int* max) override;
    Boolean GetHostList(xHostID* hostList, xui32* hostNum) override;
    Boolean GetHostList4BlockID(xBlockID blkID, xHostID* hostList, xui32* hostNum) override;
    Boolean GetBlockList4HostID(xHostID hostID, xBlockID* blkList, xui32* blkNum) override;
    Boolean GetVServerList4BlockID(xBlockID blkID, xVServerID* vsList, xui32* vsNum) override;
    Boolean GetVClustList4BlockID(xBlockID blkID, xVClustID* vcList, xui32* vcNum) override;
    Boolean VirClustID2ActHostID(xVClustID vcid, xHostID* hostID) override;
    Boolean VirClustID2SByHostID(xVClustID vcid, xHostID* hostID) override;
    Boolean VirClustID2VirServerID(IpcAddrChoice choice, xVClustID vcid, xVServerID* vsid,
                                   xui32* vsnum) override;
    Boolean VirServerID2HostID(xVServerID vsid, xHostID* hostID) override;
    Boolean IsActVirServer(xVServerID vsid) override;
    Boolean IsSByVirServer(xVServerID vsid) override;
    Boolean GetVServerList4HostID(xHostID hostID, xVServerID* vsList, xui32* vsNum) override;
    Boolean GetAllVServerList(xVServerID* vsList, xui32* vsNum) override;
    Boolean GetBlockList4VServerID(xVServerID vsid, xBlockID* blkList, xui32* blkNum) override;
    // The host's name in place of an address; the IP version is not known.
    Boolean HostID2IpcAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipcAddr,
                           xi32 ipcAddrLen) override;
    Boolean HostID2McLocAddr(xHostID hostID, BkIPvMode* ipmode, xc8* mcLocAddr,
                             xi32 mcLocAddrLen) override;
    Boolean GetIpcIpMode(xHostID, BkIPvMode*) override { return uFalse; }

    // The first cluster, in table order, that lists the server.
    Boolean GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID);
    // One MIN line per cluster.
    void DumpVClust();

    xui32 mVClustNum;
    IpcCfgVClust mVClust[IPC_CFG_MAX_VCLUST];
    xui32 mVServerNum;
    IpcCfgVServer mVServer[IPC_CFG_MAX_VSERVER];
    xui32 mVIPNum;
    IpcCfgVIP mVIP[IPC_CFG_MAX_VIP];
    xui32 mHostNum;
    IpcCfgHost mHost[IPC_CFG_MAX_HOST];
    xui32 mLinkSetNum;
    IpcCfgLinkSet mLinkSet[IPC_CFG_MAX_LINKSET];
    xui32 mBlockNum;
    IpcCfgBlock mBlock[IPC_CFG_MAX_BLOCK];
    xui32 mParamNum;
    IpcCfgParam mParam[IPC_CFG_MAX_PARAM];

  private:
    IpcCfgBlock* mFindBlock(xBlockID blkID);
    IpcCfgHost* mFindHost(xHostID hostID);
    IpcCfgVServer* mFindVServer(xVServerID vsid);
    IpcCfgVClust* mFindVClust(xVClustID vcid);
    // The cluster record whose id is that of the first cluster listing vsid.
    IpcCfgVClust* mVClustOfVServer(xVServerID vsid);
    Boolean mHostName2Buf(xHostID hostID, xc8* buf, xi32 size, const char* who);
};

// Used when the segment source cannot be opened: nothing answers.
class IpcConfigFromDummy : public IpcConfigBase {
  public:
    Boolean Open() override { return uFalse; }
    Boolean Close() override { return uFalse; }
    Boolean BlkName2ID(const xc8*, xBlockID*) override { return uFalse; }
    Boolean BlkID2Name(xBlockID, xc8*) override { return uFalse; }
    Boolean GetMyIpcID(const char*, xuc8, IpcID*) override { return uFalse; }
    Boolean HostID2Name(IpcID, char*) override { return uFalse; }
    Boolean HostID2Name(xHostID, char*) override { return uFalse; }
    Boolean HostName2ID(const xc8*, xHostID*) override { return uFalse; }
    Boolean VirServerName2ID(const xc8*, xVServerID*) override { return uFalse; }
    Boolean VirClustName2ID(const xc8*, xVClustID*) override { return uFalse; }
    Boolean GetBlkID2Port(xBlockID, xui16*, xuc8) override { return uFalse; }
    Boolean GetParamValue(const xc8*, xc8*) override { return uFalse; }
    Boolean GetInstMaxOfBlk(IpcPhysicalID, int*) override { return uFalse; }
    Boolean GetInstMaxOfBlk(xBlockID, int*) override { return uFalse; }
    Boolean GetInstMaxOfBlk(const char*, int*) override { return uFalse; }
    Boolean GetHostList(xHostID*, xui32*) override { return uFalse; }
    Boolean GetHostList4BlockID(xBlockID, xHostID*, xui32*) override { return uFalse; }
    Boolean GetBlockList4HostID(xHostID, xBlockID*, xui32*) override { return uFalse; }
    Boolean GetVServerList4BlockID(xBlockID, xVServerID*, xui32*) override { return uFalse; }
    Boolean GetVClustList4BlockID(xBlockID, xVClustID*, xui32*) override { return uFalse; }
    Boolean VirClustID2ActHostID(xVClustID, xHostID*) override { return uFalse; }
    Boolean VirClustID2SByHostID(xVClustID, xHostID*) override { return uFalse; }
    Boolean VirClustID2VirServerID(IpcAddrChoice, xVClustID, xVServerID*, xui32*) override {
        return uFalse;
    }
    Boolean VirServerID2HostID(xVServerID, xHostID*) override { return uFalse; }
    Boolean IsActVirServer(xVServerID) override { return uFalse; }
    Boolean IsSByVirServer(xVServerID) override { return uFalse; }
    Boolean GetVServerList4HostID(xHostID, xVServerID*, xui32*) override { return uFalse; }
    Boolean GetAllVServerList(xVServerID*, xui32*) override { return uFalse; }
    Boolean GetBlockList4VServerID(xVServerID, xBlockID*, xui32*) override { return uFalse; }
    Boolean HostID2IpcAddr(xHostID, BkIPvMode*, xc8*, xi32) override { return uFalse; }
    Boolean HostID2McLocAddr(xHostID, BkIPvMode*, xc8*, xi32) override { return uFalse; }
    Boolean GetIpcIpMode(xHostID, BkIPvMode*) override { return uFalse; }
};

class IpcConfigFactory {
  public:
    // Chooses and builds a source (owned by the caller); never null.
    static IpcConfigBase* makeIpcConfigBase();
};

// The process's single source, built at the first call and kept.
IpcConfigBase* ipcUtilConfig();

#endif
