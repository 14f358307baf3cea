// The setup form on the system console, as the setup browser (HearthSetup) offers it to the boot manager: Show runs
// the form until the user leaves it. A commit does not come back: the machine resets so that the next boot
// applies the choice.
#pragma once

#include "../Base.h"

// C09E3E2F-E276-480F-8D6E-DEBE7E7731BC
#define HEARTH_SETUP_FORM_PROTOCOL_GUID                                            \
  {                                                                                \
    0xC09E3E2F, 0xE276, 0x480F, { 0x8D, 0x6E, 0xDE, 0xBE, 0x7E, 0x77, 0x31, 0xBC } \
  }

typedef struct _HEARTH_SETUP_FORM_PROTOCOL HEARTH_SETUP_FORM_PROTOCOL;

// EFI_SUCCESS once the user left without saving; an error when there was no console or no form to show.
typedef EFI_STATUS(EFIAPI *HEARTH_SETUP_FORM_SHOW)(HEARTH_SETUP_FORM_PROTOCOL *This);

struct _HEARTH_SETUP_FORM_PROTOCOL {
  HEARTH_SETUP_FORM_SHOW Show;
};
