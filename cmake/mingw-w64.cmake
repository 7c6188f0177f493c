# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, so that std::thread and std::mutex are there):
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
# or, the same with the preset: cmake --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry the compiler's run-time libraries (libstdc++,
# libgcc, winpthread) inside, so that they start on any Windows without
# DLLs next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Wine's debugger reads DWARF up to version 4: stacks of a hung test then
# name our functions.
set(CMAKE_C_FLAGS_INIT "-gdwarf-4")
set(CMAKE_CXX_FLAGS_INIT "-gdwarf-4")
