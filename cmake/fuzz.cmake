# Fuzz targets. Each target is one source defining LLVMFuzzerTestOneInput, with its seed and
# regression inputs in tests/fuzz/corpus/<name>/. Every build makes it a plain program that
# replays that corpus (ctest: fuzz_replay.<name>); with ZEP_FUZZ=ON (clang only) it is also
# built as a libFuzzer binary <name>_fuzzer, and the whole build carries coverage and the
# address and undefined-behaviour sanitizers so that the fuzzer sees into every library.
option(ZEP_FUZZ "Build libFuzzer binaries of the fuzz targets (clang)" OFF)

if(ZEP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZEP_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # A sanitizer report must end the run, or the fuzzer would count it as a pass.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(zep_fuzzers)
endif()

set(ZEP_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz)
cmake_path(NORMAL_PATH ZEP_FUZZ_DIR)

# zep_fuzz_target(<name> SOURCES <files...> [LIBRARIES <libraries...>])
function(zep_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "" "SOURCES;LIBRARIES")
  if(NOT FUZZ_SOURCES)
    message(FATAL_ERROR "zep_fuzz_target(${name}): no SOURCES")
  endif()
  set(corpus ${ZEP_FUZZ_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "zep_fuzz_target(${name}): no corpus folder ${corpus}")
  endif()

  add_executable(fuzz_replay_${name} ${FUZZ_SOURCES} ${ZEP_FUZZ_DIR}/replay_main.cpp)
  target_include_directories(fuzz_replay_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_replay_${name} PRIVATE ${FUZZ_LIBRARIES})
  add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} ${corpus})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)

  if(ZEP_FUZZ)
    add_executable(${name}_fuzzer ${FUZZ_SOURCES})
    target_include_directories(${name}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_fuzzer PRIVATE ${FUZZ_LIBRARIES})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                    ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(zep_fuzzers ${name}_fuzzer)
  endif()
endfunction()
