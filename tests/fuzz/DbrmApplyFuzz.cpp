// Fuzz target: a shadow request body as the DBRM stand-in receives it,
// applied to an in-memory database with a location table. The first bytes
// choose a prepared CREATE (so row requests find a layout) or none. Nothing
// may be read outside the body, and no name from the body may reach the
// statement text unchecked.
#include "IpcPeerDbrm.h"

#include <cstring>
#include <string>

namespace {

IpcPeerDbrm* mirror() {
    static IpcPeerDbrm* m = nullptr;
    if (m != nullptr)
        return m;
    m = new IpcPeerDbrm;
    std::string why;
    m->open(":memory:", &why);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000)
        return 0;
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string what;
    mirror()->apply(body.data(), static_cast<xui32>(body.size()), &what);
    return 0;
}
