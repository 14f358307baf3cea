# The PE32 image loader of SEC and the PEI core.
hearth_library(PeImageLib SOURCES
  Library/PeImageLib/PeImage.cpp)
