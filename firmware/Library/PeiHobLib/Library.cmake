hearth_library(PeiHobLib SOURCES
  Library/PeiHobLib/HobLib.cpp)
