// Datagram transport of the logging: the socket towards the log collector
// and the receiving side a collector would open (UDP or UNIX domain).
//
// A log record is one datagram: an 80-byte head (a NUL-terminated text of at
// most 79 characters, "%s_%d %c" with block, instance and the kind 'O' for
// the first line of a stream, 'W' for the further ones, 'C' for the close
// notice) followed by the line exactly as the log file would get it. A close
// notice is the head alone. Every function returns a descriptor or a count;
// -1 means failure, which is logged as a CRIT or MIN line.
#ifndef VORM_ULOGNET_H
#define VORM_ULOGNET_H

#include "ComType.h"

#include <netinet/in.h>
#include <sys/un.h>

#define ULOG_NET_SERVER_PATH "/tmp/netl_server.udm"

// Every send goes to m_serverUdpAddr; every receive overwrites it with the
// sender. The UNIX-domain client records the server path in m_serverUdnAddr.
extern struct sockaddr_in m_serverUdpAddr;
extern struct sockaddr_un m_serverUdnAddr;

xi32 uLogNetEstablishClient(const xc8* pServerAddr, xi32 serverPort, const xc8* pBlkName,
                            xi32 instId);
xi32 uLogNetEstablishUdpClient(const xc8* pServerAddr, xi32 serverPort);
xi32 uLogNetEstablishServer(const xc8* pServerAddr, xi32 serverPort);
xi32 uLogNetEstablishUdpServer(xi32 serverPort);
xi32 uLogNetEstablishUdnClient(const xc8* pServerAddr, xi32 serverPort, const xc8* pBlkName,
                               xi32 instId);
xi32 uLogNetEstablishUdnServer();
xi32 uLogNetWriteMsg(xi32 fd, const xc8* pBuf, xi32 bufLen);
xi32 uLogNetReadMsg(xi32 fd, xc8* pBuf, xi32 bufLen);

#endif
