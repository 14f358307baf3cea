// Base types, calling convention, status codes and GUIDs shared by every firmware unit.
#pragma once

#include "Freestanding.h"

// Fixes the integer widths, calling convention and status encoding that the firmware units share,
// so that a structure or return value means the same on both sides of a module boundary. Sizes in
// tables and records use the fixed-width types, while UINTN and whatever is built on it,
// EFI_STATUS included, changes width between IA32 and X64. Status values flow through ENCODE_ERROR
// or ENCODE_WARNING on the way in and EFI_ERROR or RETURN_ERROR on the way out. The static
// assertions stop the build when a shared layout shifts.
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
// Native width: 4 bytes in the PEI modules (IA32), 8 in the DXE driver (X64).
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// One byte rather than C++ bool, so a masked value is truncated instead of normalised: storing
// 0x100 leaves 0, which reads as FALSE. Compare the mask result with zero before storing it.
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define IN
#define OUT
#define OPTIONAL
#define CONST const

// Every interface that crosses a module boundary uses the firmware calling convention.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#error "Hearth firmware targets IA32 and X64 only"
#endif

// Variadic firmware interfaces need the ms_abi argument list on X64 hosts whose native ABI differs.
#if defined(__x86_64__) && !defined(_WIN32)
typedef __builtin_ms_va_list EFIAPI_VA_LIST;
// These belong in variadic functions declared EFIAPI; the VA_ macros below belong in those with
// the native convention. On X64 outside Windows the two argument lists have different types and
// layouts, so they cannot be mixed.
#define EFIAPI_VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define EFIAPI_VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define EFIAPI_VA_END(Marker) __builtin_ms_va_end(Marker)
#else
typedef va_list EFIAPI_VA_LIST;
#define EFIAPI_VA_START(Marker, Parameter) va_start(Marker, Parameter)
#define EFIAPI_VA_ARG(Marker, TYPE) va_arg(Marker, TYPE)
#define EFIAPI_VA_END(Marker) va_end(Marker)
#endif

typedef va_list VA_LIST;
#define VA_START(Marker, Parameter) va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) va_arg(Marker, TYPE)
#define VA_END(Marker) va_end(Marker)
#define VA_COPY(Dest, Start) va_copy(Dest, Start)

#define OFFSET_OF(TYPE, Field) ((UINTN)offsetof(TYPE, Field))
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment)-1)))

// Status codes: the top bit of the native word marks an error; 1-5 are warnings.
typedef UINTN EFI_STATUS;
typedef UINTN RETURN_STATUS;

#define MAX_BIT ((UINTN)1 << (sizeof(UINTN) * 8 - 1))
#define MAX_UINTN (~(UINTN)0)
// EFI_NOT_FOUND is 0x8000000E on IA32 and 0x800000000000000E on X64. Storing the X64 value in a
// UINT32 drops the error bit and leaves 14.
#define ENCODE_ERROR(StatusCode) ((UINTN)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((UINTN)(StatusCode))
// The signed cast turns the top bit into the sign, so warnings, being small positive numbers, do
// not count as errors.
#define EFI_ERROR(StatusCode) (((INTN)(EFI_STATUS)(StatusCode)) < 0)
#define RETURN_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)

#define RETURN_SUCCESS EFI_SUCCESS
#define RETURN_INVALID_PARAMETER EFI_INVALID_PARAMETER
#define RETURN_NOT_FOUND EFI_NOT_FOUND

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert(alignof(EFI_GUID) == 4, "EFI_GUID is 4-byte aligned");

// The header of every UEFI and PI service table.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// Handles and events are both plain VOID pointers, so the compiler does not notice when one is
// passed for the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;

// Fixed-at-build configuration that the support routines check against.
#define _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength ((UINTN)1000000)
