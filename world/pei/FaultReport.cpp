// The fault line is made in fixed storage with async-signal-safe calls only: the heap, stdio and the loader's
// locks may be whatever the faulting code left them.
#include "FaultReport.h"

#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

namespace hearth::fault {

namespace {

// Keeps a record of the loaded images and finished modules while dispatch goes on, and turns it
// into JSON when a fatal signal arrives. installReport sets the output descriptor and points the
// signals at onFault; the recording calls fill fixed global arrays, with findExtent supplying the
// addresses an image covers. onFault reads those globals, formats them in a Line, sends it with
// writeAll, lets writeConsole add the console text and exits.
constexpr size_t kMaxImages = 32;
constexpr size_t kMaxName = 40;

struct Image {
  char name[kMaxName];
  uintptr_t base, start, end;  // offsets count from the base, as the image's own addresses do
};
struct Run {
  char name[kMaxName];
  uint64_t status;
};

// Kept in load order. When the table is full, imageLoaded drops the oldest entry, so the newest 32
// stay.
Image gImages[kMaxImages];
size_t gImageCount = 0;
Run gRuns[kMaxImages];  // modules that returned, in order
size_t gRunCount = 0;
char gRunning[kMaxName];
int gFd = -1;
const std::string *gConsole = nullptr;
alignas(16) char gStack[64 * 1024];

void copyName(char (&to)[kMaxName], const std::string &name) {
  // One byte is kept for the NUL: a 45-character name is cut to its first 39.
  size_t n = name.size() < kMaxName - 1 ? name.size() : kMaxName - 1;
  std::memcpy(to, name.data(), n);
  to[n] = '\0';
}

// The line, built in place.
struct Line {
  // A full record takes 32 runs of at most 81 bytes (39-character name, 20-digit status), and the
  // whole line stays under 3000 bytes. Check this sum again before raising kMaxImages or kMaxName,
  // since put drops what does not fit.
  char text[4096];
  size_t used = 0;
  void put(const char *s) {
    while (*s != '\0' && used < sizeof text - 2) text[used++] = *s++;
  }
  // Names are the modules' own file names; anything outside plain ASCII is left out rather than escaped wrong.
  void string(const char *s) {
    put("\"");
    // The body stops two bytes before put's own limit, so a name cut here still gets its closing
    // quote.
    for (; *s != '\0' && used < sizeof text - 4; ++s) {
      if (*s >= 0x20 && *s < 0x7F && *s != '"' && *s != '\\') text[used++] = *s;
    }
    put("\"");
  }
  void hex(uint64_t value) {
    char digits[19] = "0x";
    int n = 0;
    char reversed[16];
    // Digits come out lowest first and are turned round below: 0x1F gives F, then 1. The do loop
    // makes zero print as 0x0.
    do {
      reversed[n++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    for (int i = 0; i < n; ++i) digits[2 + i] = reversed[n - 1 - i];
    digits[2 + n] = '\0';
    // JSON has no hexadecimal numbers, so the value goes out as a string.
    string(digits);
  }
  void decimal(uint64_t value) {
    char reversed[21];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && used < sizeof text - 2) text[used++] = reversed[--n];
  }
};

void writeAll(const char *text, size_t length) {
  for (size_t done = 0; done < length;) {
    ssize_t n = write(gFd, text + done, length - done);
    // A write may take only part of the text, and the loop goes on from there. An error or a zero
    // count gives up, as a dead descriptor would otherwise keep the handler here for good.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The console as a JSON string: printable ASCII as it is, every other byte as \u00XX.
void writeConsole() {
  if (gConsole == nullptr) return;
  const char *text = gConsole->data();
  size_t length = gConsole->size();
  static char chunk[4096];
  size_t used = 0;
  auto flush = [&] {
    writeAll(chunk, used);
    used = 0;
  };
  writeAll("{\"console\":\"", 12);
  for (size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // An escape adds six bytes; one begun at the limit of 4088 ends at 4094, still inside the
    // chunk.
    if (used > sizeof chunk - 8) flush();
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      chunk[used++] = static_cast<char>(byte);
    } else {
      const char *digits = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', digits[byte >> 4], digits[byte & 0xF]};
      for (char c : escaped) chunk[used++] = c;
    }
  }
  flush();
  writeAll("\"}\n", 3);
}

const char *signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
  }
  return "signal";
}

void onFault(int signal, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  uintptr_t ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uint64_t error = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
#else
  uintptr_t ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
  uint64_t error = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
#endif
  // Static, so the 4 KB buffer takes no room on the signal stack.
  static Line line;
  line.put("{\"fault\":{\"signal\":");
  line.string(signalName(signal));
  if (signal == SIGSEGV || signal == SIGBUS) {
    line.put(",\"access\":");
    // The page-fault error code: bit 1 is set for a write.
    line.string(signal == SIGSEGV && (error & 2) != 0 ? "write" : "read");
  }
  line.put(",\"address\":");
  line.hex(reinterpret_cast<uintptr_t>(info->si_addr));
  line.put(",\"instruction\":");
  line.hex(ip);
  // Newest first: an image unloaded since may have had the same addresses.
  for (size_t i = gImageCount; i-- > 0;) {
    if (ip >= gImages[i].start && ip < gImages[i].end) {
      line.put(",\"image\":");
      line.string(gImages[i].name);
      line.put(",\"offset\":");
      // Code at base + 0x1234 is reported as 0x1234, wherever the loader put the image. An address
      // in no recorded image leaves out both the image and the offset.
      line.hex(ip - gImages[i].base);
      break;
    }
  }
  line.put(",\"module\":");
  line.string(gRunning);
  line.put("},\"modules\":[");
  for (size_t i = 0; i < gRunCount; ++i) {
    line.put(i == 0 ? "{\"name\":" : ",{\"name\":");
    line.string(gRuns[i].name);
    line.put(",\"status\":");
    line.decimal(gRuns[i].status);
    line.put("}");
  }
  line.put("]}\n");
  writeAll(line.text, line.used);
  writeConsole();
  // Skips exit handlers and static destructors, which would run on whatever state the fault left.
  _exit(kFaultExitStatus);
}

struct Extent {
  uintptr_t base, start, end;
};

// Called by dl_iterate_phdr for each loaded object until it returns nonzero. The span runs from
// the lowest PT_LOAD start to the highest end: with base 0x10000, segments at 0 (size 0x1000) and
// 0x3000 (size 0x800) give 0x10000 to 0x13800.
int findExtent(dl_phdr_info *info, size_t, void *data) {
  auto *extent = static_cast<Extent *>(data);
  if (info->dlpi_addr != extent->base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + header.p_vaddr, end = start + header.p_memsz;
    // An end of zero means no segment has been seen yet; without that test the initial start of
    // zero would stay the lowest.
    if (extent->end == 0 || start < extent->start) extent->start = start;
    if (end > extent->end) extent->end = end;
  }
  return extent->end != 0;
}

}  // namespace

void installReport(int fd) {
  gFd = fd;
  stack_t stack{};
  stack.ss_sp = gStack;
  stack.ss_size = sizeof gStack;
  // An alternate stack belongs to the calling thread alone, so the modules must run on the thread
  // that calls this.
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onFault;
  // SA_RESETHAND restores the default action on entry, so the handler does not serve the same
  // signal twice.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
}

void imageLoaded(const std::string &name, uintptr_t base) {
  Extent extent{base, 0, 0};
  dl_iterate_phdr(findExtent, &extent);
  // The loader lists no object with this base, so there is no range to record.
  if (extent.end == 0) return;
  if (gImageCount == kMaxImages) {
    std::memmove(gImages, gImages + 1, sizeof gImages - sizeof gImages[0]);
    --gImageCount;
  }
  Image &image = gImages[gImageCount];
  copyName(image.name, name);
  image.base = base;
  image.start = extent.start;
  image.end = extent.end;
  ++gImageCount;
}

// Only the pointer is kept: the string must live until another call replaces it. Null turns the
// second line off.
void watchConsole(const std::string *text) { gConsole = text; }

void moduleStarted(const std::string &name) { copyName(gRunning, name); }

void moduleEnded(const std::string &name, uint64_t status) {
  if (gRunCount == kMaxImages) return;
  copyName(gRuns[gRunCount].name, name);
  gRuns[gRunCount].status = status;
  ++gRunCount;
  gRunning[0] = '\0';
}

}  // namespace hearth::fault
