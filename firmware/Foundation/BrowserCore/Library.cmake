# The setup browser's form logic and screen: HearthSetup and HearthDxeReport on the machine, and the host's
# browser, carry it.
hearth_library(BrowserCore ARCH x64 SOURCES
  Foundation/BrowserCore/CoreMemory.cpp
  Foundation/BrowserCore/IfrDecoder.cpp
  Foundation/BrowserCore/FormSets.cpp
  Foundation/BrowserCore/Storage.cpp
  Foundation/BrowserCore/Callbacks.cpp
  Foundation/BrowserCore/SetupScreen.cpp
  Foundation/BrowserCore/SetupScreenRows.cpp)
