# cmake -P script: install BUILD_DIR into a fresh prefix, then build and run
# the consumer program against that prefix through the CMake package configs
# and through pkg-config. Any failing step fails the script.
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR CXX PKG_CONFIG GENERATOR OBJCOPY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  cmake_parse_arguments(ARG "" "WHAT;OUTPUT;ERROR" "COMMAND" ${ARGN})
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARG_WHAT} failed (${result}):\n${out}\n${err}")
  endif()
  if(ARG_OUTPUT)
    set(${ARG_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
  if(ARG_ERROR)
    set(${ARG_ERROR} "${err}" PARENT_SCOPE)
  endif()
endfunction()

# Every entry of the library search path that a program or library of DIR
# carries is an absolute folder or one beside the file ($ORIGIN): the loader
# takes an empty or relative entry relative to the current directory, so the
# program would load libraries from wherever it is started.
function(check_search_paths dir)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${dir}/*")
  foreach(file ${files})
    if(IS_SYMLINK "${file}" OR file MATCHES "/CMakeFiles/")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    file(READ_ELF "${file}" RUNPATH runpath RPATH rpath)
    foreach(path IN ITEMS "${runpath}" "${rpath}")
      if(path STREQUAL "")
        continue()
      endif()
      string(REPLACE ":" ";" entries "${path}")
      foreach(entry IN LISTS entries)
        if(NOT entry MATCHES "^(/|\\$ORIGIN|\\$\\{ORIGIN\\})")
          string(REPLACE ";" ":" path "${entries}")
          message(FATAL_ERROR "${file} searches for libraries in \"${path}\", "
                              "whose entry \"${entry}\" is the current directory or below it")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
check_search_paths("${BUILD_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(source "${WORK_DIR}/source")
file(MAKE_DIRECTORY "${prefix}" "${source}")

run(WHAT "Installing the build tree" COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
check_search_paths("${prefix}")

# No installed program or library holds a path into the build tree among its
# constants: what it runs or reads must still be there once the tree is gone.
# A sanitizer build names the source file of every global for its reports,
# the sources generated into the build tree among them, so it is not asked.
set(installed_binaries "")
if(NOT SANITIZE)
  file(GLOB_RECURSE installed_binaries LIST_DIRECTORIES false "${prefix}/lib*/*.so*" "${prefix}/bin/*")
endif()
foreach(binary ${installed_binaries})
  if(IS_SYMLINK "${binary}")
    continue()
  endif()
  set(constants "${WORK_DIR}/constants")
  run(WHAT "Reading the constants of ${binary}"
      COMMAND "${OBJCOPY}" -O binary --only-section=.rodata "${binary}" "${constants}")
  file(STRINGS "${constants}" texts)
  foreach(text IN LISTS texts)
    string(FIND "${text}" "${BUILD_DIR}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${binary} holds a path into the build tree: ${text}")
    endif()
  endforeach()
endforeach()

# The program, plus one source that includes every installed header of the
# two frameworks: an installed header that needs something not installed
# (a private header, a build-tree path) fails here.
file(COPY "${CONSUMER_DIR}/" DESTINATION "${source}")
# Kept under another name in the tree, where every CMakeLists.txt below tests/
# is taken for a test folder.
file(RENAME "${source}/CMakeLists.txt.in" "${source}/CMakeLists.txt")
file(GLOB_RECURSE headers RELATIVE "${prefix}/include"
     "${prefix}/include/KWXPC/*.h" "${prefix}/include/RQFoundation/*.h")
if(NOT headers MATCHES "KWXPC/KWXPCServiceMessage.h")
  message(FATAL_ERROR "The KWXPC headers were not installed: ${headers}")
endif()
list(SORT headers)
set(text "// Generated: every installed header of the frameworks.\n")
foreach(header ${headers})
  string(APPEND text "#include \"${header}\"\n")
endforeach()
file(WRITE "${source}/AllHeaders.cpp" "${text}")

# 1. find_package(KWXPC) and find_package(RQFoundation).
set(build "${WORK_DIR}/cmake-build")
run(WHAT "Configuring the outside program"
    COMMAND ${CMAKE_COMMAND} -S "${source}" -B "${build}" -G "${GENERATOR}"
            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(WHAT "Building the outside program" COMMAND ${CMAKE_COMMAND} --build "${build}")
run(WHAT "Running the outside program (CMake build)" COMMAND "${build}/outside" OUTPUT out)
if(NOT out MATCHES "outside program: ok")
  message(FATAL_ERROR "Unexpected output of the outside program:\n${out}")
endif()

# The desktop backends' module loads from beside the installed libPlatform:
# on a display that does not answer, the X11 backends say so, rather than that
# they cannot be loaded.
function(expect_desktop_backends_from_prefix what program)
  run(WHAT "${what}" ERROR log
      COMMAND ${CMAKE_COMMAND} -E env DISPLAY=:99999 --unset=WAYLAND_DISPLAY --unset=XDG_SESSION_TYPE
              "${program}" desktop)
  if(NOT log MATCHES "the X display \":99999\" cannot be opened" OR log MATCHES "cannot be loaded")
    message(FATAL_ERROR "The desktop backends were not used from the prefix:\n${log}")
  endif()
endfunction()
expect_desktop_backends_from_prefix("Installing the desktop backends" "${build}/outside")

# 2. pkg-config.
file(GLOB_RECURSE pc_files "${prefix}/*/KWXPC.pc")
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "Expected one installed KWXPC.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)
run(WHAT "pkg-config" OUTPUT pc_flags
    COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pc_dir}"
            ${PKG_CONFIG} --cflags --libs KWXPC RQFoundation)
string(STRIP "${pc_flags}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${FLAGS}")
# The prefix is not where the .pc files were configured to be: the paths in
# them must follow the files.
foreach(flag ${pc_flags})
  if(flag MATCHES "^-[IL]" AND NOT flag MATCHES "^-[IL]${prefix}" AND NOT flag MATCHES "^-[IL]/usr/(include|lib)")
    message(FATAL_ERROR "pkg-config points outside the prefix: ${flag}")
  endif()
endforeach()
# The standard is the outside program's choice; the .pc files impose none.
run(WHAT "Building the outside program with pkg-config"
    COMMAND "${CXX}" -std=c++23 ${extra_flags} "${source}/main.cpp" "${source}/AllHeaders.cpp" ${pc_flags}
            "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/outside-pc")
run(WHAT "Running the outside program (pkg-config build)" COMMAND "${WORK_DIR}/outside-pc" OUTPUT out)
if(NOT out MATCHES "outside program: ok")
  message(FATAL_ERROR "Unexpected output of the pkg-config build:\n${out}")
endif()

# 3. The same program built without PIE and started from another folder,
# through a link there, beside a file named as the X11 module that is none:
# the module still comes from beside the installed libPlatform. (A function
# of libPlatform whose address such a program takes has the program's own
# stub for its address, and the loader names the program by how it was
# started.) ThreadSanitizer wants PIE, so its build leaves this out.
if(NOT SANITIZE STREQUAL "thread")
  file(GLOB x11_module "${libdir}/libPlatformX11.so.[0-9]*")
  list(FILTER x11_module INCLUDE REGEX "/libPlatformX11\\.so\\.[0-9]+$")
  list(LENGTH x11_module count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "Expected one installed X11 module by its soname, found: ${x11_module}")
  endif()
  get_filename_component(x11_module "${x11_module}" NAME)
  run(WHAT "Building the outside program without PIE"
      COMMAND "${CXX}" -std=c++23 -fno-pie -no-pie ${extra_flags} "${source}/main.cpp" ${pc_flags}
              "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/outside-nopie")
  set(elsewhere "${WORK_DIR}/elsewhere")
  file(MAKE_DIRECTORY "${elsewhere}")
  file(WRITE "${elsewhere}/${x11_module}" "not a library\n")
  file(CREATE_LINK "${WORK_DIR}/outside-nopie" "${elsewhere}/outside" SYMBOLIC)
  expect_desktop_backends_from_prefix("Installing the desktop backends from the program without PIE"
                                      "${elsewhere}/outside")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
