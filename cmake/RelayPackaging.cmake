# CMake package configs (find_package(KWXPC), find_package(RQFoundation)) and
# pkg-config files, so that programs outside this tree can link the frameworks.
include(CMakePackageConfigHelpers)
set(RELAY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)

install(EXPORT RelayPasteTargets NAMESPACE RelayPaste:: DESTINATION ${RELAY_CMAKE_DIR}/RelayPaste)

# The .pc files find the prefix from where they lie, so that an installed
# tree may be moved (or installed with --prefix) and still be found.
file(RELATIVE_PATH RELAY_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" RELAY_PC_TO_PREFIX "${RELAY_PC_TO_PREFIX}")

foreach(framework KWXPC RQFoundation)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/FrameworkConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/${framework}Config.cmake
    INSTALL_DESTINATION ${RELAY_CMAKE_DIR}/${framework})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/${framework}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/package/${framework}Config.cmake
                ${CMAKE_BINARY_DIR}/package/${framework}ConfigVersion.cmake
          DESTINATION ${RELAY_CMAKE_DIR}/${framework})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/framework.pc.in
                 ${CMAKE_BINARY_DIR}/package/${framework}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${framework}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
