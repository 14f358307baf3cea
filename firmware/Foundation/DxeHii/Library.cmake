# The HII core of the DXE foundation: the database, strings and configuration routing.
hearth_library(DxeHii ARCH x64 SOURCES
  Foundation/DxeHii/HiiDatabase.cpp
  Foundation/DxeHii/HiiStringBlocks.cpp
  Foundation/DxeHii/HiiStrings.cpp
  Foundation/DxeHii/HiiConfigRouting.cpp
  Foundation/DxeHii/HiiConfigDispatch.cpp)
