# korvalis_library(<target> [DEPS <targets...>] [TEST_DEPS <targets...>] [RECURSE] [TEST_LOCK <name>])
#
# Builds every *.cpp of the current folder (of its subfolders too with RECURSE) into a
# static library, leaving out *_test.cpp and *_bench.cpp. The folder's *_test.cpp files
# form one GoogleTest program, <target>_tests, registered with CTest and linked with the
# test-support library (platform/fake). TEST_LOCK names a CTest
# resource lock for tests that start the real service (its HTTP port range and gRPC port are
# fixed, so two such tests must not run at once).
function(korvalis_library target)
  cmake_parse_arguments(K "RECURSE" "TEST_LOCK" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(K_RECURSE)
    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    set(skip FALSE)
    foreach(ex IN LISTS K_EXCLUDE)
      if(src MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_bench\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${target} STATIC ${lib_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${K_DEPS} Threads::Threads)
  if(KORVALIS_BUILD_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${K_TEST_DEPS} korvalis_test_support GTest::gmock
                          GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      KORVALIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KORVALIS_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
      KORVALIS_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    # Labelled with the program's name, so one suite can be run alone (make tsan).
    set(props TIMEOUT ${KORVALIS_TEST_TIMEOUT} LABELS ${target}_tests)
    if(K_TEST_LOCK)
      list(APPEND props RESOURCE_LOCK ${K_TEST_LOCK})
    endif()
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# korvalis_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [TEST_LOCK <name>])
# A GoogleTest program of its own, for tests that start real programs.
function(korvalis_test name)
  cmake_parse_arguments(K "" "TEST_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KORVALIS_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} korvalis_test_support GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KORVALIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVALIS_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    KORVALIS_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  set(props TIMEOUT 600 LABELS "${K_LABELS}")
  if(K_TEST_LOCK)
    list(APPEND props RESOURCE_LOCK ${K_TEST_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# korvalis_bench(<name> SOURCES <files...> DEPS <targets...>)
# A Google Benchmark program (`make bench`); in a build with tests also a smoke test of it.
function(korvalis_bench name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KORVALIS_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} korvalis_test_support benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY KORVALIS_BENCHES ${name})
  if(KORVALIS_BUILD_TESTS)
    korvalis_bench_smoke_test(bench_smoke.${name} ${name} --benchmark_min_time=0.000000001)
  endif()
endfunction()

# korvalis_bench_smoke_test(<test> <program> <args...>)
# Runs a benchmark program (or tool) once in smoke mode (bench/bench_smoke.h): one iteration of
# every benchmark at a small size, with a ProgramData folder of its own in the build tree.
function(korvalis_bench_smoke_test test program)
  set(data ${CMAKE_BINARY_DIR}/bench-smoke/${program})
  file(MAKE_DIRECTORY ${data})
  add_test(NAME ${test} COMMAND ${program} ${ARGN} WORKING_DIRECTORY ${data})
  set_tests_properties(${test} PROPERTIES LABELS bench_smoke TIMEOUT 300
                       ENVIRONMENT "KORVALIS_BENCH_SMOKE=1;PROGRAMDATA=${data}")
endfunction()
