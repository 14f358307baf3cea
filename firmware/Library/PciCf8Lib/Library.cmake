hearth_library(PciCf8Lib SOURCES
  Library/PciCf8Lib/PciCf8Lib.cpp)
