# A DXE driver's first step: registering its unload routine with the foundation.
hearth_library(UefiDriverEntryPoint SOURCES
  Library/UefiDriverEntryPoint/DriverEntryPoint.cpp)
