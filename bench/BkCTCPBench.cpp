// Messages per second through one stream connection with a 24-byte fixed
// head, next to a plain blocking write/read loop over the same socket pair.
// Both move batches of 32 messages: the connection service sends them with
// bkCTCPConnSend and the loop runs until the receiving end's read callback
// has them all; the plain loop writes each message with one write and reads
// it back with two reads (head, then body), as the framing does.
#include "BenchRatio.h"
#include "BkCTCP.h"
#include "ULog.h"

#include "../tests/support/Bk/BkCTCPFixture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of a case agree on this layout: 24 bytes of head, of which only the first four carry
// meaning, the body length in host byte order.
const xui32 kHead = 24;
const int kBatch = 32;

// Copies the length out with memcpy, as the head may start at any offset in a receive buffer. The
// service calls it through mHandleHead, and the plain loops call it directly.
xui32 bodyLenOf(xc8* head) {
    xui32 v;
    std::memcpy(&v, head, 4);
    return v;
}

// A failed socketpair leaves -1 in both places, so the plain cases stop at their first write.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            fd[0] = fd[1] = -1;
    }
};

// Made on first use and never deleted: every case in every round works on this one pair, so each
// must leave it open and drained.
Pair& pair() {
    static Pair* p = new Pair();
    return *p;
}

// For a body of 64 this gives 88 bytes, the first four holding 64 and the rest filler.
std::string message(xui32 body) {
    std::string m(kHead + body, 'm');
    std::memcpy(&m[0], &body, 4);
    return m;
}

// Pushes an open descriptor into the service as a connected record.
BkCTCPConn* pushFd(BkCTCPEntity* e, int fd) {
    ctcptest::setNonBlock(fd);
    BkCTCPConnSpec connSpec;
    std::memset(&connSpec, 0, sizeof(connSpec));
    connSpec.mFd = fd;
    connSpec.mChoice = bkCTCPChoiceGClient;
    connSpec.mType = bkCTCPConnTypeUnTCP;
    connSpec.mLocAddr.mUnAddr.sun_family = AF_UNIX;
    connSpec.mPeerAddr.mUnAddr.sun_family = AF_UNIX;
    BkCTCPConn* c = nullptr;
    return bkCTCPEntityPushIn(e, &connSpec, &c) == bkRtn_SUCCESS ? c : nullptr;
}

