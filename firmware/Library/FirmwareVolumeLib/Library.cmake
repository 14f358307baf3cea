# The firmware volume walk of SEC, the PEI core and the DXE core.
hearth_library(FirmwareVolumeLib SOURCES
  Library/FirmwareVolumeLib/FirmwareVolume.cpp)
