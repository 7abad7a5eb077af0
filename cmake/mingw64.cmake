# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (posix threads).
# The static libraries built by scripts/setup.sh live in TORVANE_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TORVANE_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${TORVANE_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORVANE_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${TORVANE_TRIPLE}-windres)
set(CMAKE_AR           /usr/bin/${TORVANE_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       /usr/bin/${TORVANE_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT TORVANE_MINGW_PREFIX)
  if(DEFINED ENV{TORVANE_CACHE})
    set(TORVANE_MINGW_PREFIX "$ENV{TORVANE_CACHE}/mingw")
  else()
    set(TORVANE_MINGW_PREFIX /var/cache/torvane/mingw)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TORVANE_TRIPLE} ${TORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives rather than import libraries (FindZLIB would otherwise pick
# libz.dll.a and the program would need zlib1.dll).
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# A static libcrypto needs ws2_32, crypt32 and bcrypt. They go into the default
# libraries so that try_compile probes (libssh2's feature checks) link too;
# without them libssh2 silently falls back to its own cipher code.
set(TORVANE_WIN_LIBS "-lkernel32 -luser32 -lgdi32 -lshell32 -lole32 -loleaut32 -luuid -ladvapi32 -lws2_32 -lcrypt32 -lbcrypt")
set(CMAKE_C_STANDARD_LIBRARIES "${TORVANE_WIN_LIBS}" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "${TORVANE_WIN_LIBS}" CACHE STRING "")

# Tests run through Wine.
find_program(TORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(TORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORVANE_WINE})
endif()

# One self-contained exe: no MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# DLLs (the tests' stand-in wintun.dll) likewise carry their runtime inside.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
