# UEFI helpers of a DXE driver: variables read into exact-size buffers.
hearth_library(UefiLib SOURCES
  Library/UefiLib/UefiLib.cpp)
