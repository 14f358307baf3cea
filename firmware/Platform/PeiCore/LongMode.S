// The switch from 32-bit protected mode to long mode, at the end of the DXE loading step (DxeHandOff.cpp), which
// has built the GDT, the identity-mapping page tables and the block this reads (LongMode.h). Paging goes on while
// running from the PEI core's image, which the tables map to itself, so the next instruction is where it was.
#include <Platform/HearthMemoryMap.h>

#include "LongMode.h"

        .text
        .code32
// IA32 COFF gives C names a leading underscore.
        .globl  _PeiCoreEnterLongMode
_PeiCoreEnterLongMode:
        cli
        movl    4(%esp), %esi
        lgdt    LONG_MODE_GDTR(%esi)
        movw    $LONG_MODE_DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movl    %cr4, %eax
        orl     $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
        movl    %eax, %cr4
        movl    LONG_MODE_PML4(%esi), %eax
        movl    %eax, %cr3
        movl    $MSR_EFER, %ecx
        rdmsr
        orl     $EFER_LME, %eax
        wrmsr
        // Paging on with EFER.LME set: IA-32e mode, still in the 32-bit code segment until the far jump.
        movl    %cr0, %eax
        andl    $~CR0_EM, %eax
        orl     $(CR0_PG | CR0_MP), %eax
        movl    %eax, %cr0
        ljmp    $LONG_MODE_CODE64_SELECTOR, $LongMode64

        .code64
LongMode64:
        // The upper halves of the registers are undefined after the switch.
        movl    %esi, %esi
        movq    LONG_MODE_STACK_TOP(%rsi), %rsp
        movq    LONG_MODE_HOB_LIST(%rsi), %rcx
        movq    LONG_MODE_ENTRY(%rsi), %rax
        xorl    %ebp, %ebp
        // The MS x64 ABI: 32 bytes of shadow space for the callee, the stack 16-byte aligned at the call.
        subq    $32, %rsp
        callq   *%rax
        movw    $HEARTH_DEBUG_EXIT_PORT, %dx
        movb    $HEARTH_DEBUG_EXIT_FOUNDATION_FAILED, %al
        outb    %al, %dx
1:
        cli
        hlt
        jmp     1b
