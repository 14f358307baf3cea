hearth_library(PeiPcdLib SOURCES
  Library/PeiPcdLib/PeiPcdLib.cpp)
