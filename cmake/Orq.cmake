# Build helpers shared by every folder.
#   orq_package(target FILE name SOURCES ... [LIBS ...])  a run-time package name.bpl
#   orq_gtest(target SOURCES ... [LIBS ...] [TIMEOUT s])  a GoogleTest program run under Wine
#   orq_e2e_test(name SCRIPT file.py [TIMEOUT s])          a host-side end-to-end test
#   orq_program(target SOURCES ... [LIBS ...] [WIN32] [CONSOLE]) a test or tool program

# Our own code: all warnings, and a warning fails the build.
add_library(orq_flags INTERFACE)
target_compile_options(orq_flags INTERFACE
  -Wall -Wextra -Werror
  -Wa,--fatal-warnings          # the assembler's warnings fail the build too
  -fno-exceptions               # errors are raised the run-time library's way (SEH), never thrown
  -fno-omit-frame-pointer       # the stack tracer follows frame pointers where they exist
  -g -gdwarf-4)                 # DWARF 4: what the symbol tables are made from (and what dbghelp reads)
target_link_options(orq_flags INTERFACE
  -static-libgcc -static-libstdc++   # the deploy folder runs with nothing else installed
  -Wl,--enable-stdcall-fixup)
target_compile_definitions(orq_flags INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# Allocation failure and the C++ library's own errors raise system exceptions
# (packages/rtl/alloc): in every module, before the C++ library's versions.
add_library(orq_alloc STATIC ${CMAKE_SOURCE_DIR}/packages/rtl/alloc/NewDelete.cpp)
target_compile_options(orq_alloc PRIVATE -Wall -Wextra -Werror -fno-exceptions -O2)
target_compile_definitions(orq_alloc PRIVATE WIN32_LEAN_AND_MEAN)
target_include_directories(orq_alloc PUBLIC ${CMAKE_SOURCE_DIR}/packages/rtl/alloc)
target_link_libraries(orq_flags INTERFACE orq_alloc)

# Every module we link carries its symbol table, the resource REZ/CODEMAP that
# the stack tracer names code with: written into the module after the link
# and checked against the final file (scripts/gen_codemap.py; a failure fails
# the link step and removes the module).
function(orq_codemap target)
  # A changed script relinks the module, so that its table is made anew.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_codemap.py)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ORQ_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/gen_codemap.py
            --objdump ${CMAKE_OBJDUMP} --nm ${CMAKE_NM} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

function(orq_package target)
  cmake_parse_arguments(P "" "FILE" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${P_FILE} SUFFIX ".bpl"
    RUNTIME_OUTPUT_DIRECTORY ${ORQ_DEPLOY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  target_link_libraries(${target} PRIVATE orq_flags ${P_LIBS})
  orq_codemap(${target})
endfunction()

# A library or package that tests load: FILE (the target's name when not
# given) with ".dll", or ".bpl" as a PACKAGE, in the tests' folder or
# OUTPUT_DIR, with the build's flags and, like every module we link, its
# symbol table. ARCHIVE_DIR: where its import library goes.
function(orq_test_library target)
  cmake_parse_arguments(P "PACKAGE" "FILE;OUTPUT_DIR;ARCHIVE_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${P_SOURCES})
  if(NOT P_FILE)
    set(P_FILE ${target})
  endif()
  if(NOT P_OUTPUT_DIR)
    set(P_OUTPUT_DIR ${ORQ_TEST_BIN_DIR})
  endif()
  if(P_PACKAGE)
    set(suffix ".bpl")
  else()
    set(suffix ".dll")
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${P_FILE} SUFFIX ${suffix}
    RUNTIME_OUTPUT_DIRECTORY ${P_OUTPUT_DIR})
  if(P_ARCHIVE_DIR)
    set_target_properties(${target} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${P_ARCHIVE_DIR})
  endif()
  target_link_libraries(${target} PRIVATE orq_flags ${P_LIBS})
  orq_codemap(${target})
endfunction()

function(orq_program target)
  cmake_parse_arguments(P "WIN32;CONSOLE" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(P_WIN32)
    add_executable(${target} WIN32 ${P_SOURCES})
  else()
    add_executable(${target} ${P_SOURCES})
  endif()
  if(NOT P_OUTPUT_DIR)
    set(P_OUTPUT_DIR ${ORQ_TEST_BIN_DIR})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${P_OUTPUT_DIR})
  target_link_libraries(${target} PRIVATE orq_flags ${P_LIBS})
  orq_codemap(${target})
endfunction()

function(orq_gtest target)
  cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  orq_program(${target} SOURCES ${P_SOURCES} LIBS ${P_LIBS} orq_gtest_main gtest)
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 120)
  endif()
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "ORQ_TEST_TIMEOUT=${P_TIMEOUT};ORQ_TEST_BIN_DIR=${ORQ_TEST_BIN_DIR};ORQ_DEPLOY_DIR=${ORQ_DEPLOY_DIR}")
endfunction()

set(ORQ_PYTHON /usr/bin/python3)
function(orq_e2e_test name)
  cmake_parse_arguments(P "" "SCRIPT;TIMEOUT" "" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${ORQ_PYTHON} ${P_SCRIPT})
  # 77: some cases could not run here (tests/e2e/lib/orqtest.py), shown as skipped
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "ORQ_TEST_NAME=${name};ORQ_TEST_TIMEOUT=${P_TIMEOUT};ORQ_TEST_BIN_DIR=${ORQ_TEST_BIN_DIR};ORQ_DEPLOY_DIR=${ORQ_DEPLOY_DIR};ORQ_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORQ_OBJDUMP=${CMAKE_OBJDUMP};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e/lib"
    ${ARGN_UNPARSED})
endfunction()
