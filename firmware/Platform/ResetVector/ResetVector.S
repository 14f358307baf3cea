// The reset vector: the processor starts here in real mode at 0xFFFFFFF0 (CS base 0xFFFF0000, IP 0xFFF0) with
// interrupts off. It switches to flat 32-bit protected mode (a three-entry GDT in flash, CR0.PE, a far jump),
// paints SEC's stack with HEARTH_STACK_PAINT and calls SecStartup (Sec/SecStartup.cpp) on it, which never returns.
//
// There is no cache-as-RAM step: the RAM of a QEMU machine works from the first instruction, so the stack is RAM.
// Everything here runs in place from flash and writes nothing but the stack.
#include <Platform/HearthMemoryMap.h>

#define CODE32_SELECTOR 0x08
#define DATA32_SELECTOR 0x10

// Real-mode code sits in the last 256 bytes below the vector, so its 16-bit offsets from the segment base
// and the vector's near jump reach it (Sec.lds places it).
        .section .reset16, "ax"
        .code16
Entry16:
        cli
        cld
        // Fast A20 through port 0x92; bit 0 of that port resets the machine, so it is kept clear.
        inb     $0x92, %al
        orb     $0x02, %al
        andb    $0xFE, %al
        outb    %al, $0x92
        lgdtl   %cs:(Gdtr - HEARTH_SEC_BASE)
        movl    %cr0, %eax
        andl    $0x9FFFFFFF, %eax       // caches on: CD and NW clear
        orl     $0x00000001, %eax       // protection on
        movl    %eax, %cr0
        ljmpl   $CODE32_SELECTOR, $Entry32

        .p2align 3
// Flat 4 GiB code and data. The accessed bits are set already: the processor would otherwise write them into
// the descriptors, and a write to the flash device is a flash command, not a store.
Gdt:
        .quad   0
        .quad   0x00CF9B000000FFFF
        .quad   0x00CF93000000FFFF
GdtEnd:
Gdtr:
        .word   GdtEnd - Gdt - 1
        .long   Gdt

        .section .text.Entry32, "ax"
        .code32
Entry32:
        movw    $DATA32_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        // Paint the whole stack before its first use, so that the deepest use of every stage can be read back.
        movl    $HEARTH_STACK_BASE, %edi
        movl    $(HEARTH_STACK_SIZE / 4), %ecx
        movl    $HEARTH_STACK_PAINT, %eax
        rep stosl
        movl    $(HEARTH_STACK_BASE + HEARTH_STACK_SIZE), %esp
        xorl    %ebp, %ebp
        call    SecStartup
1:
        cli
        hlt
        jmp     1b

        .section .resetvector, "ax"
        .code16
        .globl  ResetVector
ResetVector:
        jmp     Entry16
