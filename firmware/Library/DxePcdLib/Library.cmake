# 32-bit writes to the DXE configuration database through PCD_ACCESS_PROTOCOL.
hearth_library(DxePcdLib SOURCES
  Library/DxePcdLib/DxePcdLib.cpp)
