// The version texts of the process and their printers.
#ifndef VORM_VORMVER_H
#define VORM_VORMVER_H

#define VORM_RELEASE "BUNOV_IMS_V1.3.0"

// The compiler's date text followed by its time text, no separator.
extern const char* const g_vormBuildTime;

void print_version();
void print_version_detail();

#endif
