# Turns a file into a C++ source that defines a byte array and its size.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 16 bytes so that compilers and editors cope.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${NAME} at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tallowen::page {\n"
  "extern const unsigned char kIndexHtml[] = {\n${bytes}0x00};\n"
  "extern const std::size_t kIndexHtmlSize = ${size};\n"
  "}  // namespace tallowen::page\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
