# Build health: every folder and every target a list names must exist. A missing one stops the
# configure step with an error instead of silently building less. Lists name one entry a line, so
# that a new folder or library joins with one added line.

# Adds each listed subdirectory; each must hold a CMakeLists.txt.
function(vm_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}: listed folder without a CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Stops with an error when a listed link target does not exist (yet) or is listed twice.
# Imported targets (Pkg::Name) and plain system libraries (rt, dl) are named with :: or start with
# no project prefix; only the project's own targets (platform_*, vm_*, vidmorph*) are checked.
function(vm_require_targets)
  set(seen)
  foreach(lib IN LISTS ARGN)
    if(lib IN_LIST seen)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${lib} is listed twice")
    endif()
    list(APPEND seen ${lib})
    if((lib MATCHES "::" OR lib MATCHES "^(platform_|vm_|vidmorph)") AND NOT TARGET ${lib})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: link target ${lib} does not exist")
    endif()
  endforeach()
endfunction()

# vm_platform_library(NAME HEADERS files... [DEPS targets...])
# A shared library made of every .cpp in the current folder (a documented glob: a component's folder
# holds its sources and nothing else; CONFIGURE_DEPENDS makes a new file join at the next build).
# HEADERS is the component's export list: the headers its users include, which are installed; every
# other header of the folder is internal. DEPS must exist (list a component after the ones it uses).
# Platform libraries are shared so that process-wide state (named kernel objects, the registry cache,
# the COM class table) exists once per process however many of our libraries link them.
function(vm_platform_library name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT ARG_HEADERS)
    message(FATAL_ERROR "${name}: no HEADERS (the component's export list)")
  endif()
  foreach(header IN LISTS ARG_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${name}: exported header ${header} does not exist")
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  vm_require_targets(${ARG_DEPS})
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vidmorph/platform>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  vm_install_private_library(${name} HEADERS ${ARG_HEADERS} HEADER_DIR platform/${folder})
endfunction()

# vm_gtest(NAME SOURCES files... LIBS targets... [LABELS labels...])
# Label "thread" marks suites that also run under ThreadSanitizer.
# A GoogleTest executable; each test runs as its own process with its own temporary prefix.
function(vm_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  vm_require_targets(${ARG_LIBS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vm_test_support ${ARG_LIBS})
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# vm_gtest_folder(LIBS targets...)
# One test executable per *_test.cpp file of the current folder, named <folder>_<file>. Files named
# *_mt_test.cpp hold thread tests and are labelled "thread" (they also run under ThreadSanitizer).
# The test files are a documented glob: every *_test.cpp of the folder is one executable.
function(vm_gtest_folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(libs ${ARG_LIBS})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(labels)
    if(stem MATCHES "_mt_test$")
      set(labels thread)
    endif()
    vm_gtest(${folder}_${stem} SOURCES ${src} LIBS ${libs} LABELS ${labels})
  endforeach()
endfunction()

# ---------------------------------------------------------------------------------------------------
# Installation. The layout below the prefix:
#   bin/                      the programs (vm_install_program)
#   <libdir>/                 the public libraries with SONAME versions (vm_install_library)
#   <libdir>/vidmorph/        the platform and host libraries, private to the suite
#                             (vm_install_private_library; not on the system's library path)
#   include/vidmorph/         the public headers
#   <libdir>/pkgconfig/       one .pc file per public library
#   <libdir>/cmake/Vidmorph/  the CMake package: find_package(Vidmorph), targets Vidmorph::<library>
# Every RPATH is $ORIGIN-relative, so an installed tree works wherever it is unpacked.
set(VM_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vidmorph)
file(RELATIVE_PATH _vm_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(VM_PROGRAM_RPATH "$ORIGIN/${_vm_bin_to_lib};$ORIGIN/${_vm_bin_to_lib}/vidmorph")
unset(_vm_bin_to_lib)

# Installs HEADERS (relative to the current folder) into include/vidmorph/<HEADER_DIR>.
function(_vm_install_headers header_dir)
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: installed header ${header} does not exist")
    endif()
  endforeach()
  if(ARGN)
    install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vidmorph/${header_dir}
            COMPONENT development)
  endif()
endfunction()

# vm_install_library(NAME [HEADERS files...] [HEADER_DIR dir] [DESCRIPTION text])
# A public library: installed into <libdir> with the project's SONAME version, exported as
# Vidmorph::NAME and described by NAME.pc. HEADERS go to include/vidmorph/HEADER_DIR (the target's
# $<INSTALL_INTERFACE:...> include folder must name the same place). One line registers a library:
#   vm_install_library(shrinkpad HEADERS CCompressRunner.h HEADER_DIR shrinkpad)
function(vm_install_library name)
  cmake_parse_arguments(ARG "" "HEADER_DIR;DESCRIPTION" "HEADERS" ${ARGN})
  if(NOT TARGET ${name})
    message(FATAL_ERROR "vm_install_library: ${name} is not a target")
  endif()
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN/vidmorph")
  install(TARGETS ${name} EXPORT VidmorphTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
  _vm_install_headers("${ARG_HEADER_DIR}" ${ARG_HEADERS})
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "The ${name} library of the vidmorph media add-ons")
  endif()
  set_property(GLOBAL APPEND PROPERTY VM_PUBLIC_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY VM_PC_DESCRIPTION_${name} "${ARG_DESCRIPTION}")
endfunction()

# vm_install_private_library(NAME [HEADERS files...] [HEADER_DIR dir])
# A platform or host library the public ones need: installed into <libdir>/vidmorph (outside the
# system's library path, found through the $ORIGIN RPATHs), exported for the CMake package.
function(vm_install_private_library name)
  cmake_parse_arguments(ARG "" "HEADER_DIR" "HEADERS" ${ARGN})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} EXPORT VidmorphTargets
    LIBRARY DESTINATION ${VM_PRIVATE_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime)
  _vm_install_headers("${ARG_HEADER_DIR}" ${ARG_HEADERS})
endfunction()

# vm_install_program(NAME): a program installed into bin/, finding the suite's libraries through its
# $ORIGIN-relative RPATH. One line registers a program:
#   vm_install_program(vidmorph_cli)
function(vm_install_program name)
  if(NOT TARGET ${name})
    message(FATAL_ERROR "vm_install_program: ${name} is not a target")
  endif()
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${VM_PROGRAM_RPATH}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()

# The installed include folders of a target: its $<INSTALL_INTERFACE:...> entries and those of the
# project targets it links publicly, as -I flags relative to ${prefix}.
function(_vm_install_cflags target out)
  set(flags)
  set(pending ${target})
  set(visited)
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST visited OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND visited ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(d IN LISTS dirs)
      if(d MATCHES "^\\$<INSTALL_INTERFACE:(.+)>$")
        list(APPEND flags "-I\${prefix}/${CMAKE_MATCH_1}")
      endif()
    endforeach()
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES flags)
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# vm_install_finish(): called once at the end of the top CMakeLists. Writes the pkg-config file of
# every library vm_install_library registered (filled in with the prefix at install time) and the
# CMake package.
function(vm_install_finish)
  get_property(libraries GLOBAL PROPERTY VM_PUBLIC_LIBRARIES)
  set(pc_dir ${CMAKE_BINARY_DIR}/pkgconfig)
  foreach(name IN LISTS libraries)
    get_property(description GLOBAL PROPERTY VM_PC_DESCRIPTION_${name})
    # Public project libraries it links publicly become Requires; private ones are linked from
    # the private folder, which the program then finds through its RPATH.
    set(requires)
    set(private_libs)
    get_target_property(deps ${name} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      set(deps)
    endif()
    foreach(dep IN LISTS deps)
      if(NOT TARGET ${dep} OR dep MATCHES "::")
        continue()
      endif()
      get_target_property(type ${dep} TYPE)
      if(dep IN_LIST libraries)
        list(APPEND requires ${dep})
      elseif(type STREQUAL "SHARED_LIBRARY")
        get_target_property(output ${dep} OUTPUT_NAME)
        if(NOT output)
          set(output ${dep})
        endif()
        list(APPEND private_libs "-l${output}")
      endif()
    endforeach()
    get_target_property(output ${name} OUTPUT_NAME)
    if(NOT output)
      set(output ${name})
    endif()
    set(libs "-L\${libdir} -l${output}")
    if(private_libs)
      list(JOIN private_libs " " private_libs)
      string(APPEND libs " -L\${privlibdir} ${private_libs} -Wl,-rpath,\${privlibdir}")
    endif()
    string(APPEND libs " -Wl,-rpath-link,\${privlibdir}")
    list(JOIN requires ", " requires)
    _vm_install_cflags(${name} cflags)
    file(WRITE ${pc_dir}/${name}.pc.in
"prefix=@VM_PC_PREFIX@
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
privlibdir=\${prefix}/${VM_PRIVATE_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/vidmorph

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Libs: ${libs}
Cflags: ${cflags}
")
    # Filled in per destination, so that installs into several prefixes at once never mix.
    install(CODE "
      set(VM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      string(MD5 vm_pc_tag \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      configure_file(\"${pc_dir}/${name}.pc.in\" \"${pc_dir}/install/\${vm_pc_tag}/${name}.pc\" @ONLY)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
           TYPE FILE FILES \"${pc_dir}/install/\${vm_pc_tag}/${name}.pc\")"
      COMPONENT development)
  endforeach()

  include(CMakePackageConfigHelpers)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vidmorph)
  install(EXPORT VidmorphTargets NAMESPACE Vidmorph:: DESTINATION ${cmake_dir} COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VidmorphConfig.cmake.in
    ${CMAKE_BINARY_DIR}/VidmorphConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/VidmorphConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/VidmorphConfig.cmake ${CMAKE_BINARY_DIR}/VidmorphConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT development)
endfunction()
