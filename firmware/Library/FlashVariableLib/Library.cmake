# The non-volatile variable store in flash: reader and writer.
hearth_library(FlashVariableLib SOURCES
  Library/FlashVariableLib/FlashVariableRead.cpp
  Library/FlashVariableLib/FlashVariableWrite.cpp)
