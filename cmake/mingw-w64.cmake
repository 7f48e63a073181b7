# Cross compilation for 64-bit Windows with Debian's MinGW-w64 (-posix
# variants: the win32-thread ones lack std::thread). KAVO_MINGW_PREFIX names
# the folder with the libraries built by scripts/build-windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KAVO_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KAVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KAVO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KAVO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVO_MINGW_PREFIX)
if(NOT KAVO_MINGW_PREFIX AND DEFINED ENV{KAVO_MINGW_PREFIX})
  set(KAVO_MINGW_PREFIX $ENV{KAVO_MINGW_PREFIX})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${KAVO_MINGW_TRIPLE} ${KAVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only libraries (Boost, nlohmann json) shared with the Linux build.
if(KAVO_MINGW_PREFIX AND EXISTS ${KAVO_MINGW_PREFIX}/shared-include)
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${KAVO_MINGW_PREFIX}/shared-include")
endif()

# One self-contained executable: no MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the Windows programs under Wine.
find_program(KAVO_WINE NAMES wine wine64)
if(KAVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVO_WINE})
endif()
