# The DXE foundation core: boot and runtime services over a binding that supplies memory, images and variables,
# and the dispatcher of a volume's drivers.
# The DXE core image and the host's DXE world both carry it.
hearth_library(DxeCore ARCH x64 SOURCES
  Foundation/DxeCore/Services.cpp
  Foundation/DxeCore/ServicesMemory.cpp
  Foundation/DxeCore/MemoryMap.cpp
  Foundation/DxeCore/HobMemory.cpp
  Foundation/DxeCore/ServicesEvents.cpp
  Foundation/DxeCore/ServicesTimers.cpp
  Foundation/DxeCore/ServicesProtocols.cpp
  Foundation/DxeCore/ServicesHandles.cpp
  Foundation/DxeCore/ServicesDriverModel.cpp
  Foundation/DxeCore/ServicesImages.cpp
  Foundation/DxeCore/ServicesVariables.cpp
  Foundation/DxeCore/ServicesTime.cpp
  Foundation/DxeCore/ServicesRuntime.cpp
  Foundation/DxeCore/ServicesPcd.cpp
  Foundation/DxeCore/ServicesSupport.cpp
  Foundation/DxeCore/Dispatcher.cpp)
