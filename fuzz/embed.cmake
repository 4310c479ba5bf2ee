# Writes a C++ header holding the bytes of INPUT as the array kFilterLog, into OUTPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#pragma once\n#include <cstdint>\n"
     "static const uint8_t kFilterLog[] = {\n${bytes}};\n")
