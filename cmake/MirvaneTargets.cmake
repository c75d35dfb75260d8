# Shared helpers for the project's own targets.

# Warnings for project code; -Werror only when asked for (CI does).
function(mirvane_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(MIRVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A GoogleTest executable from every .cpp in the calling folder.
# Usage: mirvane_test_folder(NAME <name> LIBS <libs...>)
function(mirvane_test_folder)
  cmake_parse_arguments(ARG "" "NAME" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources})
  mirvane_project_target(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "MIRVANE_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
