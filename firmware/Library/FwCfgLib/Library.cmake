# QEMU's fw_cfg through its I/O ports: the signature, the file directory and item reads; item reads and writes through DMA.
hearth_library(FwCfgLib SOURCES
  Library/FwCfgLib/FwCfg.cpp)
