# 32-bit x86 with the native compiler in -m32 mode (Debian's i386 runtime
# libraries: libc6-dev-i386, lib32stdc++-12-dev, lib32gcc-12-dev). The tests
# run directly on the x86-64 build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# SSE2 arithmetic in place of the x87 stack: floats then round to 32 bits at
# every operation, as on every other target, instead of carrying 80-bit
# intermediates that change sums and phases.
# The i386 libc headers come without the kernel's asm/ folder (it ships with
# gcc-multilib, which cannot be installed next to the cross compilers); the
# amd64 kernel headers serve both word sizes, so they are searched last.
set(QOBONKEL_M32_FLAGS "-m32 -msse2 -mfpmath=sse -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${QOBONKEL_M32_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QOBONKEL_M32_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# No 32-bit GoogleTest package: build it from the Debian sources.
set(QOBONKEL_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
