# The DXE core's variable store over the flash store: the DXE core image and the host's DXE world both bind it.
hearth_library(DxeCoreFlashVariableLib ARCH x64 SOURCES
  Library/DxeCoreFlashVariableLib/DxeCoreFlashVariable.cpp)