void BM_CtcpFixedHead(benchmark::State& state) {
    // Keeps logging out of the measured time.
    g_logLev = 0;
    xui32 body = static_cast<xui32>(state.range(0));
    ctcptest::Harness h;
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mHeadLen = kHead;
    opt.mHandleHead = bodyLenOf;
    opt.mOnePollRcvNum = kBatch;
    if (!h.init(bkCTCPEntityHead, &opt)) {
        state.SkipWithError("service");
        return;
    }
    size_t received = 0;
    // Only counts; the timed loop below polls the count to learn that the batch has arrived.
    h.mOnRead = [&](BkCTCPConn*, xc8*, xui32) { received++; };
    BkCTCPConn* tx = pushFd(h.mEnt, pair().fd[0]);
    BkCTCPConn* rx = pushFd(h.mEnt, pair().fd[1]);
    if (tx == nullptr || rx == nullptr) {
        state.SkipWithError("push-in");
        return;
    }
    std::string m = message(body);
    for (auto _ : state) {
        received = 0;
        for (int i = 0; i < kBatch; i++)
            bkCTCPConnSend(tx, &m[0], static_cast<xui32>(m.size()), uFalse);
        while (received < static_cast<size_t>(kBatch))
            h.cycle(10);
        // Emptied every iteration so that what the harness collects does not grow with the
        // iteration count.
        h.mMsgs.clear();
        h.mMsgCycle.clear();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    BkCTCPConnSpec connSpec;
    // Both records leave the service before the harness is destroyed, because the descriptors
    // belong to the shared pair and later cases use them again.
    bkCTCPEntityTakeOut(h.mEnt, tx, &connSpec);
    bkCTCPEntityTakeOut(h.mEnt, rx, &connSpec);
    h.destroy();
}

// One thread writes the whole batch before it reads anything, so the socket must hold all of it:
// 32 * 88 = 2816 bytes for a body of 64, 32 * 1048 = 33536 for 1024. A larger batch or body could
// block in write for good.
void BM_PlainBlocking(benchmark::State& state) {
    xui32 body = static_cast<xui32>(state.range(0));
    int a = pair().fd[0];
    int b = pair().fd[1];
    // pushFd leaves the shared pair non-blocking, and the order of cases changes from round to
    // round, so blocking mode is set again here.
    for (int fd : {a, b})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    std::string m = message(body);
    std::string in(kHead + body, '\0');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            if (write(a, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
                state.SkipWithError("write");
                return;
            }
        }
        for (int i = 0; i < kBatch; i++) {
            if (!ctcptest::readAll(b, &in[0], kHead))
                break;
            xui32 len = bodyLenOf(&in[0]);
            if (!ctcptest::readAll(b, &in[kHead], len))
                break;
            benchmark::DoNotOptimize(in.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same messages read in bulk: as many bytes as the socket holds, the
// messages cut out of the buffer.
void BM_PlainBulkRead(benchmark::State& state) {
    xui32 body = static_cast<xui32>(state.range(0));
    int a = pair().fd[0];
    int b = pair().fd[1];
    for (int fd : {a, b})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    std::string m = message(body);
    // Room for more than a whole batch (33536 + 65536 bytes for a body of 1024), so leftover bytes
    // never have to be moved to the front.
    std::string buf(kBatch * (kHead + body) + 65536, '\0');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            if (write(a, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
                state.SkipWithError("write");
                return;
            }
        }
        // `have` ends the bytes read, `at` starts the next uncut message. Both can restart at 0
        // because an iteration consumes exactly what it wrote.
        size_t have = 0, at = 0;
        int got = 0;
        while (got < kBatch) {
            // The head test must come first, since bodyLenOf needs the head's bytes. With bodies
            // of 64 and 100 bytes read, one message is cut, `at` becomes 88, and the 12 bytes left
            // are short of a head, so the next read appends at 100.
            if (have - at < kHead || have - at < kHead + bodyLenOf(&buf[at])) {
                ssize_t n = read(b, &buf[have], buf.size() - have);
                if (n <= 0) {
                    state.SkipWithError("read");
                    return;
                }
                have += static_cast<size_t>(n);
                continue;
            }
            benchmark::DoNotOptimize(&buf[at]);
            at += kHead + bodyLenOf(&buf[at]);
            got++;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

} // namespace

BENCHMARK(BM_CtcpFixedHead)->Arg(64)->Arg(1024);
BENCHMARK(BM_PlainBlocking)->Arg(64)->Arg(1024);
BENCHMARK(BM_PlainBulkRead)->Arg(64)->Arg(1024);

int main(int argc, char** argv) {
    std::vector<benchratio::Pair> pairs;
    // These strings must match the Arg values registered above; a pair whose case name is not
    // found is printed as "not run".
    for (const char* n : {"64", "1024"}) {
        const std::string sz = std::string("/") + n;
        pairs.push_back({std::string("fixed-head messages, body ") + n + ", vs the same reads",
                         "BM_CtcpFixedHead" + sz, "BM_PlainBlocking" + sz,
                         "blocking write per message, a read for the head and one for the body",
                         ""});
        // The last field is not empty here, so the summary marks this pair as bounded and prints
        // the text as the reason.
        pairs.push_back({std::string("fixed-head messages, body ") + n + ", vs bulk reads",
                         "BM_CtcpFixedHead" + sz, "BM_PlainBulkRead" + sz,
                         "blocking write per message, reads of everything the socket holds",
                         "each message is read with one read per missing piece (head, then "
                         "body)"});
    }
    // Five rounds unless --benchmark_repetitions says otherwise; the pairs leave realTime unset
    // and so compare CPU time.
    return benchratio::run(argc, argv, pairs, 5);
}
