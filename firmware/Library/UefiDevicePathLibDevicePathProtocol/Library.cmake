# The device-path utilities instance bound at a DXE driver's entry.
hearth_library(UefiDevicePathLibDevicePathProtocol SOURCES
  Library/UefiDevicePathLibDevicePathProtocol/UefiDevicePathLib.cpp)
