# The request checks of Block I/O drivers.
hearth_library(BlockIoLib SOURCES
  Library/BlockIoLib/BlockIoLib.cpp)
