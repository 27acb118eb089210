// The access value of the IPC handshake: what the requesting side puts in
// mAccessID of its -2 request and what the accepting side recomputes from
// the head it received. Every entity of the platform (this library and the
// platform's manager and relay programs) uses this one rule:
//
//   HMAC-SHA-256(key, src || dest || port), each word big-endian
//   (4 + 4 + 2 bytes), the first 32 bits of the digest read big-endian.
//
// The answer's proof: the requesting side puts a fresh random nonce in the
// request's mPhID word (the receiver takes the sender's address from the
// head, so the word is otherwise unused); an accepting side of this project
// answers with mDummy of its -3 answer set to
//
//   HMAC-SHA-256(key, accessID || nonce || 0x03), accessID (the request's
//   mAccessID) and nonce each 4 bytes big-endian, the first 32 bits of the
//   digest read big-endian,
//
// carried as mAccessID is carried (a 32-bit word, big-endian on the wire). A
// refusal, and an answer to a request whose destination is not the
// answering entity (one passed on by a listener on another peer's port),
// leave it 0. The requesting side checks the proof only when the
// system parameter IPC_ANSWER_PROOF is 1: the platform's own manager, relays
// and DBRM may not fill the word, so the check is off by default.
//
// The key is the system parameter IPC_ACCESS_KEY of the configuration
// segment. Without that parameter the documented default below is used; it
// is public and only keeps a fresh installation working, so an operator
// sets the parameter on every host of a deployment.
#ifndef VORM_IPCACCESS_H
#define VORM_IPCACCESS_H

#include "IpcType.h"

#include <cstddef>

#define IPC_ACCESS_KEY_PARAM "IPC_ACCESS_KEY"
#define IPC_ANSWER_PROOF_PARAM "IPC_ANSWER_PROOF"
#define IPC_ACCESS_KEY_DEFAULT "vorm-ipc-default-access-key"
// The configuration segment keeps values of at most 63 characters.
#define IPC_ACCESS_KEY_MAX 64

// IPC_PEER_ADDR_CHECK: an application entity accepts a peer's handshake
// only from the configured IPC address of the host the peer claims (from
// loopback too, for its own host), and never from a peer that claims the
// host's IPC manager or relay block. On a host whose processes may connect
// from more than one address, set this parameter to 0: the address part is
// then off (the peer's socket address and its host are taken as claimed),
// the block part stays. Any other value, or none, keeps the whole check on.
// Read once, when the entity is built.
#define IPC_PEER_ADDR_CHECK_PARAM "IPC_PEER_ADDR_CHECK"

// The access value for a head's source and destination words (host order)
// and the requesting side's port, under a key of keyLen bytes.
xui32 ipcAccessValue(const void* key, size_t keyLen, xui32 src, xui32 dest, xui16 port);

// The key in use: the parameter when the configuration has it, else the
// default (*isDefault tells which, when given). key must hold
// IPC_ACCESS_KEY_MAX bytes; returns its length.
size_t ipcAccessKey(xc8* key, bool* isDefault = nullptr);

// ipcAccessValue under ipcAccessKey().
xui32 ipcAccessValueOf(xui32 src, xui32 dest, xui16 port);

// The answer's proof for a request's access value and nonce (rule above).
xui32 ipcAccessAnswerProof(const void* key, size_t keyLen, xui32 accessID, xui32 nonce);
// ipcAccessAnswerProof under ipcAccessKey().
xui32 ipcAccessAnswerProofOf(xui32 accessID, xui32 nonce);
// Whether IPC_ANSWER_PROOF is 1 in the configuration.
bool ipcAccessAnswerProofOn();
// Whether the peer-address check is on: IPC_PEER_ADDR_CHECK is not 0.
bool ipcAccessPeerAddrCheckOn();
// A fresh random nonce for a request (never 0).
xui32 ipcAccessNonce();

#endif
