# HII support: package lists, strings in all languages, IFR opcode buffers and form updates.
hearth_library(UefiHiiLib SOURCES
  Library/UefiHiiLib/HiiLib.cpp
  Library/UefiHiiLib/HiiString.cpp
  Library/UefiHiiLib/HiiLanguage.cpp)
