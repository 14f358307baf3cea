# Boot-services pool memory for a DXE driver.
hearth_library(UefiMemoryAllocationLib SOURCES
  Library/UefiMemoryAllocationLib/MemoryAllocationLib.cpp)
