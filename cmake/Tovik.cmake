# Shared compiler settings and helpers for every folder of the tree.

add_compile_options(-Wall -Wextra -Werror)
# g++ 12 at -O3 reports a bogus overlapping memcpy inside std::string's
# operator+ (GCC bug 105329); the Release build would fail on correct code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
  # At -O2 it also pairs asio's awaitable frames, made with aligned_alloc and
  # freed through asio's own aligned delete, as a mismatched new and delete.
  add_compile_options(-Wno-mismatched-new-delete)
  # And at -O2 it takes a moved std::variant's inactive members for read
  # uninitialised (GCC bug 80635 and its kin).
  add_compile_options(-Wno-maybe-uninitialized)
endif()

if(TOVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every folder includes headers as "folder/Header.hpp" from the top of the tree.
include_directories(${PROJECT_SOURCE_DIR})

# tovik_add_tests(<target-prefix> [DIR <folder>] LIBS <libs...> [LABELS <labels...>])
# Builds one test program per tests/*Tests.cpp file of the folder (default: the
# calling one) and registers its GoogleTest cases with CTest.
function(tovik_add_tests prefix)
  if(NOT TOVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS;LABELS;SOURCES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/tests/*Tests.cpp)
  include(GoogleTest)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      TOVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${prefix};${ARG_LABELS}")
  endforeach()
endfunction()

# tovik_add_subfolders(): adds every sub-folder of the calling folder that has a
# CMakeLists.txt, so that a new concern is one new folder. Targets may name each
# other in any order: CMake resolves links when it generates.
function(tovik_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
