# Compiler warnings, sanitizer flags and the linker, applied to every target of the tree.
add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
# Clang also warns where the code relies on aggregate rules on purpose: brace
# elision in nested arrays, and designated initializers that leave fields to
# their defaults.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-missing-braces -Wno-missing-field-initializers)
endif()

if(TB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TB_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  set(TB_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${TB_SAN_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(${TB_SAN_FLAGS})
  add_compile_definitions(TB_FUZZING=1)
elseif(TB_SANITIZE STREQUAL "address")
  set(TB_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${TB_SAN_FLAGS})
  add_link_options(${TB_SAN_FLAGS})
elseif(TB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(TB_TSAN=1)
elseif(NOT TB_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "TB_SANITIZE must be address, thread or none")
endif()

# TB_LINKER: "" (the compiler's default, GNU ld) or "lld" (LLVM's ld.lld). ld.lld lays the
# program out differently (text at a file offset other than its address), which the crash
# log's module offsets must survive; a second tree linked by it checks that.
set(TB_LINKER "" CACHE STRING "Linker: empty for the compiler's default, or lld")
if(TB_LINKER STREQUAL "lld")
  add_link_options(-fuse-ld=lld)
elseif(NOT TB_LINKER STREQUAL "")
  message(FATAL_ERROR "TB_LINKER must be empty or lld")
endif()

if(NOT CMAKE_BUILD_TYPE)
  if(TB_BENCH)
    set(CMAKE_BUILD_TYPE Release)
  else()
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
  endif()
endif()
