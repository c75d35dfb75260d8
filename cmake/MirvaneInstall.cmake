include(CMakePackageConfigHelpers)
install(EXPORT TeskMirvaneTargets NAMESPACE TeskMirvane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TeskMirvane)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TeskMirvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TeskMirvaneConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TeskMirvane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TeskMirvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TeskMirvaneConfig.cmake ${PROJECT_BINARY_DIR}/TeskMirvaneConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TeskMirvane)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindMirvaneOpenCV.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TeskMirvane)
