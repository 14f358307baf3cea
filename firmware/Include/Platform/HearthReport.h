// The report channel: what HearthReport writes to its console port at the end of PEI, line by line, and what the
// one host decoder (tools/hearth/report/ReportReader) reads back, whichever world the boot ran in.
//
// Format, version 1. ASCII lines, each ended by LF (a CR before the LF is ignored). Words are separated by one
// space. Every number is hexadecimal, upper-case, without prefix or leading zeros ("0" for zero), except the
// version in the first line, which is decimal. A GUID is written in its 8-4-4-4-12 form. Byte strings follow
// their header as "data" lines of at most HEARTH_REPORT_DATA_BYTES bytes, two hex digits per byte; every line
// but the last of a string is full, and a string of length 0 has no data line. The sections come in this order,
// each exactly once:
//
//   HEARTH-REPORT 1
//   hob-list <length>                      the HOB list from the hand-off HOB through the end HOB
//   data <hex>...
//   ppis <count> | ppis unlisted           the PPI database in installation order (PEI_CORE_PPI_LIST_PPI);
//   ppi <GUID>   (count lines)             "unlisted" when the foundation offers no listing
//   database <length> | database none      the live database: the first TOKEN_DATABASE_HOB's data
//   data <hex>...
//   host-bridge <device id> <count>        bus 0, device 0, function 0, read through CF8/CFC:
//   register <offset> <width> <value>      register 0x02 on every chipset, then on the Q35 (device 0x29C0)
//                (count lines)             0x52, 0x9D, 0x9E, 0xA4, 0xA8, 0xAC, 0xB0
//   smram-map none                         no EFI_PEI_MM_ACCESS_PPI, or:
//   smram-map <status> <lock> <open> <count>  GetCapabilities' status, LockState and OpenState (0 or 1) after
//   descriptor <physical start> <cpu start> <physical size> <region state>   the call, and its descriptors
//   tpm-tokens <count>                     tokens 12, 2 and 9 as PCD_ACCESS_PPI reads them (ReadPointer):
//   token <number> <size>                  followed by size bytes of data lines, or
//   token <number> absent                  when the database holds no such token
//   end
//
// A reader refuses any other first line or version, any unknown or misplaced line, a count or length that the
// lines after it do not match, and text that stops before "end".
//
// The DXE report follows on the same channel when the boot reaches DXE: HearthDxeReport writes it after every
// other DXE driver has started. Same line rules; its sections, in this order, each exactly once:
//
//   HEARTH-DXE-REPORT 1
//   platform-config absent                 PlatformConfig as GetVariable answers it: not found, or
//   platform-config unread <status> <size> an error (too large for the report's buffer, say), or
//   platform-config <attributes> <size>    its attributes and bytes
//   data <hex>...
//   tokens <count>                         the resolution tokens as PCD_ACCESS_PROTOCOL reads them (ReadUint32):
//   token <number> <value>                 34 (width) and 30 (height), or
//   token <number> absent                  when no DXE configuration database is installed
//   graphics none                          no graphics output, or
//   graphics <max mode> <mode> | none      its MaxMode and current mode (none before a mode is set)
//   mode <number> <width> <height>         QueryMode of each mode (max mode lines), or
//   mode <number> unread
//   display none                           no adapter of the Bochs display interface on bus 0, or
//   display <device> <video memory bytes> <framebuffer> <xres> <yres> <bpp> <enable> [<kind>]
//                                          its PCI device number, BAR 0 and DISPI registers; the kind
//                                          (bochs-display, virtio-vga) follows for all but the standard VGA
//   smram none                             no Q35 host bridge, or
//   smram <0x9D> <0x9E>                    its SMRAM and extended SMRAM controls (bus 0, device 0, function 0)
//                                          after the boot manager locked them
//   form none                              no platform-setup form set (or no HII database), or
//   form unread <status>                   one that could not be read or opened, or
//   form <statement count>                 the first platform-setup form set, opened by the browser core at its
//   title <length>                         first form and closed again: the form set's title, then each statement
//   statement <question id> <option count> of the form (question ID 0 for one that is no question) with its
//   prompt <length>                        prompt, help and shown value, and its options' values and texts; each
//   help <length>                          text is a byte string of its UCS-2 characters (terminator left out)
//   value <length>
//   option <value> <length>  (option count lines, each with its data lines)
//   end
#pragma once

#include "../Base.h"
#include "HearthDxeTokens.h"
#include "HearthMemoryMap.h"

// The channel is HEARTH_REPORT_PORT (HearthMemoryMap.h), a second isa-debugcon beside the debug console; it
// reads 0xE9 when present.
#define HEARTH_REPORT_PRESENT_VALUE 0xE9

#define HEARTH_REPORT_MAGIC "HEARTH-REPORT"
#define HEARTH_REPORT_VERSION 1
#define HEARTH_REPORT_DATA_BYTES 32

// The TPM tokens the report carries, in its order: interface type, CRB idle bypass, TPM device GUID.
#define HEARTH_REPORT_TPM_TOKENS \
  { 12, 2, 9 }

#define HEARTH_DXE_REPORT_MAGIC "HEARTH-DXE-REPORT"
#define HEARTH_DXE_REPORT_VERSION 3
// The resolution tokens, in the report's order: preferred width, then height.
#define HEARTH_DXE_REPORT_TOKENS \
  { HEARTH_DXE_TOKEN_PREFERRED_WIDTH, HEARTH_DXE_TOKEN_PREFERRED_HEIGHT }
// PlatformConfig is 8 bytes when whole; a larger one is reported up to this size.
#define HEARTH_DXE_REPORT_VARIABLE_BYTES 64
