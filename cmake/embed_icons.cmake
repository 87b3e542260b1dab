# Writes a C++ source with the bytes of the tray pictures: for each NAME=FILE pair in ICONS
# (separated by ";"), `const unsigned char NAME[]` and `const size_t NAME_size` in quorvel::icons.
set(body "// Generated at build time.\n#include <cstddef>\nnamespace quorvel::icons {\n")
foreach(pair IN LISTS ICONS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "extern const unsigned char ${name}[];\nextern const std::size_t ${name}_size;\n"
                     "const unsigned char ${name}[] = {${hex}};\nconst std::size_t ${name}_size = ${size};\n")
endforeach()
string(APPEND body "}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
