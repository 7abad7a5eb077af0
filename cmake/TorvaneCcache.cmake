# Compiles through ccache once scripts/setup.sh has made its folder
# ($TORVANE_CACHE/ccache, with its size limit in ccache.conf there), so that
# every preset and every clone reuses the objects of earlier builds.
# TORVANE_CCACHE=OFF compiles directly; a launcher given on the command line
# (CMAKE_<LANG>_COMPILER_LAUNCHER) is kept as it is.
#
# Objects are made independent of where the clone lies: ccache rewrites the
# paths below the source root into paths relative to the build folder
# (CCACHE_BASEDIR), and the debug information names the build folder relative
# to the source root (-fdebug-prefix-map), which is also what ccache hashes
# in place of the working directory. A fresh clone in another folder hits.

set(TORVANE_CCACHE_DIR "${TORVANE_CACHE}/ccache" CACHE PATH "ccache's folder (made by scripts/setup.sh)")
find_program(TORVANE_CCACHE_PROGRAM ccache)
find_program(TORVANE_ENV_PROGRAM env)
set(ccache_default OFF)
if(TORVANE_CCACHE_PROGRAM AND TORVANE_ENV_PROGRAM AND IS_DIRECTORY "${TORVANE_CCACHE_DIR}")
  set(ccache_default ON)
endif()
option(TORVANE_CCACHE "Compile through ccache in TORVANE_CCACHE_DIR" ${ccache_default})

if(TORVANE_CCACHE)
  if(NOT TORVANE_CCACHE_PROGRAM OR NOT TORVANE_ENV_PROGRAM)
    message(FATAL_ERROR "TORVANE_CCACHE is ON but ccache is not installed (run scripts/setup.sh)")
  endif()
  set(launcher ${TORVANE_ENV_PROGRAM} "CCACHE_DIR=${TORVANE_CCACHE_DIR}" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
               ${TORVANE_CCACHE_PROGRAM})
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${launcher})
    endif()
  endforeach()
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()
