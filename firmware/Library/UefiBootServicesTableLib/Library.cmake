# The image handle, system table and boot-services pointers of a DXE driver.
hearth_library(UefiBootServicesTableLib SOURCES
  Library/UefiBootServicesTableLib/UefiBootServicesTableLib.cpp)
