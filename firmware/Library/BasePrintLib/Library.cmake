hearth_library(BasePrintLib SOURCES
  Library/BasePrintLib/PrintLibInternal.cpp
  Library/BasePrintLib/PrintLib.cpp)
