# The HII protocol instances bound at a DXE driver's entry.
hearth_library(UefiHiiServicesLib SOURCES
  Library/UefiHiiServicesLib/UefiHiiServicesLib.cpp)
