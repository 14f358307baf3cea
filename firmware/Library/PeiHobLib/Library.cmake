# HOB list walks and GUID HOB creation.
hearth_library(PeiHobLib SOURCES
  Library/PeiHobLib/HobLib.cpp)
