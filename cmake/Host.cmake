# Host builds: firmware code compiled for the host process, and the world, tools and tests around it.

# Firmware code on the host: position independent, and with unwind tables so that a test can stop
# a halted module by unwinding out of it.
set(HEARTH_HOST_FIRMWARE_FLAGS -fPIC -funwind-tables)

add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(HEARTH_WORLD_FLAGS -Wall -Wextra -Wno-missing-field-initializers)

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

# hearth_test(Name SOURCES ... LIBRARIES ...): a GoogleTest program registered with ctest.
function(hearth_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${HEARTH_WORLD_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
endfunction()
