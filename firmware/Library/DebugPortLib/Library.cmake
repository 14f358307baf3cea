hearth_library(DebugPortLib SOURCES
  Library/DebugPortLib/DebugLib.cpp)
