/* lwIP architecture header for Linux and MinGW-w64 (both little-endian,
 * both with the C99 integer headers). */
#ifndef TV_LWIP_ARCH_CC_H
#define TV_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                        \
  do {                                                                                 \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                           \
  } while (0)

#endif
