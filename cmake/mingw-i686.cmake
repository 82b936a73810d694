# Cross toolchain: Debian's MinGW-w64 for 32-bit Windows (win32 thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ORQ_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${ORQ_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORQ_TRIPLE}-g++)
set(CMAKE_RC_COMPILER  ${ORQ_TRIPLE}-windres)
set(CMAKE_OBJDUMP      ${ORQ_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ORQ_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Windows programs built here run under Wine; ctest starts them through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
