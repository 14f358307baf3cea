# The size of RAM from QEMU's CMOS, for SEC and HearthPlatform.
hearth_library(CmosMemoryLib SOURCES
  Library/CmosMemoryLib/CmosMemory.cpp)
