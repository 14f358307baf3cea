# A disk's GPT or MBR partitions and byte transfers over its blocks, for the partition driver and its tests.
hearth_library(PartitionLib SOURCES
  Library/PartitionLib/PartitionScan.cpp
  Library/PartitionLib/DiskTransfer.cpp)
