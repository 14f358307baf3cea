// The DXE core's long-mode exception tables: its own GDT (the hand-off's segments and a TSS), an IDT for vectors
// 0-31 and the report those vectors end in. Without them a fault in DXE triple-faults and resets the machine with no
// word of where it happened.
#include <Library/DebugLib.h>
#include <Library/FoundationLogLib.h>
#include <Platform/HearthMemoryMap.h>

#include <Foundation/DxeCore.h>
#include "../PeiCore/LongMode.h"
#include "Exceptions.h"

#define EXCEPTION_VECTORS 32
#define EXCEPTION_STUB_BYTES 16
// Room for the report's own frames and the formatter; a fault never comes back, so one stack serves every vector.
#define EXCEPTION_STACK_BYTES 0x4000
#define EXCEPTION_LINE_CHARS 200

#define TSS_SELECTOR 0x20
#define GDT_ENTRIES 6  // the hand-off's four, and the TSS's descriptor, which takes two
#define TSS_TYPE_AVAILABLE 0x9ULL
#define SEGMENT_PRESENT (1ULL << 47)
#define GATE_TYPE_INTERRUPT 0x8E  // present, ring 0, 64-bit interrupt gate
#define GATE_IST 1
#define INVALID_OPCODE_VECTOR 6
#define PAGE_FAULT_VECTOR 14

#pragma pack(push, 1)
typedef struct {
  UINT32 Reserved0;
  UINT64 Rsp[3];
  UINT64 Reserved1;
  UINT64 Ist[7];
  UINT64 Reserved2;
  UINT16 Reserved3;
  UINT16 IoMapBase;
} TASK_STATE_SEGMENT;
static_assert(sizeof(TASK_STATE_SEGMENT) == 104, "the 64-bit TSS is 104 bytes");
static_assert(OFFSET_OF(TASK_STATE_SEGMENT, Ist) == 36, "IST1 at 36");

typedef struct {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 TypeAttributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
} INTERRUPT_GATE;
static_assert(sizeof(INTERRUPT_GATE) == 16, "a 64-bit gate is 16 bytes");

typedef struct {
  UINT16 Limit;
  UINT64 Base;
} DESCRIPTOR_TABLE_REGISTER;
#pragma pack(pop)

extern "C" UINT8 DxeCoreExceptionStubs[];

static UINT64 mGdt[GDT_ENTRIES] = {0, 0x00CF9B000000FFFFULL, 0x00CF93000000FFFFULL, 0x00AF9B000000FFFFULL, 0, 0};
static_assert(LONG_MODE_CODE64_SELECTOR == 0x18 && LONG_MODE_DATA_SELECTOR == 0x10, "the hand-off's selectors stay");
static TASK_STATE_SEGMENT mTss;
static INTERRUPT_GATE mIdt[EXCEPTION_VECTORS];
alignas(16) static UINT8 mExceptionStack[EXCEPTION_STACK_BYTES];
static DXE_CORE_CODE_OWNER mCoreImage;
static UINT64 mCoreImageSize;

extern "C" VOID EFIAPI DxeCoreExceptionReport(const DXE_CORE_EXCEPTION_FRAME *Frame) {
  UINT64 Cr2 = 0;
  __asm__ __volatile__("movq %%cr2, %0" : "=r"(Cr2));
  DXE_CORE_CODE_OWNER Owner = {nullptr, 0};
  if (Frame->Rip >= mCoreImage.Base && Frame->Rip - mCoreImage.Base < mCoreImageSize) {
    Owner = mCoreImage;
  } else if (DxeCoreCurrent() != nullptr) {
    Owner.Name = DxeCoreImageAt(DxeCoreCurrent(), Frame->Rip, &Owner.Base);
  }
  CHAR8 Line[EXCEPTION_LINE_CHARS];
  DxeCoreFormatException(Line, sizeof(Line), Frame, Cr2, &Owner);
  FoundationLog("%a", Line);
  DebugPortPrint(DEBUG_LEVEL_ERROR, "%a", Line);
  FoundationPowerOff(HEARTH_DEBUG_EXIT_FOUNDATION_FAILED);
}

VOID DxeCoreInstallExceptionHandlers(const DXE_CORE_CODE_OWNER *CoreImage, UINT64 CoreImageSize) {
  mCoreImage = *CoreImage;
  mCoreImageSize = CoreImageSize;
  // Every vector switches to the exception stack, so that an overflow into the DXE stack's guard page is reported
  // instead of faulting again while the processor pushes the frame.
  mTss.Ist[GATE_IST - 1] = (UINT64)(UINTN)(mExceptionStack + EXCEPTION_STACK_BYTES);
  mTss.IoMapBase = sizeof(mTss);
  UINT64 TssBase = (UINT64)(UINTN)&mTss;
  mGdt[TSS_SELECTOR / 8] = (sizeof(mTss) - 1) | ((TssBase & 0xFFFFFF) << 16) | (TSS_TYPE_AVAILABLE << 40) |
                           SEGMENT_PRESENT | ((TssBase >> 24) & 0xFF) << 56;
  mGdt[TSS_SELECTOR / 8 + 1] = TssBase >> 32;
  for (UINTN Vector = 0; Vector < EXCEPTION_VECTORS; Vector++) {
    UINT64 Stub = (UINT64)(UINTN)(DxeCoreExceptionStubs + Vector * EXCEPTION_STUB_BYTES);
    mIdt[Vector].OffsetLow = (UINT16)Stub;
    mIdt[Vector].Selector = LONG_MODE_CODE64_SELECTOR;
    mIdt[Vector].Ist = GATE_IST;
    mIdt[Vector].TypeAttributes = GATE_TYPE_INTERRUPT;
    mIdt[Vector].OffsetMiddle = (UINT16)(Stub >> 16);
    mIdt[Vector].OffsetHigh = (UINT32)(Stub >> 32);
  }
  // The new GDT holds the hand-off's segments at the same selectors, so the loaded segment registers stay valid.
  DESCRIPTOR_TABLE_REGISTER Gdtr = {sizeof(mGdt) - 1, (UINT64)(UINTN)mGdt};
  DESCRIPTOR_TABLE_REGISTER Idtr = {sizeof(mIdt) - 1, (UINT64)(UINTN)mIdt};
  __asm__ __volatile__("lgdt %0" : : "m"(Gdtr) : "memory");
  __asm__ __volatile__("ltr %w0" : : "r"((UINT16)TSS_SELECTOR) : "memory");
  __asm__ __volatile__("lidt %0" : : "m"(Idtr) : "memory");
}

VOID DxeCoreRaiseException(UINT64 Vector) {
  if (Vector == INVALID_OPCODE_VECTOR) {
    __asm__ __volatile__("ud2");
  } else if (Vector == PAGE_FAULT_VECTOR) {
    // The DXE stack's lowest page, which the PEI core leaves unmapped.
    *(volatile UINT8 *)(UINTN)HEARTH_DXE_MEMORY_BASE = 0;
  }
}
