// The platform's DXE configuration database, as the DXE foundation defines it in either world: the graphics
// console's preferred resolution, 32 bits each, 800x600 until SetupPanel applies a stored choice. SetupPanel,
// the display driver, the report and the tools all take the token numbers from here.
#pragma once

#define HEARTH_DXE_TOKEN_PREFERRED_WIDTH 34
#define HEARTH_DXE_TOKEN_PREFERRED_HEIGHT 30

// Initialisers of DXE_CORE_PCD_TOKEN (token, size, value), in the order they are defined.
#define HEARTH_DXE_TOKENS                                                                     \
  {                                                                                           \
    {HEARTH_DXE_TOKEN_PREFERRED_HEIGHT, 4, 600}, { HEARTH_DXE_TOKEN_PREFERRED_WIDTH, 4, 800 } \
  }
