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
  install(TARGETS ${name} EXPORT VidmorphTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vidmorph/platform/${folder})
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
