# Helpers that keep every subsystem's CMakeLists.txt short.

# velmora_add_test(NAME [QT] SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1] [TIMEOUT s])
# A GoogleTest executable whose cases CTest discovers one by one. QT: the test main
# creates one QApplication (offscreen) for the whole run.
function(velmora_add_test name)
  cmake_parse_arguments(T "QT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    target_link_libraries(${name} PRIVATE ${T_LIBS} velmora_qt_gtest_main GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  target_link_libraries(${name} PRIVATE velmora_test_support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Where fixtures and built artefacts are, without relying on the working directory.
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMORA_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VELMORA_DRIVER_DIR="${VELMORA_DRIVER_DIR}" VELMORA_BIN_DIR="${VELMORA_BIN_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# velmora_add_driver(NAME SOURCES a.cpp [LIBS ...])
# A driver plug-in <NAME>.so in the driver directory, loaded at run time by name.
function(velmora_add_driver name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${D_SOURCES})
  target_link_libraries(${name} PRIVATE velmora_framework ${D_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${VELMORA_DRIVER_DIR})
  set_property(GLOBAL APPEND PROPERTY VELMORA_DRIVERS ${name})
endfunction()

# velmora_add_test_plugin(NAME DIR folder DEVICE "Device Name" [DESCRIPTION "text"])
# The test plug-in (tests/support/TestPlugin.cpp) as <NAME>.so in `folder`, kept out of the
# real driver directory: one device with a number property VALUE.
function(velmora_add_test_plugin name)
  cmake_parse_arguments(P "" "DIR;DEVICE;DESCRIPTION" "" ${ARGN})
  if(NOT P_DESCRIPTION)
    set(P_DESCRIPTION "${P_DEVICE}")
  endif()
  add_library(${name} MODULE ${CMAKE_SOURCE_DIR}/tests/support/TestPlugin.cpp)
  target_link_libraries(${name} PRIVATE velmora_framework)
  target_compile_definitions(${name} PRIVATE DRIVER_NAME=${name} DRIVER_NAME_TEXT="${name}"
    DEVICE_NAME="${P_DEVICE}" DRIVER_DESCRIPTION="${P_DESCRIPTION}")
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${P_DIR})
endfunction()

# velmora_add_benchmark(NAME SOURCES a.cpp LIBS ...)
function(velmora_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# velmora_add_fuzzer(NAME SOURCES a.cpp LIBS ... [INCLUDES dirs] [DEFINES defs] [CORPUS folder])
# With VELMORA_FUZZ: a libFuzzer target in build/fuzz/. Otherwise the same entry is linked with
# a replay main (tests/support/FuzzReplayMain.cpp) as <NAME>_replay, and a test runs every
# file of the corpus folder (relative to the calling folder) through it, so fuzz entries keep
# compiling and the inputs that once found faults keep being read.
function(velmora_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  if(VELMORA_FUZZ)
    set(target ${name})
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    set(target ${name}_replay)
    add_executable(${target} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/FuzzReplayMain.cpp)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_include_directories(${target} PRIVATE ${F_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${F_DEFINES})
  if(NOT VELMORA_FUZZ)
    if(F_CORPUS)
      add_test(NAME ${name}_replay COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
      set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 120)
    endif()
  endif()
endfunction()

# Adds every immediate subfolder of the current source folder that has a CMakeLists.txt,
# so a new subsystem or driver only needs its own folder.
function(velmora_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
