# One static library per source folder: shared/misc -> tb_shared_misc.
# Sources are found by glob so that a new module needs no edit here.
set(TB_ALL_LIBRARIES "" CACHE INTERNAL "")

# Reads the layer table: one layer a line, lowest first, "#" starts a comment.
# Sets `out` to the folders in order; a folder's line number is its layer.
function(tb_read_layers path out)
  file(STRINGS ${path} lines)
  set(folders "")
  set(layer 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" line_folders "${line}")
    foreach(folder IN LISTS line_folders)
      list(APPEND folders ${folder})
      set_property(GLOBAL PROPERTY TB_LAYER_OF_${folder} ${layer})
    endforeach()
    math(EXPR layer "${layer} + 1")
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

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
  # SIMD bodies of a higher level live in *_avx2.cpp (or *_avxvnni.cpp) and are built for it;
  # the rest of the library keeps the baseline, and those bodies run only when the CPU flags
  # say so.
  foreach(source IN LISTS sources)
    if(source MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2")
    elseif(source MATCHES "_avxvnni\\.cpp$")
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2;-mavxvnni")
    endif()
  endforeach()
  tb_folder_target(${folder} target)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads)
  # Libraries are made lowest first, so the ones already made are this folder's
  # layer and those below it; it links the ones strictly below (the same line's
  # peers are linked by the programs), so that a call into a higher layer fails
  # to link as its include fails scripts/check-layers.
  get_property(own_layer GLOBAL PROPERTY TB_LAYER_OF_${folder})
  foreach(lower IN LISTS TB_ALL_LIBRARIES)
    get_property(lower_layer GLOBAL PROPERTY TB_LAYER_OF_${lower})
    if(lower_layer LESS own_layer)
      target_link_libraries(${target} PUBLIC ${lower})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY TB_LAYER_OF_${target} ${own_layer})
  set(TB_ALL_LIBRARIES ${TB_ALL_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

find_package(Threads REQUIRED)

# Links every folder library, highest layer first: each library brings the
# ones below it, so the static linker sees every caller before its callee.
function(tb_link_all target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  set(highest_first ${TB_ALL_LIBRARIES})
  list(REVERSE highest_first)
  if(highest_first)
    target_link_libraries(${target} PRIVATE ${highest_first})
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
