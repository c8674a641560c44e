// Whether this build runs under AddressSanitizer, and whether its death callback can be set:
// the sanitizer then reports crashes itself, and the front end's handlers step aside; its
// shadow memory takes far more address space than any process limit would allow.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELM_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(VELM_ADDRESS_SANITIZER) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define VELM_SANITIZER_DEATH_CALLBACK 1
#endif
