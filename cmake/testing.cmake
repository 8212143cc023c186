# qm_add_test(NAME SOURCES ... LIBS ...): one test binary, run by ctest from the build folder.
# Tests find the published vectors through QM_SHARED_DIR and their own data through QM_SOURCE_DIR,
# both in the environment ctest gives them (tests/test_env.h): no path of the checkout is compiled
# in, so every clone compiles to the same objects and the compiler cache serves them all.
function(qm_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main qm_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "QM_SHARED_DIR=${QM_SHARED_DIR}"
                                                        "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
