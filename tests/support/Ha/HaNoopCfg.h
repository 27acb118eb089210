// A configuration source for fixed topologies in tests, benchmarks and fuzz
// targets: it opens and closes, and answers every question with failure or
// nothing until a derived source overrides the lists it hands out.
#ifndef VORM_TEST_HANOOPCFG_H
#define VORM_TEST_HANOOPCFG_H

#include "HaCfg.h"

namespace hatest {

class NoopCfg : public HaConfigFromDummy {
  public:
    Boolean Open() override { return uTrue; }
    Boolean Close() override { return uTrue; }
};

} // namespace hatest

#endif
