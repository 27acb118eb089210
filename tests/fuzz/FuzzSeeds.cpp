// Writes a small seed corpus for each fuzz target into <dir>/<Target>/,
// built from the system's own records and texts, so that every target
// starts from inputs of its own format; tests/fuzz/run.sh runs it before
// fuzzing. Hand-made seeds stay under tests/fuzz/corpus.
//
// Usage: FuzzSeeds <dir>
#include "DbmApp.h"
#include "HaMsg.h"
#include "IpcMsg.h"
#include "IpcType.h"
#include "ZurOra.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The seed writers below share two pieces of state: g_out, the root directory that main sets
// before any of them runs, and g_failed, which put raises and main turns into the exit code. A
// failed write therefore does not stop the run; the remaining seeds are still tried.
std::string g_out;
int g_failed = 0;

// Writes one seed as <g_out>/<target>/<name>, replacing an earlier file of that name. The target's
// text must match the directory the fuzzer is started on. The result of mkdir is ignored because
// the directory may already exist; if it truly cannot be made, the open below fails and is
// counted.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string dir = g_out + "/" + target;
    mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    // The null test must come first, since fwrite may not be given a null stream. A short write
    // counts as a failure too.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "FuzzSeeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
        ++g_failed;
    }
    if (f != nullptr)
        std::fclose(f);
}

