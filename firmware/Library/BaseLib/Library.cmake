hearth_library(BaseLib SOURCES
  Library/BaseLib/Unaligned.cpp
  Library/BaseLib/String.cpp
  Library/BaseLib/SafeString.cpp
  Library/BaseLib/Math64.cpp
  Library/BaseLib/Interrupts.cpp)
