# Writes a C++ source with the bytes of the three tray pictures in DIR: for each, in quorvel::icons,
# `const unsigned char kTray<Name>Png[]` and `const std::size_t kTray<Name>Png_size`.
set(body "// Generated at build time.\n#include <cstddef>\nnamespace quorvel::icons {\n")
foreach(pair IN ITEMS "Ready:ready" "Recording:recording" "Error:error")
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 cname)
  list(GET parts 1 fname)
  set(name "kTray${cname}Png")
  file(READ "${DIR}/tray-${fname}.png" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "extern const unsigned char ${name}[];\nextern const std::size_t ${name}_size;\n"
                     "const unsigned char ${name}[] = {${hex}};\nconst std::size_t ${name}_size = ${size};\n")
endforeach()
string(APPEND body "}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
