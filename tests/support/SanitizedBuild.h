// Whether this program is a sanitized build's (host-ia32-asan, host-x64-asan), for the few tests whose expected
// outcome the sanitizers change: they report a fault before the processor can take it.
#pragma once

namespace hearth::test {

#if defined(HEARTH_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace hearth::test
