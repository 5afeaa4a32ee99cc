# One static library per source folder: shared/misc -> tb_shared_misc.
# Sources are found by glob so that a new module needs no edit here.
set(TB_ALL_LIBRARIES "" CACHE INTERNAL "")

function(tb_folder_target folder out)
  string(REPLACE "/" "_" name ${folder})
  set(${out} tb_${name} PARENT_SCOPE)
endfunction()

function(tb_add_folder_library folder)
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  # A tool's main() and its private helpers are not library code.
  list(FILTER sources EXCLUDE REGEX "(_main|/main)\\.cpp$")
  if(NOT sources)
    return()
  endif()
  # SIMD bodies of a higher level live in *_avx2.cpp and are built for it; the rest of the
  # library keeps the baseline, and those bodies run only when the CPU flags say so.
  foreach(source IN LISTS sources)
    if(source MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2")
    endif()
  endforeach()
  tb_folder_target(${folder} target)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads)
  set(TB_ALL_LIBRARIES ${TB_ALL_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

find_package(Threads REQUIRED)

# Links every folder library as one group, so that the order of the folders
# does not matter to the static linker (modules of one layer call each other).
function(tb_link_all target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  if(TB_ALL_LIBRARIES)
    string(REPLACE ";" "," group "${TB_ALL_LIBRARIES}")
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
  endif()
  target_link_libraries(${target} PRIVATE Threads::Threads)
endfunction()

# Test oracles that a test, fuzz target or benchmark asks for by its includes:
# zlib (<zlib.h>, or tests/support/zlib_inflate.h) checks the deflate
# compressor and is linked only into the programs that include it, never into
# the product.
find_package(ZLIB)
function(tb_link_oracles target source)
  file(STRINGS ${source} zlib_include
       REGEX "^#include (<zlib\\.h>|\"tests/support/zlib_inflate\\.h\")")
  if(zlib_include)
    if(NOT ZLIB_FOUND)
      message(FATAL_ERROR "${source} needs zlib as its oracle (zlib1g-dev)")
    endif()
    target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
  endif()
endfunction()
