// The whole of the host toolchain that firmware code may see: the compiler's own freestanding headers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
