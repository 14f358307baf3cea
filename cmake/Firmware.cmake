# Support libraries and module images: each image compiles its own copy of the libraries it names.

# Only the compiler's own freestanding headers are visible to firmware code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE _resource OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HEARTH_COMPILER_INCLUDE ${_resource}/include)
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE HEARTH_COMPILER_INCLUDE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(HEARTH_FIRMWARE_COMMON_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics -fno-common
    -fno-builtin -ffunction-sections -fdata-sections -nostdinc -isystem ${HEARTH_COMPILER_INCLUDE}
    # Assertion reports name a unit by its path below firmware/.
    -ffile-prefix-map=${HEARTH_FIRMWARE_DIR}/=
    -Wall -Wextra -Werror=return-type)
if(HEARTH_BUILD STREQUAL "firmware")
  # Nothing may run before an entry point: no constructor or destructor of a global object.
  list(APPEND HEARTH_FIRMWARE_COMMON_FLAGS -Werror=global-constructors -Werror=exit-time-destructors)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Keep the compiler from turning our own copy and fill loops into calls to themselves.
  list(APPEND HEARTH_FIRMWARE_COMMON_FLAGS -fno-tree-loop-distribute-patterns)
endif()

set(HEARTH_PLATFORM_HOST ${HEARTH_FIRMWARE_DIR}/Library/PlatformLib/PlatformHost.cpp)
set(HEARTH_PLATFORM_FIRMWARE ${HEARTH_FIRMWARE_DIR}/Library/PlatformLib/PlatformFirmware.cpp)
set(HEARTH_COMPILER_INTRINSICS ${HEARTH_FIRMWARE_DIR}/Library/BaseMemoryLibRepStr/CompilerIntrinsics.cpp)

# The architecture of each firmware build target.
function(_hearth_arch_flags arch out_compile out_link)
  if(arch STREQUAL "ia32")
    set(${out_compile} --target=i686-unknown-windows -march=i686 PARENT_SCOPE)
    set(${out_link} /machine:x86 /safeseh:no PARENT_SCOPE)
  else()
    set(${out_compile} --target=x86_64-unknown-windows -mno-red-zone PARENT_SCOPE)
    set(${out_link} /machine:x64 PARENT_SCOPE)
  endif()
endfunction()

set(HEARTH_FIRMWARE_TARGET_FLAGS -mno-sse -mno-sse2 -mno-mmx -mno-80387 -mno-stack-arg-probe -Os)

# What every image carries: the debug console and everything under it.
set(HEARTH_BASE_LIBRARIES BaseLib BaseMemoryLibRepStr BasePrintLib BaseIoLibIntrinsic DebugPortLib)

# hearth_library(Name [ARCH ia32|x64] SOURCES file...): sources relative to firmware/. The firmware build makes a
# static library Name-<arch> for each architecture (only ARCH's when it is given), which the link checks read;
# an image compiles the sources itself, with its own options.
function(hearth_library name)
  cmake_parse_arguments(ARG "" "ARCH" "SOURCES" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${HEARTH_FIRMWARE_DIR}/)
  set_property(GLOBAL PROPERTY HEARTH_LIBRARY_${name} ${ARG_SOURCES})
  set(arches ia32 x64)
  if(ARG_ARCH)
    set(arches ${ARG_ARCH})
  endif()
  if(HEARTH_BUILD STREQUAL "firmware")
    foreach(arch ${arches})
      _hearth_arch_flags(${arch} compile link)
      add_library(${name}-${arch} STATIC ${ARG_SOURCES})
      target_compile_options(${name}-${arch} PRIVATE ${compile} ${HEARTH_FIRMWARE_TARGET_FLAGS} ${HEARTH_FIRMWARE_COMMON_FLAGS})
      target_include_directories(${name}-${arch} PRIVATE ${HEARTH_FIRMWARE_DIR}/Include)
      set_target_properties(${name}-${arch} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/${arch})
    endforeach()
  endif()
endfunction()

