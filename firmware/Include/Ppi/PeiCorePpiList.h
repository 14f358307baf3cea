// The PEI core's listing of its PPI database: every installed descriptor, by position, in installation order.
//
// PI's LocatePpi finds a PPI only by a GUID the caller already knows, so a module that reports what a boot
// published (HearthReport) cannot learn the whole set through it. The core answers LocatePpi for this GUID
// itself: the interface is the core's own and not an entry of the database, so it never appears in the listing
// it serves, never shifts an index and never fires a notification.
#pragma once

#include "../Base.h"
#include "../Pi/PiPeiCis.h"

// C5EE73CB-4BEB-42BF-ADA4-FF0DE05D1710
#define PEI_CORE_PPI_LIST_PPI_GUID                                                 \
  {                                                                                \
    0xC5EE73CB, 0x4BEB, 0x42BF, { 0xAD, 0xA4, 0xFF, 0x0D, 0xE0, 0x5D, 0x17, 0x10 } \
  }

#define PEI_CORE_PPI_LIST_REVISION 1

typedef struct _PEI_CORE_PPI_LIST_PPI PEI_CORE_PPI_LIST_PPI;

// The descriptor at Index (0 is the first PPI installed): EFI_NOT_FOUND past the last one, EFI_INVALID_PARAMETER
// for a NULL Descriptor. A reinstalled PPI keeps the position of the one it replaced.
typedef EFI_STATUS(EFIAPI *PEI_CORE_PPI_LIST_GET_ENTRY)(const EFI_PEI_SERVICES **PeiServices, UINTN Index,
                                                        const EFI_PEI_PPI_DESCRIPTOR **Descriptor);

struct _PEI_CORE_PPI_LIST_PPI {
  UINT32 Revision;
  PEI_CORE_PPI_LIST_GET_ENTRY GetEntry;
};
static_assert(OFFSET_OF(PEI_CORE_PPI_LIST_PPI, GetEntry) == sizeof(VOID *), "GetEntry follows the revision word");
