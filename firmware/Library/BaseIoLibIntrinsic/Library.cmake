hearth_library(BaseIoLibIntrinsic SOURCES
  Library/BaseIoLibIntrinsic/IoLib.cpp
  Library/BaseIoLibIntrinsic/IoLibFifo.cpp)
