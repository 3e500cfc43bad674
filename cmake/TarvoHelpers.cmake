# Shared build settings and the two target helpers every folder uses.

add_library(tarvo_options INTERFACE)
target_compile_options(tarvo_options INTERFACE -Wall -Wextra -Wpedantic)
if(TARVO_WERROR)
  target_compile_options(tarvo_options INTERFACE -Werror)
endif()
if(TARVO_SANITIZE STREQUAL "address")
  target_compile_options(tarvo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tarvo_options INTERFACE -fsanitize=address,undefined)
elseif(TARVO_SANITIZE STREQUAL "thread")
  target_compile_options(tarvo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tarvo_options INTERFACE -fsanitize=thread)
elseif(TARVO_SANITIZE STREQUAL "fuzzer")
  # Coverage-guided fuzzing build (clang only): every library is instrumented, the
  # fuzzer executables add libFuzzer's main themselves.
  target_compile_options(tarvo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tarvo_options INTERFACE -fsanitize=address,undefined)
elseif(NOT TARVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARVO_SANITIZE must be empty, address, thread or fuzzer")
endif()
target_include_directories(tarvo_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})

# tarvo_library(name [DEPS targets...]): a static library of every .cpp below the
# calling folder.
function(tarvo_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC tarvo_options Threads::Threads ${A_DEPS})
endfunction()

# tarvo_test_suite(name [DEPS targets...]): one GoogleTest executable from every
# *_test.cpp in the calling folder, each test registered with CTest.
function(tarvo_test_suite name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE tarvo_options GTest::gtest GTest::gtest_main GTest::gmock ${A_DEPS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
