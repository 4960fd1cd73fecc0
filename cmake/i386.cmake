# Toolchain for the i386 deliverable: the same sources, 32-bit x86, Debian multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Kernels without 32-bit support run the tests under user-mode emulation;
# ZLK_I386_QEMU in the environment at configuration (on: set, not empty, not
# "0", as zlk reads its switches) asks for it anywhere, to try that path on a
# machine that could run the tests natively.
set(ZLK_M32_PROBE "${CMAKE_BINARY_DIR}/zlk-m32-probe")
execute_process(COMMAND sh -c "printf 'int main(){return 0;}' | gcc -m32 -x c - -o '${ZLK_M32_PROBE}' && '${ZLK_M32_PROBE}'"
                RESULT_VARIABLE ZLK_M32_NATIVE OUTPUT_QUIET ERROR_QUIET)
if(NOT ZLK_M32_NATIVE EQUAL 0 OR NOT ("$ENV{ZLK_I386_QEMU}" STREQUAL "" OR "$ENV{ZLK_I386_QEMU}" STREQUAL "0"))
  find_program(ZLK_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZLK_QEMU_I386})
endif()
# What runs the build's programs, for scripts/test (empty: the kernel).
set(ZLK_I386_RUNNER "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL "")
