# The PEI foundation core: services, PPIs and notifications, HOBs and pool, the read-only variable service and the
# dispatcher. The PEI core image and the host's PEI world both carry it.
hearth_library(PeiCore ARCH ia32 SOURCES
  Foundation/PeiCore/Services.cpp
  Foundation/PeiCore/Ppi.cpp
  Foundation/PeiCore/Volumes.cpp
  Foundation/PeiCore/Dispatcher.cpp
  Foundation/PeiCore/Variables.cpp)
