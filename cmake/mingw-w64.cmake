# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads), tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Prebuilt dependencies (libcurl, GoogleTest, Qt, headers), from scripts/windows/.
set(VELMORA_WINDOWS_PREFIXES "$ENV{VELMORA_WINDOWS_PREFIXES}" CACHE STRING "Folders holding the Windows dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${VELMORA_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib (libcurl's) is linked in, so no zlib1.dll has to travel with the program.
set(ZLIB_USE_STATIC_LIBS ON)

# Test discovery and CTest run the .exe files through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
