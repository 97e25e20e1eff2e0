# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix-threads flavour
# (std::thread and std::mutex need it). scripts/build-windows.sh passes
# LUMBRA_WINDOWS_PREFIXES: the folders the Windows builds of our libraries are installed in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMBRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMBRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMBRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMBRA_MINGW_TRIPLE}-windres)

# Libraries and headers only from the cross prefixes, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${LUMBRA_MINGW_TRIPLE} ${LUMBRA_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMBRA_WINDOWS_PREFIXES)

# The runtime (libgcc, libstdc++, winpthread) linked in: the programs need no DLL
# beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# ctest and test discovery run the Windows programs under Wine, in a prefix of
# the build folder's own that the wrapper makes on first use.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_lumbra_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${_lumbra_source}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
endif()
