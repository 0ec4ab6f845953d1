#pragma once

/* The loader query for the running executable's path, backed on Linux by
 * /proc/self/exe. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the executable's path with its terminating NUL into buffer and
 * returns 0. When *bufferSize is too small, stores the size needed in
 * *bufferSize and returns -1. */
__attribute__((visibility("default"))) int _NSGetExecutablePath(char* buffer, uint32_t* bufferSize);

#ifdef __cplusplus
}
#endif
