// vorm-ipcpeer: plays IPCSM, a relay channel, DBRM or DBHA for tests and the
// local run. Writes one JSON line per message to standard output and reads
// commands (IpcPeer.h) from standard input.
//
//   vorm-ipcpeer -r ipcsm|relay|dbrm|dbha -a host.blk.inst -p port
//                [-l listen-host] [-c port -d host.blk.inst] [-o outbuff]
//                [-D database-file]... [-L] [-G lag-ms]
//                [-H database-file -H database-file] [-T port:host.blk.inst]...
//
// With -D the DBRM role applies the shadow requests it receives to the rows
// of that database file (a host of the embedded-SQL stand-in), the host in
// use while it is up; each further -D names the next host, written while the
// ones before are down or failing. The host's replication carries the rows
// to the others (IpcPeerDbrm.h). -L writes a line for every shadow request
// and its outcome (otherwise a summary line now and then); -G applies each
// request that many ms after it arrived.
//
// With -H (twice: host index 0, then 1) the DBHA role watches the two
// database hosts' marks and sends the status events on its own; each -T
// names a process it links to and keeps linked (IpcPeerDbha.h).
#include "IpcPeer.h"
#include "IpcPeerDbrm.h"

#include "Scfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

static bool parseAddr(const char* s, IpcPhysicalID* p) {
    unsigned h = 0, b = 0, i = 0;
    if (sscanf(s, "%u.%u.%u", &h, &b, &i) != 3 || h > 255 || b > 255 || i > 255)
        return false;
    p->value = IPC_ADDR_DEFAULT;
    p->u.mHostID = h;
    p->u.mBlkID = b;
    p->u.mInstID = i;
    return true;
}

int main(int argc, char** argv) {
    IpcPeerOpt opt;
    opt.logRequests = false;
    std::vector<std::string> dbPaths; // the DBRM role's hosts, in the order of use
    int c;
    while ((c = getopt(argc, argv, "r:a:p:l:c:d:o:D:LG:H:T:")) != -1) {
        switch (c) {
        case 'r':
            opt.role = optarg;
            break;
        case 'a':
            if (!parseAddr(optarg, &opt.self))
                return 2;
            break;
        case 'p':
            opt.listenPort = (xui16)atoi(optarg);
            break;
        case 'l':
            opt.listenHost = optarg;
            break;
        case 'c':
            opt.connectPort = (xui16)atoi(optarg);
            break;
        case 'd':
            if (!parseAddr(optarg, &opt.connectDest))
                return 2;
            break;
        case 'o':
            opt.outBuffSize = (xui32)strtoul(optarg, nullptr, 0);
            break;
        case 'D':
            dbPaths.push_back(optarg);
            break;
        case 'L':
            opt.logRequests = true;
            break;
        case 'G':
            opt.lagMs = atoi(optarg);
            break;
        case 'H':
            opt.dbHosts.push_back(optarg);
            break;
        case 'T': {
            // port:host.blk.inst
            const char* colon = strchr(optarg, ':');
            const long port = colon != nullptr ? strtol(optarg, nullptr, 10) : 0;
            IpcPeerOpt::Reach r;
            if (colon == nullptr || port <= 0 || port > 65535 || !parseAddr(colon + 1, &r.dest)) {
                fprintf(stderr, "vorm-ipcpeer: -T takes port:host.blk.inst, not %s\n", optarg);
                return 2;
            }
            r.port = (xui16)port;
            opt.reach.push_back(r);
            break;
        }
        default:
            return 2;
        }
    }
    // The access key comes from the configuration segment when there is one.
    scfgOpen();
    IpcPeerDbrm mirror;
    if (!dbPaths.empty()) {
        std::string why;
        if (!mirror.open(dbPaths[0], &why)) {
            fprintf(stderr, "vorm-ipcpeer: %s\n", why.c_str());
            return 1;
        }
        for (size_t i = 1; i < dbPaths.size(); i++)
            if (!mirror.addHost(dbPaths[i], &why)) {
                fprintf(stderr, "vorm-ipcpeer: %s\n", why.c_str());
                return 1;
            }
        ipcPeerDbrmSet(&mirror);
    }
    if (!opt.dbHosts.empty() && (opt.role != "dbha" || opt.dbHosts.size() != 2)) {
        fprintf(stderr, "vorm-ipcpeer: -H names the two database hosts' files, as DBHA\n");
        return 2;
    }
    IpcPeer peer(opt);
    if (!peer.start()) {
        fprintf(stderr, "vorm-ipcpeer: cannot listen on or connect to the given ports\n");
        return 1;
    }
    printf("{\"role\":\"%s\",\"event\":\"ready\"}\n", opt.role.c_str());
    fflush(stdout);
    std::string pending;
    for (;;) {
        if (peer.poll(200, 0)) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                return 0;
            pending.append(buf, (size_t)n);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!peer.command(line))
                    return 0;
            }
        }
        for (const std::string& s : peer.take()) {
            fwrite(s.data(), 1, s.size(), stdout);
            fputc('\n', stdout);
        }
        fflush(stdout);
    }
}
