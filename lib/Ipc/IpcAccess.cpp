// The handshake's access value (rule in IpcAccess.h).
#include "IpcAccess.h"

#include "Scfg.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <random>

#include <cstring>

namespace {

// The first 32 bits, big-endian, of HMAC-SHA-256(key, in); 0 on failure.
xui32 hmacWord(const void* key, size_t keyLen, const unsigned char* in, size_t inLen) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    static const unsigned char kEmpty = 0;
    // An empty key is passed as a non-null pointer with length 0, because OpenSSL can read a null
    // key pointer as no key being given.
    if (HMAC(EVP_sha256(), keyLen > 0 ? key : &kEmpty, (int)keyLen, in, inLen, md, &mdLen) ==
            nullptr ||
        mdLen < 4)
        return 0;
    // Bytes 12 34 56 78 (hex) give 0x12345678. The casts come before the shifts because a byte of
    // 0x80 or more, promoted to signed int, would not fit when shifted by 24.
    return ((xui32)md[0] << 24) | ((xui32)md[1] << 16) | ((xui32)md[2] << 8) | (xui32)md[3];
}

// Writing byte by byte fixes the order on any machine: 0x01020304 becomes 01 02 03 04.
void putBe32(unsigned char* p, xui32 v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

} // namespace

// The hashed input is ten bytes: src, dest and port, high byte first, so port 8080 (0x1F90) ends
// it with 1F 90. Swapping src and dest changes the input, so both sides must agree on which is
// which.
xui32 ipcAccessValue(const void* key, size_t keyLen, xui32 src, xui32 dest, xui16 port) {
    unsigned char in[10];
    in[0] = (unsigned char)(src >> 24);
    in[1] = (unsigned char)(src >> 16);
    in[2] = (unsigned char)(src >> 8);
    in[3] = (unsigned char)src;
    in[4] = (unsigned char)(dest >> 24);
    in[5] = (unsigned char)(dest >> 16);
    in[6] = (unsigned char)(dest >> 8);
    in[7] = (unsigned char)dest;
    in[8] = (unsigned char)(port >> 8);
    in[9] = (unsigned char)port;
    return hmacWord(key, keyLen, in, sizeof in);
}

// Nine bytes are hashed: accessID, nonce and a fixed last byte. The different length keeps this
// input from ever equalling the ten-byte one of ipcAccessValue under the same key.
xui32 ipcAccessAnswerProof(const void* key, size_t keyLen, xui32 accessID, xui32 nonce) {
    unsigned char in[9];
    putBe32(in, accessID);
    putBe32(in + 4, nonce);
    in[8] = 0x03;
    return hmacWord(key, keyLen, in, sizeof in);
}

xui32 ipcAccessAnswerProofOf(xui32 accessID, xui32 nonce) {
    xc8 key[IPC_ACCESS_KEY_MAX];
    const size_t n = ipcAccessKey(key);
    return ipcAccessAnswerProof(key, n, accessID, nonce);
}

namespace {

// Whether the optional setting is set to exactly that value; its absence,
// the usual case, logs nothing.
bool sysParamIs(const xc8* name, const xc8* value) {
    xc8 val[16];
    memset(val, 0, sizeof val);
    return scfgIsOpen() && scfgGetOptSysParamValue(name, val, sizeof val) == scfgRtnSucc &&
           strcmp(val, value) == 0;
}

} // namespace

// Off unless the setting is exactly "1".
bool ipcAccessAnswerProofOn() {
    return sysParamIs(IPC_ANSWER_PROOF_PARAM, "1");
}

// The reverse default: the check stays on when the setting is absent, unreadable or anything but
// "0".
bool ipcAccessPeerAddrCheckOn() {
    return !sysParamIs(IPC_PEER_ADDR_CHECK_PARAM, "0");
}

xui32 ipcAccessNonce() {
    xui32 v = 0;
    // RAND_bytes returns 1 on success; the random_device is built only the first time that fails.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        static std::random_device rd;
        v = rd();
    }
    // Zero is replaced by 1, so a caller never receives 0 as a nonce.
    return v != 0 ? v : 1;
}

// The key buffer must hold IPC_ACCESS_KEY_MAX bytes, since both paths write all of it. The result
// is the key's length without the terminator, and isDefault, where given, tells which path was
// taken.
size_t ipcAccessKey(xc8* key, bool* isDefault) {
    if (isDefault != nullptr)
        *isDefault = false;
    xc8 val[IPC_ACCESS_KEY_MAX];
    memset(val, 0, sizeof val);
    if (scfgIsOpen() &&
        scfgGetSysParamValue(IPC_ACCESS_KEY_PARAM, val, sizeof val) == scfgRtnSucc && val[0] != 0) {
        // The forced terminator bounds the strlen below, so a configured key has at most
        // IPC_ACCESS_KEY_MAX - 1 characters.
        val[IPC_ACCESS_KEY_MAX - 1] = 0;
        memcpy(key, val, IPC_ACCESS_KEY_MAX);
        return strlen(key);
    }
    if (isDefault != nullptr)
        *isDefault = true;
    memset(key, 0, IPC_ACCESS_KEY_MAX);
    memcpy(key, IPC_ACCESS_KEY_DEFAULT, sizeof(IPC_ACCESS_KEY_DEFAULT));
    // sizeof counts the terminator too, hence the minus one.
    return sizeof(IPC_ACCESS_KEY_DEFAULT) - 1;
}

xui32 ipcAccessValueOf(xui32 src, xui32 dest, xui16 port) {
    xc8 key[IPC_ACCESS_KEY_MAX];
    const size_t n = ipcAccessKey(key);
    return ipcAccessValue(key, n, src, dest, port);
}
