// The two interface-less PPIs that announce the TPM choice to later PEI modules.
#pragma once

#include "../Base.h"

// 7F4158D3-074D-456D-8CB2-01F9C8F79DAA: the TPM device has been chosen (installed in every case).
#define TPM_SELECTION_NOTICE_PPI_GUID                                              \
  {                                                                                \
    0x7F4158D3, 0x074D, 0x456D, { 0x8C, 0xB2, 0x01, 0xF9, 0xC8, 0xF7, 0x9D, 0xAA } \
  }

// A030D115-54DD-447B-9064-F206883D7CCC: TPM initialisation is over (installed when no TPM was found).
#define TPM_SETUP_FINISHED_PPI_GUID                                                \
  {                                                                                \
    0xA030D115, 0x54DD, 0x447B, { 0x90, 0x64, 0xF2, 0x06, 0x88, 0x3D, 0x7C, 0xCC } \
  }
