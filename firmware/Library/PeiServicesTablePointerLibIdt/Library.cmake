# The PEI services pointer below the IDT, and the service wrappers the PEI modules share.
hearth_library(PeiServicesTablePointerLibIdt SOURCES
  Library/PeiServicesTablePointerLibIdt/PeiServicesTablePointer.cpp
  Library/PeiServicesTablePointerLibIdt/PeiServices.cpp)
