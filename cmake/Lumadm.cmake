# lumadm_library(<name> SOURCES ... DEPS ...): a static library of one module,
# with src/ (and sim/) as include roots so headers read "kube/client.h".
function(lumadm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# lumadm_test(<name> SOURCES ... DEPS ... [ENV ...] [LABELS ...] [TIMEOUT s]): one
# GoogleTest binary; every test case becomes its own ctest entry.
function(lumadm_test name)
  if(NOT LUMADM_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LUMADM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMADM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Empty values would shift the property list, so add only what is given.
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
