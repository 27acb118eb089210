// Byte order of IPC messages on a TCP link, the process's sequence counter
// and the decoders of the internal bodies.
//
// A message is converted in place: the six head words are reversed, and for
// the internal ids -20 .. -2 the body fields wider than a byte are converted
// field by field (time values travel as their low 32 bits and four zero
// bytes, the relay-registration state as 16 bits and two zero bytes). Only
// fields that lie wholly inside the body are touched: the body is bounded by
// the head's length and by the bytes the caller actually holds, so a short
// or lying body is never read or written past its end. The conversion drops
// nothing; whoever handles an internal message checks its length
// (ipcInternalBodyOK) and drops one shorter than its record.
#ifndef VORM_IPCMSG_H
#define VORM_IPCMSG_H

#include "IpcType.h"

class LogStream;

extern xui32 g_IpcSeqNum;

// The sequence number a send writes: the caller's when not 0, else the
// counter's value, after which the counter moves on (wrapping).
xui32 ipcMsgNextSeqNum(xui32 callerSeq);

// Network to host order, head and body, of a message of buffLen bytes.
void ipcConnNtoH(char* buff, xui32 buffLen);
// Host to network order; the body rule is chosen while the id is in host
// order, then the head words are reversed.
void ipcConnHtoN(char* buff, xui32 buffLen);
// The same for a buffer that holds at least the head and the body length
// its head names (the connection service delivers exactly that).
void ipcConnNtoH(char* buff);
void ipcConnHtoN(char* buff);

// The record size of an internal id's body: 0 for an id without a record
// (-5, -12, -13 and the unused ids) and for every application id.
xui32 ipcInternalBodySize(IpcMsgID id);
// True when a message of this id carries at least its record's bytes (a
// set-log text needs one byte). Handlers of internal messages drop a
// message for which this is false, with a log line.
bool ipcInternalBodyOK(const IpcMsgHead* head, xui32 bodyLen);

// The level text of a set-log request (-13): true and the text (NUL
// included) when the body holds a NUL within its first 512 bytes; a body
// without one, or with a longer text, is refused.
bool ipcInternalGetSetLogText(const xc8* body, xui32 bodyLen, const xc8** text);

// A route trace is usable when its counts fit its lists: at most 16
// destinations, a current one not beyond them, and at most 64 records.
bool ipcInternalTraceCountsOK(const IpcInternalReqTraceRteType* trace);

// Log printers of the trace records. Counts beyond the lists print only the
// entries the lists hold.
LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceDestType& d);
LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceHistoryType& h);
LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceRteType& t);
LogStream& operator<<(LogStream& ls, const IpcInternalReqTraceRteResultType& r);

#endif
