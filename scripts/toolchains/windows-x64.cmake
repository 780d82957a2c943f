# Windows x64 from an x86-64 Debian machine: Debian's mingw-w64 compilers with POSIX threads
# (g++-mingw-w64-x86-64-posix, for std::thread and std::mutex), linked statically so that the
# binaries need only the system's own DLLs, and wine64 to run what the build runs (the tests).
# RE2 (TREESUM_RE2_ROOT), the directory holding xxhash.h (TREESUM_XXHASH_INCLUDE_DIR) and, for
# the command, nlohmann/json.hpp (TREESUM_JSON_INCLUDE_DIR) are given on the command line; SHA-1
# comes from the system's BCrypt. The C++ tests that run there (treesum_tests.exe):
#   WINEPREFIX=<private dir> wine64 winecfg /v win10    # once
#   WINEPREFIX=<private dir> wine64 build-win/treesum_tests.exe > tests.txt
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Debian's wine64 package puts the loader outside PATH.
find_program(TREESUM_WINE64 wine64 PATHS /usr/lib/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TREESUM_WINE64})
# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
