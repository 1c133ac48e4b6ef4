# Writes OUTPUT, the package's copyright file in Debian's machine-readable
# format, from TEMPLATE and the licence file LICENSE, so that the copyright
# line and the licence text are kept in one place. CONTACT and HOMEPAGE are
# the package's own.
file(READ "${LICENSE}" licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "${LICENSE} has no line \"Copyright (c) YEAR HOLDER\"")
endif()
set(QUILLMARK_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${licence}" "${CMAKE_MATCH_0}" start)
string(LENGTH "${CMAKE_MATCH_0}" length)
math(EXPR start "${start} + ${length}")
string(SUBSTRING "${licence}" ${start} -1 text)
string(STRIP "${text}" text)

# The text goes below the licence's name, every line indented by one blank;
# an empty line becomes " .".
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "\n${text}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
string(SUBSTRING "${text}" 1 -1 QUILLMARK_LICENSE_TEXT)

set(QUILLMARK_CONTACT "${CONTACT}")
set(QUILLMARK_HOMEPAGE "${HOMEPAGE}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
