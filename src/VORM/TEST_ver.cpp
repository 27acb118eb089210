// Version printers: the release, the build date and the build's home.
#include "VormBuildDate.h"
#include "VormVer.h"

#include <cstdio>

const char* const g_vormBuildTime = __DATE__ __TIME__;

void print_version() {
    printf("%s\n%s\n\n", VORM_RELEASE, VORM_BUILD_DATE);
    fflush(stdout);
}

void print_version_detail() {
    printf("PELOVER PELO_REL : %s\n", VORM_RELEASE);
    printf("PELOVER MAKE_DATE : %s\n", VORM_BUILD_DATE);
    printf("PELOVER PELO_HOME : %s\n", VORM_BUILD_HOME);
    printf("PELOVER TAVI_HOME : %s\n", VORM_BUILD_HOME);
    fflush(stdout);
}