function(hearth_library_sources out)
  set(result)
  foreach(lib ${ARGN})
    get_property(sources GLOBAL PROPERTY HEARTH_LIBRARY_${lib})
    if(NOT sources)
      message(FATAL_ERROR "unknown firmware library ${lib}")
    endif()
    list(APPEND result ${sources})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# hearth_image(Name ARCH ia32|x64 ENTRY symbol SOURCES ... LIBRARIES ... DEFINITIONS ... [FIRMWARE_ONLY])
# On the host it is a self-contained shared object that exports only its entry point (which is also the
# ELF entry); in the firmware build it is an EFI boot service driver image. FIRMWARE_ONLY: an image that exists
# only on the machine (the PEI core), with no host copy.
#
# A firmware image carries DWARF debug information (images/Name.efi, for a debugger); images/flash/Name.efi is
# the same image without it, as the flash image holds it.
function(hearth_image name)
  cmake_parse_arguments(ARG "FIRMWARE_ONLY" "ARCH;ENTRY;SUBSYSTEM" "SOURCES;LIBRARIES;DEFINITIONS" ${ARGN})
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(sources)
  foreach(source ${ARG_SOURCES})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    list(APPEND sources ${source})
  endforeach()
  set(ARG_SOURCES ${sources})
  hearth_library_sources(lib_sources ${ARG_LIBRARIES})
  # Tests that link an image's libraries directly build them with the image's own options.
  set_property(GLOBAL PROPERTY HEARTH_IMAGE_DEFINITIONS_${name} ${ARG_DEFINITIONS})
  if(HEARTH_BUILD STREQUAL "firmware")
    _hearth_arch_flags(${ARG_ARCH} compile link)
    add_executable(${name} ${ARG_SOURCES} ${lib_sources} ${HEARTH_PLATFORM_FIRMWARE} ${HEARTH_COMPILER_INTRINSICS})
    target_compile_options(${name} PRIVATE ${compile} ${HEARTH_FIRMWARE_TARGET_FLAGS} ${HEARTH_FIRMWARE_COMMON_FLAGS}
                           -gdwarf)
    string(JOIN " " link_flags ${link} /nodefaultlib /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY}
           /opt:ref /debug:dwarf /map:${CMAKE_BINARY_DIR}/images/${name}.map)
    set_target_properties(${name} PROPERTIES SUFFIX ".efi" LINK_FLAGS "${link_flags}"
                                             RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/images/flash
                       COMMAND llvm-objcopy --strip-all $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/images/flash/${name}.efi)
    if(ARG_ARCH STREQUAL "ia32")
      set(check -DMACHINE=IMAGE_FILE_MACHINE_I386 -DFORMAT=PE32)
    else()
      set(check -DMACHINE=IMAGE_FILE_MACHINE_AMD64 -DFORMAT=PE32+)
    endif()
    if(ARG_SUBSYSTEM STREQUAL "efi_application")
      list(APPEND check -DSUBSYSTEM=APPLICATION)
    endif()
    add_test(NAME image_${name} COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${name}> ${check}
                                        -P ${CMAKE_SOURCE_DIR}/cmake/CheckImage.cmake)
  else()
    if(ARG_FIRMWARE_ONLY)
      return()
    endif()
    if((ARG_ARCH STREQUAL "ia32" AND NOT HEARTH_HOST_WIDTH EQUAL 32) OR (ARG_ARCH STREQUAL "x64" AND NOT HEARTH_HOST_WIDTH EQUAL 64))
      return()
    endif()
    add_library(${name} SHARED ${ARG_SOURCES} ${lib_sources} ${HEARTH_PLATFORM_HOST} ${HEARTH_COMPILER_INTRINSICS})
    target_compile_options(${name} PRIVATE ${HEARTH_FIRMWARE_COMMON_FLAGS} ${HEARTH_HOST_FIRMWARE_FLAGS})
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
    file(WRITE ${script} "{ global: ${ARG_ENTRY}; local: *; };\n")
    target_link_options(${name} PRIVATE -nostdlib -Wl,--version-script=${script} -Wl,-e,${ARG_ENTRY} -Wl,--gc-sections
                        -Wl,-z,noexecstack)
    set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules
                                             LINK_DEPENDS ${script})
  endif()
  target_include_directories(${name} PRIVATE ${HEARTH_FIRMWARE_DIR}/Include)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
endfunction()
