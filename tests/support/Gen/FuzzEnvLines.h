// For fuzz targets whose input is an environment: lines "NAME=VALUE", each
// setting one variable for one run.
#ifndef VORM_TEST_FUZZENVLINES_H
#define VORM_TEST_FUZZENVLINES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vormtest {

// Sets a variable for each line "NAME=VALUE" of the input (a line without a
// name or with a NUL is passed over) and unsets every one it set when it goes.
class FuzzEnvLines {
  public:
    FuzzEnvLines(const uint8_t* data, size_t size) {
        std::string in(reinterpret_cast<const char*>(data), size);
        size_t pos = 0;
        while (pos < in.size()) {
            size_t nl = in.find('\n', pos);
            if (nl == std::string::npos)
                nl = in.size();
            std::string line = in.substr(pos, nl - pos);
            pos = nl + 1;
            size_t eq = line.find('=');
            if (eq == std::string::npos || eq == 0 || line.find('\0') != std::string::npos)
                continue;
            std::string name = line.substr(0, eq);
            if (setenv(name.c_str(), line.c_str() + eq + 1, 1) == 0)
                mNames.push_back(name);
        }
    }
    ~FuzzEnvLines() {
        for (auto& n : mNames)
            unsetenv(n.c_str());
    }
    FuzzEnvLines(const FuzzEnvLines&) = delete;
    FuzzEnvLines& operator=(const FuzzEnvLines&) = delete;

  private:
    std::vector<std::string> mNames;
};

// A text field holds its terminator within its width.
inline bool terminated(const char* f, size_t w) {
    return memchr(f, 0, w) != nullptr;
}

} // namespace vormtest

#endif
