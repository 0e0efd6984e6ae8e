# relay_add_test_suite(NAME name [DIR dir] LIBS libs...)
# One GoogleTest program from every *_test.cpp in DIR (default: the current
# source folder); each test case becomes its own CTest test.
include(GoogleTest)
function(relay_add_test_suite)
  cmake_parse_arguments(ARG "" "NAME;DIR;TIMEOUT" "LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp ${ARG_DIR}/*_fixture.cpp)
  add_executable(${ARG_NAME} ${sources})
  target_link_libraries(${ARG_NAME} PRIVATE RelayTestMain ${ARG_LIBS})
  # An empty LABELS value would swallow the next property's name.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties} ${ARG_PROPERTIES})
endfunction()

# relay_install_library(target): installs a library into the RelayPaste export
# set that the CMake package configs of the frameworks load.
function(relay_install_library target)
  # Installed libraries find each other (the frameworks need libPlatform)
  # wherever the prefix is.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_property(TARGET ${target} PROPERTY INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} EXPORT RelayPasteTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
