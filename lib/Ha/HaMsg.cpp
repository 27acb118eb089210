// Texts of the HA events and of the link's messages.
#include "HaMsg.h"

#include "HaInt.h"

#include <cstdio>

// Known types return string literals, while an unknown one is printed into a static buffer that
// the next unknown type overwrites. Type 99 gives "unknown[99]".
const xc8* haEventType2Str(HaEventType type) {
    switch (type) {
    case haEventType_HA_STATUS_CHANGED:
        return "HA_STATUS_CHANGED";
    case haEventType_IP_INTERFACE_CHANGED:
        return "IP_INTERFACE_CHANGED";
    case haEventType_MANAGEMENT:
        return "VSERVER_CHANGED";
    case haEventType_SERVICE:
        return "SERVICE";
    case haEventType_MONITOR:
        return "MONITOR";
    case haEventType_MODE_CHANGED:
        return "MODE_CHANGED";
    default:
        break;
    }
    static xc8 buff[32];
    snprintf(buff, sizeof(buff), "unknown[%u]", (unsigned)type);
    return buff;
}

// The event's fields may come straight from the daemon: texts are read no
// further than their fields and the address count no further than four.
xc8* haEvent2Str(const HaEvent* event) {
    // The result is one static buffer, so a second call overwrites the text of the first. Copy it
    // to keep it, and do not call this from two threads at once.
    static xc8 s_buff[1024];
    ha::StrBuf b(s_buff, sizeof(s_buff));
    // The builder has already ended the buffer at its first byte, so a null event gives an empty
    // string.
    if (event == nullptr)
        return s_buff;
    b.add("type[%s] ", haEventType2Str(event->mType));
    switch (event->mType) {
    case haEventType_HA_STATUS_CHANGED:
    case haEventType_MONITOR: {
        const HaEventStatus& s = event->u.mStatus;
        // Both status texts go into local buffers because one format call below needs the two
        // together.
        xc8 oldText[32], curText[32];
        haStatus2Str(s.mOldStatus, oldText);
        haStatus2Str(s.mCurStatus, curText);
        b.add("VServer[%u:%.*s] status[%s => %s] VClust[%u:%.*s] type[%.*s] ", s.mVServerID,
              ha::fieldLen(s.mVServerName, HA_NAME_LEN), s.mVServerName, oldText, curText,
              s.mVClustID, ha::fieldLen(s.mVClustName, HA_NAME_LEN), s.mVClustName,
              ha::fieldLen(s.mVClustType, HA_NAME_LEN), s.mVClustType);
        b.add("VCIP[");
        const xui32 n =
            s.mVClustIpNum < HA_EVENT_MAX_VCLUST_IP ? s.mVClustIpNum : HA_EVENT_MAX_VCLUST_IP;
        for (xui32 i = 0; i < n; ++i)
            b.add("%.*s:", ha::fieldLen(s.mVClustIp[i].mIP, HA_IPADDR_LEN), s.mVClustIp[i].mIP);
        // Two addresses a and b give "VCIP[a:b]". With none there is no separator to drop and the
        // text is "VCIP[]".
        b.close(':');
        break;
    }
    case haEventType_SERVICE:
        b.add("%s", event->u.mConn.mState == haConnState_CONNECTED ? "AVAILABLE [CONNECTED]"
                                                                   : "UNAVAILABLE [DISCONNECTED]");
        break;
    case haEventType_MODE_CHANGED: {
        xc8 oldText[32];
        // The old text is copied out before haMode2Str runs again, so the line stays right even if
        // both calls return the same storage.
        snprintf(oldText, sizeof(oldText), "%s", haMode2Str(event->u.mMode.mOldMode));
        b.add("Old[%s] => ", oldText);
        b.add("Current[%s]", haMode2Str(event->u.mMode.mCurrMode));
        break;
    }
    default:
        break;
    }
    return s_buff;
}

// The switch has no default, so an unlisted id falls out of it to the static buffer below, which
// the next unlisted id overwrites.
const xc8* haMsgID2Str(HaMsgID id) {
    switch (id) {
    case haMsgID_REGISTER:
        return "REGISTER";
    case haMsgID_NOTIFY:
        return "NOTIFY";
    case haMsgID_SWITCHOVER:
        return "SWITCHOVER";
    case haMsgID_SWITCHOVER_FORCE:
        return "SWITCHOVER FORCE";
    case haMsgID_CHANGE_MODE:
        return "CHANGE MODE";
    case haMsgID_SET_MC_FD:
        return "SET_MC_FD";
    }
    static xc8 buff[32];
    snprintf(buff, sizeof(buff), "unknown(%u)", (unsigned)id);
    return buff;
}

xc8* haMsg2Str(const HaMsg* msg) {
    // This buffer is separate from the one in haEvent2Str, whose result is read while this one is
    // being filled.
    static xc8 s_buff[1024];
    ha::StrBuf b(s_buff, sizeof(s_buff));
    if (msg == nullptr)
        return s_buff;
    b.add("ID[%s] ", haMsgID2Str(msg->mMsgID));
    switch (msg->mMsgID) {
    case haMsgID_REGISTER: {
        IpcID id = msg->u.mReg.mID;
        b.add("IPC[%s] %s", ipcID2Str(&id), msg->u.mReg.mMonitor == uTrue ? "Monitoring" : "");
        break;
    }
    case haMsgID_NOTIFY:
        // The precision keeps a long event from being dropped whole, as add() takes all or
        // nothing. "ID[NOTIFY] " uses 11 characters, which leaves 1024 - 5 - 11 = 1008, and
        // "Event[", 1000 characters and "]" need 1007.
        b.add("Event[%.1000s]", haEvent2Str(&msg->u.mNotify));
        break;
    case haMsgID_SWITCHOVER:
    case haMsgID_SWITCHOVER_FORCE:
        if (msg->u.mSwitch.mIsAll == uTrue)
            b.add("All");
        else
            b.add("VClustID(%u) VServerID(%u)", msg->u.mSwitch.mVClustID,
                  msg->u.mSwitch.mVServerID);
        break;
    case haMsgID_CHANGE_MODE:
        b.add("%s", haModeCmd2Str(msg->u.mModeCmd));
        break;
    case haMsgID_SET_MC_FD:
        b.add("%d", msg->u.mSetMcFd.mMcFd);
        break;
    }
    return s_buff;
}
