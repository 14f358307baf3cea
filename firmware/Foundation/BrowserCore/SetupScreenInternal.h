// The seam between the setup screen's units: its answers to keys and the rows that show them.
#pragma once

#include <Platform/FoundationMemory.h>

#include <Foundation/SetupScreen.h>

// Moves the first line shown so that the selection (the highlighted option while the list is open) is in view.
VOID SetupScreenScroll(SETUP_SCREEN *Screen);
// TRUE for the statement drawn as selected.
BOOLEAN SetupScreenIsSelected(SETUP_SCREEN *Screen, UINTN Index);
