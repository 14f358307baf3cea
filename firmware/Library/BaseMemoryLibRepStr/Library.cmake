hearth_library(BaseMemoryLibRepStr SOURCES
  Library/BaseMemoryLibRepStr/CopyMemWrapper.cpp
  Library/BaseMemoryLibRepStr/ZeroMemWrapper.cpp
  Library/BaseMemoryLibRepStr/CompareMemWrapper.cpp
  Library/BaseMemoryLibRepStr/MemLibGuid.cpp)
