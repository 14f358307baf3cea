# The dependency expression evaluator of the PEI and DXE cores.
hearth_library(DependencyLib SOURCES
  Library/DependencyLib/Dependency.cpp)
