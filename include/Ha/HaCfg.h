// The HA client's configuration source: the node's topology (virtual
// clusters, virtual servers, virtual IPs, hosts, blocks, link sets), this
// host's id, block-instance ids, a few system parameters and the
// capacities of the HA segment's arrays, behind one abstract interface with
// three implementations:
//   HaConfigFromScfg   reads the platform's configuration segment (gShmMng)
//                      on every call;
//   HaConfigFromEnv    reads X_CLUST_L and the other topology variables
//                      once, at construction, into its own tables;
//   HaConfigFromDummy  answers nothing (used when the segment source cannot
//                      be opened).
// One source serves the process: haUtilConfig() builds it at its first call
// (the environment source when X_CLUST_L exists, else the segment source,
// else the dummy) and keeps it.
//
// List operations write into the caller's array, which must have room for
// the HA_CFG_MAX_* records of that kind; no source writes more (the excess
// is left out with a MIN line). Texts that do not fit their fields are cut
// and counts above a record's lists are clamped, each with a MIN line.
// Every line of the sources is logged under the application module bit.
#ifndef VORM_HACFG_H
#define VORM_HACFG_H

#include "BkType.h"
#include "HaType.h"
#include "ScfgType.h"

class CfgSHMMng;
struct VServInfo;
struct VClusInfo;
struct VClusIP;
struct LinkSet;
struct HostInfo;

// Room the callers of the list operations provide.
#define HA_CFG_MAX_HOST 128
#define HA_CFG_MAX_VCLUST 512
#define HA_CFG_MAX_VSERVER 1024
#define HA_CFG_MAX_VIP 1024
#define HA_CFG_MAX_LINKSET 512
#define HA_CFG_MAX_BLOCK 256
#define HA_CFG_MAX_LINK 12

struct HaCfgVClust {
    xVClustID mVCID;
    xc8 mName[HA_NAME_LEN];
    xc8 mType[HA_NAME_LEN];
    xui32 mVServerNum; // at most 2
    xVServerID mVServer[HA_MAX_VSERVER_PER_VCLUST];
};

struct HaCfgVServer {
    xVServerID mVSID;
    xc8 mName[HA_NAME_LEN];
    xVClustID mVCID;
    xHostID mHostID;
    xui32 mBlockNum; // at most 256
    xBlockID mBlockID[HA_MAX_BLOCK_PER_VSERVER];
};

struct HaCfgHost {
    xHostID mHostID;
    xc8 mName[HA_NAME_LEN];
    xui32 mBlockNum; // at most 256
    xBlockID mBlockID[HA_MAX_BLOCK_PER_VSERVER];
};

struct HaCfgVIP {
    xui32 mVIPID;
    xc8 mName[HA_NAME_LEN];
    BkIPvMode mIPvMode;
    xc8 mIP[HA_IPADDR_LEN];
    xc8 mNetmask[HA_IPADDR_LEN];
    xVClustID mVCID;
    xui32 mLinkSetNum; // at most 2
    xui32 mLinkSetID[HA_MAX_LINKSET_PER_VIP];
};

// Link-set type bits (the configuration segment's).
#define HA_LINKSET_TYPE_G 0x1
#define HA_LINKSET_TYPE_M 0x2
#define HA_LINKSET_TYPE_I 0x4

struct HaCfgLinkSet {
    xui32 mLinkSetID;
    xui32 mType;
    xHostID mHostID;
    BkIPvMode mIPvMode;
    xc8 mName[HA_NAME_LEN];
    xc8 mHostIP[HA_IPADDR_LEN];
    xc8 mNetmask[HA_IPADDR_LEN];
    xui32 mLinkNum; // at most 12
    xc8 mLinkList[HA_CFG_MAX_LINK][HA_IPADDR_LEN];
};

struct HaCfgBlock {
    xBlockID mBlockID;
    xc8 mName[HA_NAME_LEN];
    xui16 mPort;
};

class HaConfigBase {
  public:
    HaConfigBase() {}
    virtual ~HaConfigBase() {}
    HaConfigBase(const HaConfigBase&) = delete;
    HaConfigBase& operator=(const HaConfigBase&) = delete;

