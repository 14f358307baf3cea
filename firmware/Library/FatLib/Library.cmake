# FAT12/16/32 volumes over a byte-addressed disk, for the FAT file system driver and its tests.
hearth_library(FatLib SOURCES
  Library/FatLib/FatVolume.cpp
  Library/FatLib/FatDirectory.cpp
  Library/FatLib/FatName.cpp
  Library/FatLib/FatFile.cpp)
