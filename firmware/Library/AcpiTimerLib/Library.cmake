hearth_library(AcpiTimerLib SOURCES
  Library/AcpiTimerLib/AcpiTimerLib.cpp)
