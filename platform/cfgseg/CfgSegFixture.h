// The text fixture of vorm-cfgseg (format in roda_shm.cpp): parsed and
// checked in full before the segment is touched. Shared by the tool and its
// fuzz target.
#ifndef VORM_CFGSEGFIXTURE_H
#define VORM_CFGSEGFIXTURE_H

#include "CfgSHMMng.h"

#include <functional>
#include <istream>
#include <string>
#include <vector>

// Everything the fixture asks for; each store puts one record into a
// manager opened in the supervisor's mode.
struct CfgSegFixture {
    Boolean loading = uFalse;
    xui64 signature = 0;
    std::vector<std::function<Boolean(CfgSHMMng&)>> stores;
};

// Reads every line; false at the first bad one, with its number in *lineNo
// and the reason in *why.
bool cfgSegParse(std::istream& in, CfgSegFixture& fx, int* lineNo, std::string* why);

#endif
