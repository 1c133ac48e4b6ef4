# Writes OUTPUT, a C++ header that defines the constant NAME holding the bytes
# of INPUT, so that a window's layout is stored in the program. With
# GTK_LAYOUT_VERSION, the layout's <requires lib="gtk+"> names that version.
if(DEFINED GTK_LAYOUT_VERSION)
  file(READ "${INPUT}" text)
  string(REGEX REPLACE "<requires lib=\"gtk\\+\" version=\"[0-9.]+\"/>"
         "<requires lib=\"gtk+\" version=\"${GTK_LAYOUT_VERSION}\"/>" replaced "${text}")
  if(NOT replaced MATCHES "version=\"${GTK_LAYOUT_VERSION}\"")
    message(FATAL_ERROR "${INPUT_NAME} has no <requires lib=\"gtk+\" ...>")
  endif()
  file(WRITE "${OUTPUT}.xml" "${replaced}")
  file(READ "${OUTPUT}.xml" content HEX)
  file(REMOVE "${OUTPUT}.xml")
else()
  file(READ "${INPUT}" content HEX)
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT_NAME}; do not edit.\n"
  "#pragma once\n"
  "inline constexpr char ${NAME}[] = {${bytes} '\\0'};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
