# Turns binary files into constant C++ arrays so the program carries them
# and reads no file at run time.
#   cmake -DOUT=file.cpp -DFILES="symbol=path;symbol=path" -P embed_files.cmake
set(text "// Generated from bundle/images by cmake/embed_files.cmake. Do not edit.\n#include <cstdint>\n\n")
foreach(pair IN LISTS FILES)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 symbol)
    list(GET parts 1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
    string(APPEND text "extern const uint8_t ${symbol}[${size}] = {\n${bytes}\n};\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
