# Build settings: product identifiers, the system tools the code runs, and
# the optional parts of the tree.
set(VendorIdentifierPrefix "org.relaypaste" CACHE STRING
    "Reverse-DNS prefix of the agent's label and bundle identifiers")
set(HelperXPCServiceName "org.relaypaste.pindrake-helper.XPCService" CACHE STRING
    "Well-known name of the privileged helper service")
set(RELAY_LAUNCHCTL_PATH "" CACHE STRING
    "Path of the launchctl tool the launch control runs (empty: where this tree installs its own)")
set(RELAY_KILLALL_PATH "/usr/bin/killall" CACHE STRING "Path of killall")
set(RELAY_UNZIP_PATH "/usr/bin/unzip" CACHE STRING "Path of unzip")
set(RELAY_SYSTEMCTL_PATH "/usr/bin/systemctl" CACHE STRING
    "Path of systemctl, by which launchctl reaches the user's systemd user manager")

option(RELAY_BUILD_TESTS "Build the tests" ON)
option(RELAY_BUILD_BENCHMARKS "Build the benchmarks" OFF)
option(RELAY_BUILD_FUZZERS "Build the libFuzzer targets (clang)" OFF)
option(RELAY_BUILD_INSTALLER "Build the installer window application (gtkmm)" ON)
option(RELAY_WERROR "Treat warnings as errors" OFF)
set(RELAY_SANITIZE "" CACHE STRING "Sanitizers: empty, address or thread")

add_compile_options(-Wall -Wextra -Wpedantic)
if(RELAY_WERROR)
  add_compile_options(-Werror)
endif()
if(RELAY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RELAY_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns on every std::atomic_thread_fence (asio uses them);
  # nothing in our code can act on it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT RELAY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RELAY_SANITIZE must be empty, address or thread")
endif()
if(RELAY_BUILD_FUZZERS)
  # Every library the fuzzers reach carries coverage for libFuzzer and the
  # checks of ASan and UBSan; the fuzz targets add the fuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzzers need clang (the fuzz preset)")
  endif()
  add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build-time settings compiled into the code: "relay/BuildSettings.h", for
# the targets that link RelayBuildSettings.
if(RELAY_LAUNCHCTL_PATH STREQUAL "")
  set(RELAY_LAUNCHCTL_EFFECTIVE "${CMAKE_INSTALL_FULL_BINDIR}/launchctl")
else()
  set(RELAY_LAUNCHCTL_EFFECTIVE "${RELAY_LAUNCHCTL_PATH}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/relay/BuildSettings.h @ONLY)
add_library(RelayBuildSettings INTERFACE)
target_include_directories(RelayBuildSettings INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Where this build tree keeps the programs the tests and benchmarks run:
# "relay/BuildTree.h", for the targets that link RelayBuildTree. Nothing that
# is installed includes it.
set(RELAY_BUILD_TREE_LAUNCHCTL "${CMAKE_BINARY_DIR}/tools/launchctl/launchctl")
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildTree.h.in
               ${CMAKE_BINARY_DIR}/build-tree/relay/BuildTree.h @ONLY)
add_library(RelayBuildTree INTERFACE)
target_include_directories(RelayBuildTree INTERFACE ${CMAKE_BINARY_DIR}/build-tree)
target_link_libraries(RelayBuildTree INTERFACE RelayBuildSettings)
