# Writes OUT: the build date of the version text, now, in the form the
# version printers show ("Mon Jan 02 15:04:05 UTC 2006").
string(TIMESTAMP date "%a %b %d %H:%M:%S UTC %Y" UTC)
file(WRITE ${OUT} "// Written by the build when vorm's code changed (VormBuildDate.cmake).\n"
  "#define VORM_BUILD_DATE \"${date}\"\n")
