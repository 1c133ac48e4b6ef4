# Writes OUTPUT, a C++ header that defines the constant NAME holding the bytes
# of INPUT, so that a window's layout is stored in the program.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT_NAME}; do not edit.\n"
  "#pragma once\n"
  "inline constexpr char ${NAME}[] = {${bytes} '\\0'};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
