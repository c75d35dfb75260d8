# Shared helpers for the project's own targets.

# Installed programs (in bindir) and libraries (in libdir) find the project's libraries through run
# paths relative to themselves, so an install runs from any prefix, moved or not, without
# LD_LIBRARY_PATH. The build tree keeps CMake's absolute build run paths.
file(RELATIVE_PATH MIRVANE_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH MIRVANE_LIB_TO_LIB ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
function(mirvane_install_rpath target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(to_lib ${MIRVANE_BIN_TO_LIB})
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(to_lib ${MIRVANE_LIB_TO_LIB})
  else()
    return()
  endif()
  if(to_lib)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()

# Every project target: warnings (-Werror only when asked for; CI does) and the install run path.
function(mirvane_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(MIRVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  mirvane_install_rpath(${target})
endfunction()

# A GoogleTest executable from every .cpp in the calling folder, and the SOURCES given.
# Usage: mirvane_test_folder(NAME <name> LIBS <libs...> [SOURCES <files...>])
function(mirvane_test_folder)
  cmake_parse_arguments(ARG "" "NAME" "LIBS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources} ${ARG_SOURCES})
  mirvane_project_target(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "MIRVANE_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
