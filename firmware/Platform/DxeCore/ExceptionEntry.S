// The DXE core's processor-exception entries, vectors 0-31: one 16-byte stub each (Exceptions.cpp computes a
// stub's address from its vector), all running on the exception stack the TSS names in IST1. Each stub makes the
// frame uniform (a zero where the processor pushes no error code), pushes its vector and enters the report with
// RCX pointing at the frame (DXE_CORE_EXCEPTION_FRAME), under the MS x64 ABI. The report does not return.
        .text
        .code64

.macro EXCEPTION_STUB vector, pushes_code
        .balign 16
        .if \pushes_code == 0
        pushq   $0
        .endif
        pushq   $\vector
        jmp     ExceptionCommon
.endm

        .globl  DxeCoreExceptionStubs
        .balign 16
DxeCoreExceptionStubs:
        // Error codes come with 8 (double fault), 10-14, 17 (alignment check), 21 (control protection), 29, 30.
        EXCEPTION_STUB 0, 0
        EXCEPTION_STUB 1, 0
        EXCEPTION_STUB 2, 0
        EXCEPTION_STUB 3, 0
        EXCEPTION_STUB 4, 0
        EXCEPTION_STUB 5, 0
        EXCEPTION_STUB 6, 0
        EXCEPTION_STUB 7, 0
        EXCEPTION_STUB 8, 1
        EXCEPTION_STUB 9, 0
        EXCEPTION_STUB 10, 1
        EXCEPTION_STUB 11, 1
        EXCEPTION_STUB 12, 1
        EXCEPTION_STUB 13, 1
        EXCEPTION_STUB 14, 1
        EXCEPTION_STUB 15, 0
        EXCEPTION_STUB 16, 0
        EXCEPTION_STUB 17, 1
        EXCEPTION_STUB 18, 0
        EXCEPTION_STUB 19, 0
        EXCEPTION_STUB 20, 0
        EXCEPTION_STUB 21, 1
        EXCEPTION_STUB 22, 0
        EXCEPTION_STUB 23, 0
        EXCEPTION_STUB 24, 0
        EXCEPTION_STUB 25, 0
        EXCEPTION_STUB 26, 0
        EXCEPTION_STUB 27, 0
        EXCEPTION_STUB 28, 0
        EXCEPTION_STUB 29, 1
        EXCEPTION_STUB 30, 1
        EXCEPTION_STUB 31, 0

ExceptionCommon:
        cld
        movq    %rsp, %rcx
        andq    $-16, %rsp
        subq    $32, %rsp
        callq   DxeCoreExceptionReport
1:
        cli
        hlt
        jmp     1b