    virtual Boolean Open() = 0;
    virtual Boolean Close() = 0;
    virtual Boolean GetMyIpcID(const xc8* blk_name, xui8 inst_num, IpcID* ipcID) = 0;
    virtual xui32 GetMyVClustList(HaCfgVClust* vcArray) = 0;
    virtual xui32 GetMyVServerList(HaCfgVServer* vsArray) = 0;
    virtual xui32 GetMyVIPList(HaCfgVIP* vipArray) = 0;
    virtual xui32 GetMyLinkSet(HaCfgLinkSet* lsArray) = 0;
    virtual HaCfgLinkSet* GetLinkSet(xui32 linkSetID) = 0;
    virtual Boolean GetHostName2ID(const xc8* hostName, xHostID* hostID) = 0;
    virtual Boolean GetHostID2Name(xHostID hostID, xc8* hostName) = 0;
    virtual Boolean GetBlockName2ID(const xc8* blockName, xBlockID* blockID) = 0;
    virtual Boolean GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) = 0;
    virtual Boolean GetParamValue(const xc8* pname, xc8* pvalue) = 0;
    virtual xui32 GetHostList(HaCfgHost* hostList) = 0;
    virtual xui32 GetLinkSetList(xHostID hostID, HaCfgLinkSet* lsArray) = 0;
    virtual xui32 GetVClustList(xHostID hostID, HaCfgVClust* vcArray) = 0;
    virtual xui32 GetVServerList(xHostID hostID, HaCfgVServer* vsArray) = 0;
    virtual xui32 GetVIPList(HaCfgVIP* vipArray) = 0;
    virtual void GetMaxCapa(xui32* vclustNum, xui32* vserverNum, xui32* vipNum) = 0;

    xHostID mMyHostID = 0;
    Boolean mIsValid = uFalse;
};

// The configuration segment, read through the configuration client.
class HaConfigFromScfg : public HaConfigBase {
  public:
    // Opens the configuration client; mShm is set when that succeeded.
    HaConfigFromScfg();
    ~HaConfigFromScfg() override;
    // The source opened, or null (logged) when its Open fails.
    static HaConfigFromScfg* create();

    Boolean Open() override;
    Boolean Close() override;
    Boolean GetMyIpcID(const xc8* blk_name, xui8 inst_num, IpcID* ipcID) override;
    xui32 GetMyVClustList(HaCfgVClust* vcArray) override;
    xui32 GetMyVServerList(HaCfgVServer* vsArray) override;
    xui32 GetMyVIPList(HaCfgVIP* vipArray) override;
    xui32 GetMyLinkSet(HaCfgLinkSet* lsArray) override;
    HaCfgLinkSet* GetLinkSet(xui32 linkSetID) override;
    Boolean GetHostName2ID(const xc8* hostName, xHostID* hostID) override;
    Boolean GetHostID2Name(xHostID hostID, xc8* hostName) override;
    Boolean GetBlockName2ID(const xc8* blockName, xBlockID* blockID) override;
    Boolean GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) override;
    Boolean GetParamValue(const xc8* pname, xc8* pvalue) override;
    xui32 GetHostList(HaCfgHost* hostList) override;
    xui32 GetLinkSetList(xHostID hostID, HaCfgLinkSet* lsArray) override;
    xui32 GetVClustList(xHostID hostID, HaCfgVClust* vcArray) override;
    xui32 GetVServerList(xHostID hostID, HaCfgVServer* vsArray) override;
    xui32 GetVIPList(HaCfgVIP* vipArray) override;
    void GetMaxCapa(xui32* vclustNum, xui32* vserverNum, xui32* vipNum) override;

    // The cluster's record in a static that the next call overwrites.
    HaCfgVClust* GetVClust(xVClustID clustID);
    // Converters from configuration records already read.
    void SetVServer(HaCfgVServer* cvs, VServInfo* svs);
    void SetVClust(HaCfgVClust* cvc, VClusInfo* svc);
    void SetVClustIP(HaCfgVIP* cvip, VClusIP* svip);
    void SetLinkSet(HaCfgLinkSet* cls, LinkSet* sls);
    void SetHost(HaCfgHost* chinfo, HostInfo* shinfo);

    CfgSHMMng* mShm = nullptr;

  private:
    // The union of the subsystems' block lists, at most 256 ids.
    xui32 mSubsysBlocks(const xui8* subs, xui32 subNum, xBlockID* out, const xc8* who, xui32 id);
    // The link sets of one host, logged under the caller's name `who`.
    xui32 mLinkSetsOf(xHostID hostID, HaCfgLinkSet* lsArray, const xc8* who);
};

// A topology from environment variables, read once at construction.
class HaConfigFromEnv : public HaConfigBase {
  public:
    static constexpr xui32 kMaxVClust = 512;
    static constexpr xui32 kMaxVServer = 1024;
    static constexpr xui32 kMaxVIP = 512;
    static constexpr xui32 kMaxHost = 128;
    static constexpr xui32 kMaxLinkSet = 512;
    static constexpr xui32 kMaxBlock = 256;

    HaConfigFromEnv();
    // Built on the heap (about a megabyte); null only when memory runs out.
    static HaConfigFromEnv* create();