// Copies the object's memory as it stands, padding and machine byte order included. Callers clear
// the whole object first, so that padding and unset fields come out as zeros and the seeds are the
// same on each run.
template <class T> std::string raw(const T& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Low byte first, for the length prefixes of the own-lengths seed: 20 gives 0x14 0x00, and 300
// would give 0x2c 0x01. Values above 65535 lose their upper bits.
std::string le16(unsigned v) {
    return std::string{(char)(v & 0xff), (char)(v >> 8 & 0xff)};
}

// ---------------------------------------------------------------- ZurOra

std::string zurOra(ZurOraType type, xui8 inst, const void* body, xui32 len) {
    ZurOraHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    // Copies the five characters of the mark without a terminator.
    std::memcpy(h.mMsgVer.mMark, "SldC2", 5);
    h.mMsgVer.mVerNum = 1;
    h.mMsgVer.mPatch = 2;
    h.mMsgType = type;
    // The length covers the body alone, not the header, and must equal the number of bytes
    // appended below.
    h.mLen = len;
    h.mUserIdx = 9;
    h.mSrc.mVC = 3;
    h.mSrc.mInst = inst;
    h.mDest.mVC = 3;
    std::string s = raw(h);
    s.append(static_cast<const char*>(body), len);
    return s;
}

// A process-info message from the given instance. Only type, entity and block name are set; a
// block name too long for its field is cut and still terminated.
std::string prcInfo(xui8 inst, const char* blk, SldPrcType type) {
    SldPrcInfo b;
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    b.mPrcType = type;
    b.mIMSEntType = sldIMSEntityPCSCF;
    std::snprintf(b.mBlkName, sizeof b.mBlkName, "%s", blk);
    return zurOra(zurOraTypePrcInfo, inst, &b, sizeof b);
}

// A control-table message that always comes from instance 1 and carries one key, so mKeyNum must
// stay in step with the single mKeyInfo slot filled here.
std::string ctrlTbl(SldCtrlType type, const char* key) {
    SldCtrlTbl b;
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    b.mCtrlType = type;
    b.mDOZOR.mVC = 3;
    b.mKeyNum = 1;
    std::snprintf(b.mKeyInfo[0].mKey, sizeof b.mKeyInfo[0].mKey, "%s", key);
    return zurOra(zurOraTypeCtrlTbl, 1, &b, sizeof b);
}

void sldSeeds() {
    const std::string worker = prcInfo(1, "PSLD", sldPrcTypeZIDIZ);
    const std::string spoke = prcInfo(2, "PSPOKE", sldPrcTypeZIDIZ);
    const std::string insert = ctrlTbl(sldCtrlTypeInsert, "sip:alice@example.com");
    const std::string search = ctrlTbl(sldCtrlTypeSearch, "sip:alice@example.com");
    // First byte: bit 0 the instance, bit 1 lengths of the input's own.
    put("SldSpokeReadFuzz", "hub-worker", "\x00" + worker + insert);
    put("SldSpokeReadFuzz", "hub-spoke", std::string(1, '\0') + spoke + search);
    put("SldSpokeReadFuzz", "worker-ctrl", "\x01" + insert + search);
    // Each message follows its own 16-bit length. The second is cut after 20 bytes and its prefix
    // says 20, so prefix and bytes agree although the message itself is incomplete.
    put("SldSpokeReadFuzz", "own-lengths",
        "\x03" + le16((unsigned)insert.size()) + insert + le16(20) + insert.substr(0, 20));
    // One byte before each message: bit 0 a registered user.
    put("SldUserReadFuzz", "register-insert",
        std::string(1, '\0') + prcInfo(0, "DOZOR", sldPrcTypeDOZOR) + "\x01" + insert);
    put("SldUserReadFuzz", "search", "\x01" + search);
}

// ---------------------------------------------------------------- IPC

std::string ipcMsg(IpcMsgID id, const std::string& body) {
    // The head is built in host byte order, with mBodyLen taken from the body, so the two cannot
    // disagree. Seeds meant as wire bytes must go through wire afterwards.
    IpcMsgHead h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.mMsgID = id;
    h.mSrcID.value = 0x0F010100u;
    h.mDestID.value = 0x0F010700u;
    h.mBodyLen = (xui32)body.size();
    return raw(h) + body;
}

// Converts in place on a by-value copy, so the caller's message keeps host order.
std::string wire(std::string m) {
    ipcConnHtoN(&m[0], (xui32)m.size());
    return m;
}

void ipcSeeds() {
    const std::string setLog = "LOGLEVEL INFO MIN MAJ CRIT";
    IpcInternalReqAuthType auth;
    std::memset(static_cast<void*>(&auth), 0, sizeof auth);
    auth.mPhID.value = 0x0F010700u;
    auth.mPort = 30009;
    auth.mOutBuffSize = 65536;
    IpcInternalResAuthType authOk;
    std::memset(static_cast<void*>(&authOk), 0, sizeof authOk);
    authOk.mIsOK = uTrue;
    authOk.mOutBuffSize = 65536;
    IpcInternalResRdmChnType chn;
    std::memset(static_cast<void*>(&chn), 0, sizeof chn);
    chn.mIsOK = 1;
    chn.mRdmChID = 1;
    chn.mTmrID = 259;

    // IpcMsgFuzz: control (bit 1: body length from the bytes), pick, wire message.
    put("IpcMsgFuzz", "set-log", "\x02\x00" + wire(ipcMsg(IPC_MSG_ID_REQ_SET_LOG, setLog)));
    put("IpcMsgFuzz", "auth", "\x02\x00" + wire(ipcMsg(IPC_MSG_ID_REQ_AUTH, raw(auth))));
    put("IpcMsgFuzz", "rdm-chn", "\x02\x00" + wire(ipcMsg(IPC_MSG_ID_RES_RDM_CHN, raw(chn))));
    // IpcHandshakeFuzz: bit 0 accepted (request) or requested (answer).
    put("IpcHandshakeFuzz", "request", "\x01" + wire(ipcMsg(IPC_MSG_ID_REQ_AUTH, raw(auth))));
    put("IpcHandshakeFuzz", "answer",
        std::string(1, '\0') + wire(ipcMsg(IPC_MSG_ID_RES_AUTH, raw(authOk))));
    // IpcInternalFuzz: the id's index, then the body.
    put("IpcInternalFuzz", "set-log", std::string(1, '\0') + setLog);
    // The explicit count of 5 is needed because the text holds zero bytes: built from the bare
    // literal, the string would end after the third byte.
    put("IpcInternalFuzz", "host-state", std::string("\x01\x01\x02\x00\x00", 5));
    put("IpcInternalFuzz", "rdm-chn", "\x02" + raw(chn));
    put("IpcInternalFuzz", "app", "\x04" + std::string("body of an application message"));

    DbmEvent ev;
    std::memset(static_cast<void*>(&ev), 0, sizeof ev);
    ev.mType = dbmEventType_DB_STATUS_CHANGED;
    ev.u.mStatus.mDbHostIdx = 1;
    ev.u.mStatus.mCurStatus = dbmStatus_DB_INIT;
    std::string m = ipcMsg((IpcMsgID)DB_RS_DBM_OP, raw(ev));
    // ipcMsg has filled in a fixed source ID, so it is overwritten inside the finished string. The
    // pointer holds only while m is not resized. This message is not passed through wire and stays
    // in host order.
    IpcMsgHead* h = reinterpret_cast<IpcMsgHead*>(&m[0]);
    // The shift binds tighter than the OR, so IPC_HOST_LOCAL is placed from bit 16 upwards.
    h->mSrcID.value = 0x0F000A00u | IPC_HOST_LOCAL << 16;
    put("DbmEventFuzz", "status", m);
}

// ---------------------------------------------------------------- HA

void haSeeds() {
    HaMsg msg;
    std::memset(static_cast<void*>(&msg), 0, sizeof msg);
    msg.mMsgID = haMsgID_NOTIFY;
    msg.u.mNotify.mType = haEventType_HA_STATUS_CHANGED;
    HaEventStatus& s = msg.u.mNotify.u.mStatus;
    s.mVServerID = 1;
    std::snprintf(s.mVServerName, sizeof s.mVServerName, "VS1");
    s.mCurStatus = haStatus_ACTIVE;
    s.mVClustID = 1;
    s.mVClustIpNum = 1;
    std::snprintf(s.mVClustIp[0].mIP, sizeof s.mVClustIp[0].mIP, "10.0.0.1");
    // Four bytes with the frame length high byte first; a length of 0x0123 would end in 0x01 0x23.
    // The brace list keeps the zero in second place.
    const std::string head = {3, 0, (char)(HA_MSG_FRAME_LEN >> 8), (char)(HA_MSG_FRAME_LEN & 0xff)};
    put("HaLinkFuzz", "status", head + raw(msg));
    // msg is reused without clearing, so whatever the mode field does not cover still holds bytes
    // of the status event.
    msg.u.mNotify.mType = haEventType_MODE_CHANGED;
    msg.u.mNotify.u.mMode.mCurrMode = (HaMode)1;
    // At most 32 bytes of the message follow, while the head still announces the full
    // HA_MSG_FRAME_LEN.
    put("HaLinkFuzz", "mode", head + raw(msg).substr(0, 32));
    // Offset (2 bytes) and value.
    put("HaShmSegmentFuzz", "patches", std::string("\x00\x10\x01\x00\x40\x07\x01\x00\xff", 9));
    // Each X_..._L line lists names, and each name needs its own prefixed line: S1 and S2 are
    // described by S_S1 and S_S2. Renaming an entry means changing both places.
    put("HaCfgEnvFuzz", "topology",
        "X_CLUST_L=C1\nC_C1=1 SIP 2 1 2\nX_SERVER_L=S1 S2\nS_S1=1 1 2 7 9\nS_S2=2 2 1 7\n"
        "X_HOST_L=localhost\nH_localhost=1 3 7 9 7\nX_VIP_L=VIP1\n"
        "V_VIP1=1 10.0.0.1 255.255.255.0 1 2 1 2\nX_LINKSET_L=LS1\n"
        "LS_LS1=1 1 127.0.0.2 255.0.0.0 2 lo eth0\n");
}

// ---------------------------------------------------------------- texts

void textSeeds() {
    put("XdiTextFuzz", "hex", "0a1b2c3d4e5f");
    put("XdiTextFuzz", "ident", "TBL_REG_BINDING_5");
    put("XdiTextFuzz", "qualified", "VORM.TBL_PREG_BINDING_5");
    // The last value is the largest unsigned 64-bit number, which does not fit a signed 64-bit
    // integer.
    put("EsqlDialectFuzz", "insert",
        "INSERT INTO TBL_REG_BINDING_5 (VCID,mRowId,bindId) VALUES (5,1,18446744073709551615)");
    put("EsqlDialectFuzz", "catalogue",
        "SELECT COUNT(*) FROM SYSTEM_.SYS_TABLES_ WHERE TABLE_NAME = 'T_SIPMSGLD_5'");
    put("EsqlDialectFuzz", "replication",
        "ALTER REPLICATION REP_VORM ADD TABLE FROM VORM.T_SIPMSGLD_5 TO VORM.T_SIPMSGLD_5");
    // Map, accounts, faults, CONNECT attributes, user, password.
    const std::string map = "# host port instance\ndb-a 20300 site1\ndb-a-rep 20300 site1\n"
                            "db-b * site2\n";
    const std::string accounts = "* VORM SECRET\nsite1 SYS MANAGER\n";
    const std::string attrs = "DSN=db-a;CONNTYPE=1;PORT_NO=20300;TIMEOUT=1;CONNECTION_TIMEOUT=2";
    // The target splits at the first five NULs, so a seed needs exactly five to fill its six
    // fields. The "" between two NULs leaves the faults empty, and the host and port in attrs
    // match the first map line.
    put("EsqlFilesFuzz", "login",
        map + '\0' + accounts + '\0' + "" + '\0' + attrs + '\0' + "VORM" + '\0' + "SECRET");
    put("EsqlFilesFuzz", "fault",
        map + '\0' + accounts + '\0' + "* 0 -1 08S01 link lost\n" + '\0' + attrs + '\0' + "VORM" +
            '\0' + "SECRET");
    // The map and the faults are empty here: the leading NUL closes field one, and the doubled NUL
    // after the accounts closes field three.
    put("EsqlFilesFuzz", "unmapped",
        std::string() + '\0' + accounts + '\0' + '\0' + "DSN=db-c;PORT_NO=1" + '\0' + "SYS" + '\0' +
            "MANAGER");
    // $PELO_HOME, $PELO_LOG_LEVEL, level text.
    const std::string level = "[SLD_1]\nloglevel: INFO WARN MIN MAJ CRIT FILE\n"
                              "procmask: APP LIBBK\nlogsize: 1000\nlogbkup: 2\n"
                              "destfile: [SLD|OTHER]\nfileflag: CREATE\n";
    put("ULogLevelEnvFuzz", "home", std::string() + '\0' + level);
    put("ULogLevelEnvFuzz", "level-file",
        std::string("/x") + '\0' + "lev.ini" + '\0' + level + "destfile: $PELO_HOME\n");
    put("ULogLevelEnvFuzz", "long-home", std::string(300, 'h') + '\0' + level);
}

// ---------------------------------------------------------------- the rest

void restSeeds() {
    // TPKT frame in front; from the end: framing, pacing, bits, piece length.
    const std::string tpkt = std::string("\x03\x00\x00\x0b", 4) + "payload";
    // The frame's length 0x000b counts its own 4-byte head plus the 7 bytes of "payload", 11 in
    // all; changing the text means changing that byte.
    put("BkCTCPFramingFuzz", "tpkt", tpkt + std::string("\x0b\x00\x02\x00\x00", 5));
    put("BkCTCPFramingFuzz", "raw", "raw bytes" + std::string("\x09\x00\x01\x01\x02", 5));
    // Three messages in one piece, read ahead in batches of two.
    put("BkCTCPFramingFuzz", "tpkt-batches",
        tpkt + tpkt + tpkt + std::string("\x21\x00\x08\x01\x00", 5));
    // Batches turned off by the first message while the second, longer than
    // the 64-byte buffer, is read ahead in part: 25 bytes, then 188.
    std::string longer = std::string("\x03\x00\x00\xd0", 4) + std::string(204, 'L');
    // The first frame is 5 bytes and the second 208 (0xd0: a 4-byte head and 204 letters), 213
    // together, which is 25 + 188. The first piece thus holds the whole first message and 20 bytes
    // of the second.
    put("BkCTCPFramingFuzz", "tpkt-batches-off",
        std::string("\x03\x00\x00\x05", 4) + "1" + longer +
            std::string("\xbb\x00\x18\x00\x09\x01\x00", 7));
    // Patch targets: a few patches, then the operations.
    put("DhSegmentFuzz", "patch", std::string("\x20\x00\x00\x00\x01\x05", 6));
    // FuzzedDataProvider takes integers from the back of the input, so the last byte, 7, is read
    // first and sets the number of patches within 0 to 24.
    put("GenShmHash2SegFuzz", "ops", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8));
    // Bit 0 of the first byte makes the target lay the other four bytes from offset 216. None are
    // left over for keys, so it falls back to its default key {1, 2}.
    put("GenShmHashFuzz", "head-kept", std::string("\x01\x00\x00\x01\x02", 5));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    // Creates one level only, so the parent of <dir> must exist. An existing directory is fine,
    // and a real failure shows up in put.
    mkdir(g_out.c_str(), 0755);
    sldSeeds();
    ipcSeeds();
    haSeeds();
    textSeeds();
    restSeeds();
    // Exit code 1 means at least one seed was not written, and 2 above means wrong usage, so a
    // calling script can tell them apart.
    return g_failed == 0 ? 0 : 1;
}
