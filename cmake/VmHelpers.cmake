# Adds each listed subdirectory that holds a CMakeLists.txt.
function(vm_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# vm_platform_library(NAME [DEPS targets...])
# A shared library made of every .cpp in the current folder. Platform libraries are shared so that
# process-wide state (named kernel objects, the registry cache, the COM class table) exists once per
# process however many of our libraries link them.
function(vm_platform_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vidmorph/platform>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  install(TARGETS ${name} EXPORT VidmorphTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# vm_gtest(NAME SOURCES files... LIBS targets... [LABELS labels...])
# Label "thread" marks suites that also run under ThreadSanitizer.
# A GoogleTest executable; each test runs as its own process with its own temporary prefix.
function(vm_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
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
# Targets in LIBS that do not exist (a component not built yet) are skipped.
function(vm_gtest_folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(libs)
  foreach(lib IN LISTS ARG_LIBS)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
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
