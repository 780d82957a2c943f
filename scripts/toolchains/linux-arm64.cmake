# Linux on arm64 from an x86-64 Debian machine: Debian's aarch64-linux-gnu cross compilers, the
# arm64 libraries that multiarch installs (libssl-dev:arm64, libxxhash-dev:arm64, libgtest-dev:arm64)
# and qemu-user to run what the build runs (the tests' discovery) and the tests themselves. qemu
# runs them with the multiarch loader and libraries (libc6:arm64, libstdc++6:arm64) in /lib: the
# cross compiler's own copies in /usr/aarch64-linux-gnu are another build of glibc, and a loader
# of one with the C library of the other hangs in the first pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
