/* SEC and the reset vector, linked to run in place from the top 64 KiB of flash. Preprocessed with the memory map
   (HearthMemoryMap.h), so the addresses here are the platform's. llvm-objcopy turns the result into the bytes
   from HEARTH_SEC_BASE up to the reset vector, which the flash image places at HEARTH_SEC_BASE. */
#include <Platform/HearthMemoryMap.h>

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(ResetVector)

SECTIONS {
  .text HEARTH_SEC_BASE : {
    *(.text.Entry32)
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  /* Nothing may be written to flash: SEC has no writable globals. */
  .writable : {
    *(.data .data.* .bss .bss.* COMMON)
  }
  ASSERT(SIZEOF(.writable) == 0, "SEC runs in place from flash and may have no writable globals")
  /* The real-mode code and its GDT, within the 16-bit reach of the vector. */
  .reset16 0xFFFFFF00 : {
    KEEP(*(.reset16))
  }
  ASSERT(ADDR(.text) + SIZEOF(.text) <= ADDR(.reset16), "SEC's code runs into the real-mode entry")
  .resetvector 0xFFFFFFF0 : {
    KEEP(*(.resetvector))
  }
  ASSERT(ADDR(.reset16) + SIZEOF(.reset16) <= 0xFFFFFFF0, "the real-mode entry runs into the reset vector")
  /* The vector's section stops short of 4 GiB: a 32-bit link cannot end at 2^32. The flash image fills the
     rest of the 64 KiB. */
  ASSERT(SIZEOF(.resetvector) < 16, "the reset vector is within the last 16 bytes below 4 GiB")
  /DISCARD/ : {
    *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
  }
}
