# The boot manager's load options and the order it tries them in.
hearth_library(BootOptionLib SOURCES
  Library/BootOptionLib/LoadOption.cpp
  Library/BootOptionLib/BootOrder.cpp)
