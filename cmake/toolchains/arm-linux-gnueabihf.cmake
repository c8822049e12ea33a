# 32-bit ARM (ARMv7-A, hard-float ABI, NEON) with the Debian cross compiler;
# the tests run under qemu-arm against the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(QOBONKEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QOBONKEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QOBONKEL_CROSS_TRIPLE}-g++)

set(QOBONKEL_ARM_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${QOBONKEL_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QOBONKEL_ARM_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /usr/${QOBONKEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${QOBONKEL_CROSS_TRIPLE})

# No GoogleTest package for this target: build it from the Debian sources.
set(QOBONKEL_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
