# What makes a build fast on a small machine, each used when it is installed
# (scripts/bootstrap installs them): ccache, and mold or lld to link.

# ccache, set up so that a second clone in another folder reuses the first's
# objects: paths below the source tree become relative, the build folder is
# not hashed into objects with debug information, and the precompiled headers
# are cacheable. (scripts/test puts build and build-asan inside the tree.)
# Depend mode takes the headers from the compiler's own dependency list, so
# that a miss costs no extra run of the preprocessor (about 15% of a compile).
option(SORVANE_CCACHE "Compile through ccache when it is installed" ON)
if(SORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(SORVANE_CCACHE_PROGRAM ccache)
  if(SORVANE_CCACHE_PROGRAM)
    set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_DEPEND=true
                 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${SORVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

# The fastest linker there is; the default one otherwise.
if(NOT SORVANE_LINKER)
  find_program(SORVANE_MOLD mold)
  find_program(SORVANE_LLD ld.lld)
  if(SORVANE_MOLD)
    set(SORVANE_LINKER mold)
  elseif(SORVANE_LLD)
    set(SORVANE_LINKER lld)
  else()
    set(SORVANE_LINKER default)
  endif()
  set(SORVANE_LINKER ${SORVANE_LINKER} CACHE STRING "Linker: mold, lld or default")
endif()
if(NOT SORVANE_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${SORVANE_LINKER})
endif()
message(STATUS "Compiler launcher: ${CMAKE_CXX_COMPILER_LAUNCHER}; linker: ${SORVANE_LINKER}")
