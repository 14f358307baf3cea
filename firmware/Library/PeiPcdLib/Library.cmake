# The run-time binding of PCD_ACCESS_PPI for modules that read and write configuration tokens.
hearth_library(PeiPcdLib SOURCES
  Library/PeiPcdLib/PeiPcdLib.cpp)
