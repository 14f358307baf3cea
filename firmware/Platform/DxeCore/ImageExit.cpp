// Exit on the machine: StartImage enters an image through a saved frame, and Exit goes back to it from any depth
// of the image's calls, with the registers the Microsoft x64 convention keeps (the firmware has no SSE state).
#include "DxeCoreFirmware.h"

typedef struct {
  UINT64 Rbx, Rbp, Rdi, Rsi, R12, R13, R14, R15, Rsp, Rip;
} IMAGE_JUMP;

typedef struct {
  IMAGE_JUMP Jump;
  EFI_STATUS Status;
} IMAGE_FRAME;

// Save returns 0; a Restore of the same jump returns from it again, with 1.
extern "C" __attribute__((returns_twice)) UINTN DxeCoreJumpSave(IMAGE_JUMP *Jump);
extern "C" __attribute__((noreturn)) VOID DxeCoreJumpRestore(IMAGE_JUMP *Jump);

__asm__(
    ".text\n"
    ".globl DxeCoreJumpSave\n"
    "DxeCoreJumpSave:\n"
    "  movq %rbx, 0(%rcx)\n"
    "  movq %rbp, 8(%rcx)\n"
    "  movq %rdi, 16(%rcx)\n"
    "  movq %rsi, 24(%rcx)\n"
    "  movq %r12, 32(%rcx)\n"
    "  movq %r13, 40(%rcx)\n"
    "  movq %r14, 48(%rcx)\n"
    "  movq %r15, 56(%rcx)\n"
    "  leaq 8(%rsp), %rax\n"  // the stack as the caller has it once Save returns
    "  movq %rax, 64(%rcx)\n"
    "  movq (%rsp), %rax\n"
    "  movq %rax, 72(%rcx)\n"
    "  xorl %eax, %eax\n"
    "  ret\n"
    ".globl DxeCoreJumpRestore\n"
    "DxeCoreJumpRestore:\n"
    "  movq 0(%rcx), %rbx\n"
    "  movq 8(%rcx), %rbp\n"
    "  movq 16(%rcx), %rdi\n"
    "  movq 24(%rcx), %rsi\n"
    "  movq 32(%rcx), %r12\n"
    "  movq 40(%rcx), %r13\n"
    "  movq 48(%rcx), %r14\n"
    "  movq 56(%rcx), %r15\n"
    "  movq 64(%rcx), %rsp\n"
    "  movl $1, %eax\n"
    "  jmpq *72(%rcx)\n");

EFI_STATUS DxeCoreFirmwareEnterImage(VOID *Context, EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle,
                                     EFI_SYSTEM_TABLE *SystemTable, VOID **Frame) {
  (VOID) Context;
  IMAGE_FRAME Here;
  *Frame = &Here;
  if (DxeCoreJumpSave(&Here.Jump) != 0) {
    return ((volatile IMAGE_FRAME *)&Here)->Status;
  }
  return Entry(ImageHandle, SystemTable);
}

VOID DxeCoreFirmwareLeaveImage(VOID *Context, VOID *Frame, EFI_STATUS Status) {
  (VOID) Context;
  IMAGE_FRAME *There = (IMAGE_FRAME *)Frame;
  There->Status = Status;
  DxeCoreJumpRestore(&There->Jump);
}
