# Lines of the report channel, shared by the PEI and DXE report modules.
hearth_library(ReportLineLib SOURCES
  Library/ReportLineLib/ReportLine.cpp)
