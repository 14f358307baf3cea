# PEI pool allocations.
hearth_library(PeiMemoryAllocationLib SOURCES
  Library/PeiMemoryAllocationLib/MemoryAllocationLib.cpp)
