// A guest's efivarfs write as one write(2) of the attributes and data given in hex, after clearing the file's
// immutable flag (efivarfs sets it, and the Debian busybox has no chattr). A static Linux program without a C
// library, so that it runs in a busybox initramfs: `efivar-write FILE HEX` exits with 0 or the write's errno.
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr long kWrite = 1, kOpen = 2, kClose = 3, kIoctl = 16, kExit = 60;
constexpr long kWriteOnly = 01, kCreate = 0100;
constexpr unsigned long kGetFlags = 0x80086601, kSetFlags = 0x40086602;  // FS_IOC_GETFLAGS, FS_IOC_SETFLAGS
constexpr int kImmutable = 0x10;
constexpr size_t kMaxBytes = 16384;

uint8_t gBytes[kMaxBytes];

long call(long number, long a = 0, long b = 0, long c = 0) {
  long result;
  __asm__ __volatile__("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return result;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" [[noreturn]] void efivarWrite(long *stack) {
  long count = stack[0];
  char **argv = reinterpret_cast<char **>(stack + 1);
  if (count != 3) call(kExit, 22);
  size_t size = 0;
  for (const char *hex = argv[2]; hex[0] != 0 && hex[1] != 0 && size < kMaxBytes; hex += 2) {
    int high = nibble(hex[0]), low = nibble(hex[1]);
    if (high < 0 || low < 0) call(kExit, 22);
    gBytes[size++] = static_cast<uint8_t>(high << 4 | low);
  }
  // The flag matters only for a variable that is there already; a new file has none to clear.
  long existing = call(kOpen, reinterpret_cast<long>(argv[1]), 0, 0);
  if (existing >= 0) {
    int flags = 0;
    if (call(kIoctl, existing, static_cast<long>(kGetFlags), reinterpret_cast<long>(&flags)) == 0 &&
        (flags & kImmutable) != 0) {
      flags &= ~kImmutable;
      (void)call(kIoctl, existing, static_cast<long>(kSetFlags), reinterpret_cast<long>(&flags));
    }
    (void)call(kClose, existing);
  }
  long file = call(kOpen, reinterpret_cast<long>(argv[1]), kWriteOnly | kCreate, 0644);
  if (file < 0) call(kExit, -file);
  long written = call(kWrite, file, reinterpret_cast<long>(gBytes), static_cast<long>(size));
  call(kExit, written < 0 ? -written : written == static_cast<long>(size) ? 0 : 5);
  __builtin_unreachable();
}

// The kernel enters with the argument count and vector on the stack.
__asm__(".globl _start\n_start:\n  movq %rsp, %rdi\n  andq $-16, %rsp\n  call efivarWrite\n");
