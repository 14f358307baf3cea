# The foundation log of the PEI and DXE cores, and their power-off.
hearth_library(FoundationLogLib SOURCES
  Library/FoundationLogLib/FoundationLog.cpp)