    Boolean Open() override { return uTrue; }
    Boolean Close() override { return uTrue; }
    Boolean GetMyIpcID(const xc8* blk_name, xui8 inst_num, IpcID* ipcID) override;
    xui32 GetMyVClustList(HaCfgVClust* vcArray) override;
    xui32 GetMyVServerList(HaCfgVServer* vsArray) override;
    xui32 GetMyVIPList(HaCfgVIP* vipArray) override;
    xui32 GetMyLinkSet(HaCfgLinkSet* lsArray) override;
    HaCfgLinkSet* GetLinkSet(xui32 linkSetID) override;
    Boolean GetHostName2ID(const xc8* hostName, xHostID* hostID) override;
    Boolean GetHostID2Name(xHostID hostID, xc8* hostName) override;
    Boolean GetBlockName2ID(const xc8* blockName, xBlockID* blockID) override;
    Boolean GetVClustIDByVServerID(xVServerID vsID, xVClustID* vcID) override;
    Boolean GetParamValue(const xc8*, xc8*) override { return uFalse; }
    xui32 GetHostList(HaCfgHost* hostList) override;
    xui32 GetLinkSetList(xHostID hostID, HaCfgLinkSet* lsArray) override;
    xui32 GetVClustList(xHostID hostID, HaCfgVClust* vcArray) override;
    xui32 GetVServerList(xHostID hostID, HaCfgVServer* vsArray) override;
    xui32 GetVIPList(HaCfgVIP* vipArray) override;
    void GetMaxCapa(xui32* vclustNum, xui32* vserverNum, xui32* vipNum) override;

    HaCfgVClust* GetVClust(xVClustID clustID);

    xui32 mVClustNum = 0;
    HaCfgVClust mVClust[kMaxVClust];
    xui32 mVServerNum = 0;
    HaCfgVServer mVServer[kMaxVServer];
    xui32 mVIPNum = 0;
    HaCfgVIP mVIP[kMaxVIP];
    xui32 mHostNum = 0;
    HaCfgHost mHost[kMaxHost];
    xui32 mLinkSetNum = 0;
    HaCfgLinkSet mLinkSet[kMaxLinkSet];
    xui32 mBlockNum = 0;
    HaCfgBlock mBlock[kMaxBlock];

  private:
    void mBuild();
};

class HaConfigFromDummy : public HaConfigBase {
  public:
    Boolean Open() override { return uFalse; }
    Boolean Close() override { return uFalse; }
    Boolean GetMyIpcID(const xc8*, xui8, IpcID*) override { return uFalse; }
    xui32 GetMyVClustList(HaCfgVClust*) override { return 0; }
    xui32 GetMyVServerList(HaCfgVServer*) override { return 0; }
    xui32 GetMyVIPList(HaCfgVIP*) override { return 0; }
    xui32 GetMyLinkSet(HaCfgLinkSet*) override { return 0; }
    HaCfgLinkSet* GetLinkSet(xui32) override { return nullptr; }
    Boolean GetHostName2ID(const xc8*, xHostID*) override { return uFalse; }
    Boolean GetHostID2Name(xHostID, xc8*) override { return uFalse; }
    Boolean GetBlockName2ID(const xc8*, xBlockID*) override { return uFalse; }
    Boolean GetVClustIDByVServerID(xVServerID, xVClustID*) override { return uFalse; }
    Boolean GetParamValue(const xc8*, xc8*) override { return uFalse; }
    xui32 GetHostList(HaCfgHost*) override { return 0; }
    xui32 GetLinkSetList(xHostID, HaCfgLinkSet*) override { return 0; }
    xui32 GetVClustList(xHostID, HaCfgVClust*) override { return 0; }
    xui32 GetVServerList(xHostID, HaCfgVServer*) override { return 0; }
    xui32 GetVIPList(HaCfgVIP*) override { return 0; }
    void GetMaxCapa(xui32*, xui32*, xui32*) override {}
};

class HaConfigFactory {
  public:
    // A new source owned by the caller; null only when memory runs out.
    static HaConfigBase* makeHaConfigBase();
};

// The process's single source, made at the first call and kept.
HaConfigBase* haUtilConfig();

// Record texts in static buffers (256 bytes for a cluster, 512 for the
// others); lists that do not fit are cut and closed with "...]".
xc8* haCfgVClust2Str(const HaCfgVClust* vc);
xc8* haCfgVServer2Str(const HaCfgVServer* vs);
xc8* haCfgHost2Str(const HaCfgHost* host);
xc8* haCfgVIP2Str(const HaCfgVIP* vip);
xc8* haCfgLinkSet2Str(const HaCfgLinkSet* ls);

#endif
