# Host builds: firmware code compiled for the host process, and the world, tools and tests around it.

# Firmware code on the host: position independent, and with unwind tables so that a test can stop
# a halted module by unwinding out of it.
set(HEARTH_HOST_FIRMWARE_FLAGS -fPIC -funwind-tables)

add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(HEARTH_WORLD_FLAGS -Wall -Wextra -Wno-missing-field-initializers)

# Sanitized builds: every host object (world, tools, tests and the firmware code in module images) is compiled
# with AddressSanitizer and UndefinedBehaviorSanitizer, and any finding ends the program. Only executables link
# the runtimes; a module image (-nostdlib) takes the sanitizer's entry points from the process that loads it.
option(HEARTH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(HEARTH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  add_compile_definitions(HEARTH_SANITIZED=1)
  # The sanitized builds pair with each other: host-x64-asan runs the PEI phase with host-ia32-asan's runner.
  set(HEARTH_HOST_PRESET_SUFFIX -asan)
endif()

# hearth_host_firmware(Name LIBRARIES ... [SOURCES ...] [DEFINITIONS ...]): firmware libraries as one static
# library for a test program, bound to the emulated machine.
function(hearth_host_firmware name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;DEFINITIONS" ${ARGN})
  hearth_library_sources(lib_sources ${ARG_LIBRARIES})
  add_library(${name} STATIC ${ARG_SOURCES} ${lib_sources} ${HEARTH_PLATFORM_HOST})
  target_compile_options(${name} PRIVATE ${HEARTH_FIRMWARE_COMMON_FLAGS} ${HEARTH_HOST_FIRMWARE_FLAGS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_include_directories(${name} PUBLIC ${HEARTH_FIRMWARE_DIR}/Include)
endfunction()

# hearth_test(Name SOURCES ... LIBRARIES ... [LABELS ...]): a GoogleTest program registered with ctest. Labels:
# `qemu` for a test that starts QEMU, `slow` for one that takes more than a few seconds, so that `ctest -LE qemu`
# (or -LE 'qemu|slow') is the quick set.
function(hearth_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${HEARTH_WORLD_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# hearth_benchmark(Name): registers a Google Benchmark program with ctest as one short run of each benchmark,
# labelled `bench`: it shows that the program still runs, and measures nothing.
function(hearth_benchmark name)
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name} PROPERTIES LABELS bench)
endfunction()
