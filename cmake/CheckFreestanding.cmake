# Checks that a firmware library (with the libraries it is built over) needs nothing from outside them but the
# symbols allowed.
# Usage: cmake -DLIBRARY=<archive>[,<archive>...] -DALLOWED=<symbol,...> -P CheckFreestanding.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" LIBRARY "${LIBRARY}")
execute_process(COMMAND llvm-nm --format=just-symbols --defined-only ${LIBRARY} OUTPUT_VARIABLE defined
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-nm failed on ${LIBRARY}")
endif()
execute_process(COMMAND llvm-nm --format=just-symbols --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" defined "${defined}")
string(REPLACE "\n" ";" undefined "${undefined}")
string(REPLACE "," ";" allowed "${ALLOWED}")
set(missing)
foreach(symbol ${undefined})
  # Archive member headers ("File.obj:") are not symbols.
  if(symbol STREQUAL "" OR symbol MATCHES ":$")
    continue()
  endif()
  if(NOT symbol IN_LIST defined AND NOT symbol IN_LIST allowed)
    list(APPEND missing ${symbol})
  endif()
endforeach()
if(missing)
  list(REMOVE_DUPLICATES missing)
  message(FATAL_ERROR "${LIBRARY} needs symbols from outside: ${missing}")
endif()
message(STATUS "${LIBRARY}: self-contained")
