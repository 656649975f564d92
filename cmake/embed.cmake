# Turns a file into a C++ source that defines a byte array and its size, and
# the content-policy sources ('sha256-<base64>') of the file's inline scripts
# and style sheets, so that a policy admits exactly the page built in.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
cmake_policy(VERSION 3.20)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 16 bytes so that compilers and editors cope.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")

# Base64 of the bytes that a string of hex digits spells.
function(hex_to_base64 hexText outVar)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hexText}" length)
  set(out "")
  set(pos 0)
  while(pos LESS length)
    math(EXPR left "${length} - ${pos}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hexText}" ${pos} ${left} group)
    # Pad the group to three bytes; the padding bytes become '='.
    math(EXPR padBytes "(6 - ${left}) / 2")
    math(EXPR value "0x${group} << (8 * ${padBytes})")
    math(EXPR chars "4 - ${padBytes}")
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND out "${c}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND out "=")
      endif()
    endforeach()
    math(EXPR pos "${pos} + 6")
  endwhile()
  set(${outVar} "${out}" PARENT_SCOPE)
endfunction()

# The policy sources of every <TAG> element without attributes in `text`,
# blank-separated. The hash covers the element's text as the browser's parser
# sees it, with line ends made LF.
function(inline_hashes text tag outVar)
  set(sources "")
  set(rest "${text}")
  while(TRUE)
    string(FIND "${rest}" "<${tag}>" start)
    if(start EQUAL -1)
      break()
    endif()
    string(LENGTH "<${tag}>" openLength)
    math(EXPR start "${start} + ${openLength}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "</${tag}>" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${NAME}: <${tag}> without </${tag}>")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} content)
    string(SUBSTRING "${rest}" ${end} -1 rest)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\r" "\n" content "${content}")
    string(SHA256 digest "${content}")
    hex_to_base64("${digest}" digest64)
    if(sources)
      string(APPEND sources " ")
    endif()
    string(APPEND sources "'sha256-${digest64}'")
  endwhile()
  set(${outVar} "${sources}" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" text)
inline_hashes("${text}" script scriptSources)
inline_hashes("${text}" style styleSources)

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${NAME} at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tallowen::page {\n"
  "extern const unsigned char kIndexHtml[] = {\n${bytes}0x00};\n"
  "extern const std::size_t kIndexHtmlSize = ${size};\n"
  "extern const char kIndexScriptSources[] = \"${scriptSources}\";\n"
  "extern const char kIndexStyleSources[] = \"${styleSources}\";\n"
  "}  // namespace tallowen::page\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
