# The runtime-services pointer of a DXE driver.
hearth_library(UefiRuntimeServicesTableLib SOURCES
  Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp)
