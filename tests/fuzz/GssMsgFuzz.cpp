// Fuzz target: arbitrary bytes taken as a received ZOZU message (head and
// body as they came) and walked, printed and framed the way the client and
// its log lines do. Checked: the framing's body length is the head's size
// minus 24; every record the walker hands out lies whole inside the message
// and the buffer; the printed text stays inside the caller's buffer.
#include "GssMsg.h"
#include "ULog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "GssMsgFuzz: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GssMsg* msg = new GssMsg;
    g_logLev = 0;
    std::memset(static_cast<void*>(msg), 0, sizeof(GssMsg));
    size_t n = size < sizeof(GssMsg) ? size : sizeof(GssMsg);
    std::memcpy(msg->u.value, data, n);

    if (n >= GSS_MSG_HEAD_SIZE) {
        GssMsgHead h;
        std::memcpy(&h, data, sizeof(h));
        check(gssMsgHeadHandle(msg->u.value) == h.mSize - 24u, "body length");
    }

    xui32 limit = msg->u.mHead.mSize < GSS_MSG_MAX_SIZE ? msg->u.mHead.mSize : GSS_MSG_MAX_SIZE;
    xui32 recSize = 0;
    Boolean opt = uFalse;
    bool known = gssMsgGetSize(msg->u.mHead.mMsgId, &recSize, &opt) == uTrue;
    void* p = nullptr;
    xui32 walked = 0;
    while (walked < 70000 && msg->mGetNextInfo(&p) == uTrue) {
        check(known, "a record of an unknown kind");
        const char* q = static_cast<const char*>(p);
        check(q >= msg->u.value + GSS_MSG_HEAD_SIZE, "record before the body");
        check(q + recSize <= msg->u.value + limit, "record beyond the message");
        gssMsgInfo2Str(msg->u.mHead.mMsgId, p);
        walked++;
    }
    check(walked < 70000, "walk does not end");

    char small[97];
    std::memset(small, 'Z', sizeof(small));
    char* t = msg->mPrintInfo(uFalse, small, sizeof(small) - 1);
    check(t == small && std::memchr(small, 0, sizeof(small) - 1) != nullptr, "unterminated text");
    check(small[sizeof(small) - 1] == 'Z', "text beyond the buffer");
    msg->mPrintInfo(uFalse, nullptr, 0);
    gssMsgHead2Str(&msg->u.mHead);
    return 0;
}
