# relay_add_test_suite(NAME name [DIR dir] [TIMEOUT seconds] [ISOLATED] LIBS libs...
#                      [SOURCES helpers...] [LABELS labels...] [PROPERTIES properties...])
# One GoogleTest program from every *_test.cpp in DIR (default: the current
# source folder) and the helper SOURCES; each test case becomes its own CTest
# test. ISOLATED: the
# program runs in a private PID namespace with its own /proc (see
# relay_isolate_tests); every suite whose tests start agents, run killall or
# list running applications is ISOLATED.
include(GoogleTest)
function(relay_add_test_suite)
  cmake_parse_arguments(ARG "ISOLATED" "NAME;DIR;TIMEOUT" "LIBS;SOURCES;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  add_executable(${ARG_NAME} ${sources} ${ARG_SOURCES})
  # An empty LABELS value would swallow the next property's name.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ISOLATED)
    # The isolated main runs the program again through the launcher unless it
    # already runs there, so a program started by hand is isolated as well.
    target_link_libraries(${ARG_NAME} PRIVATE RelayIsolatedTestMain ${ARG_LIBS})
    list(APPEND properties ${RELAY_ISOLATED_TEST_PROPERTIES})
  else()
    target_link_libraries(${ARG_NAME} PRIVATE RelayTestMain ${ARG_LIBS})
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties} ${ARG_PROPERTIES})
endfunction()

# No test reaches the desktop of whoever runs the suite: the variables that
# lead to a display, a compositor, a session bus or a user manager are unset
# for every test (the test main unsets them; RELAY_TEST_ENVIRONMENT does for
# a plain add_test). A test that wants one starts its own and names it.
set(RELAY_DESKTOP_VARIABLES DISPLAY XAUTHORITY WAYLAND_DISPLAY WAYLAND_SOCKET XDG_RUNTIME_DIR
    XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION
    DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS SWAYSOCK I3SOCK)
list(TRANSFORM RELAY_DESKTOP_VARIABLES APPEND "=unset:" OUTPUT_VARIABLE unset_desktop)
string(REPLACE ";" "\\;" unset_desktop "${unset_desktop}")
set(RELAY_TEST_ENVIRONMENT ENVIRONMENT_MODIFICATION "${unset_desktop}")

# Tests that start agents, run killall or list running applications see and
# signal only their own processes: each runs in a private PID namespace with
# its own /proc, made by tests/support/private-pid-namespace (whose path is
# RELAY_PRIVATE_PID_NAMESPACE; put it before the command of an add_test).
# Where no namespace can be made the launcher exits 77 and the test is
# skipped. Every such test requires the fixture that starts a decoy agent
# before it and checks after it that the decoy still runs.
set(RELAY_PRIVATE_PID_NAMESPACE "${CMAKE_CURRENT_LIST_DIR}/../tests/support/private-pid-namespace")
cmake_path(NORMAL_PATH RELAY_PRIVATE_PID_NAMESPACE)
set(RELAY_ISOLATED_TEST_PROPERTIES SKIP_RETURN_CODE 77 FIXTURES_REQUIRED relay_decoy_agent)

# relay_isolate_tests(test...): the properties above for tests made with
# add_test(NAME test COMMAND ${RELAY_PRIVATE_PID_NAMESPACE} program args...).
function(relay_isolate_tests)
  set_tests_properties(${ARGN} PROPERTIES ${RELAY_ISOLATED_TEST_PROPERTIES} ${RELAY_TEST_ENVIRONMENT})
endfunction()

# relay_build_tree_library_dirs(out target): the folders of the project's
# shared libraries that target links, directly or through static libraries,
# as generator expressions.
function(relay_build_tree_library_dirs out target)
  set(dirs "")
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(NOT TARGET "${link}")
      continue()
    endif()
    get_target_property(imported ${link} IMPORTED)
    get_target_property(type ${link} TYPE)
    if(imported)
      continue()
    elseif(type STREQUAL "SHARED_LIBRARY")
      list(APPEND dirs "$<TARGET_FILE_DIR:${link}>")
    elseif(type STREQUAL "STATIC_LIBRARY")
      relay_build_tree_library_dirs(more ${link})
      list(APPEND dirs ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# relay_install_search_path(target destination [path...]): target, which an
# install rule copies into destination, finds the project's libraries there
# through path (none if not given) and in the build tree where they are built.
#
# CMake would link target with the build tree's search path and rewrite the
# copy in place, but to make room it pads the build tree's path with empty
# entries, and the dynamic loader reads an empty entry as the current
# directory: the build tree's programs would load libraries from wherever
# they are started. So target is linked with path followed by the build
# tree's folders, which leaves the room, and the copy is rewritten here.
# Call it after target_link_libraries.
function(relay_install_search_path target destination)
  relay_build_tree_library_dirs(dirs ${target})
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                        INSTALL_RPATH "${ARGN}")
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH ${dirs})
  set(copy "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  if(ARGN)
    list(JOIN ARGN ":" path)
    install(CODE "file(RPATH_SET FILE \"${copy}\" NEW_RPATH [[${path}]])")
  else()
    install(CODE "file(RPATH_REMOVE FILE \"${copy}\")")
  endif()
endfunction()

# relay_install_library(target): installs a library into the RelayPaste export
# set that the CMake package configs of the frameworks load.
function(relay_install_library target)
  install(TARGETS ${target} EXPORT RelayPasteTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # Installed libraries find each other (the frameworks need libPlatform)
  # wherever the prefix is.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    relay_install_search_path(${target} ${CMAKE_INSTALL_LIBDIR} "$ORIGIN")
  endif()
endfunction()
