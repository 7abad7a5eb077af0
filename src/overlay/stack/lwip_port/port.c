/* lwIP port: routing and input hooks, random numbers. */
#include <string.h>

#include <openssl/rand.h>

#include "lwip/opt.h"
#include "lwip/ip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip6.h"
#include "tv_lwip_hooks.h"

static u32_t strong_random32(void) {
  u32_t v = 0;
  if (RAND_bytes((unsigned char*)&v, (int)sizeof v) != 1) {
    LWIP_PLATFORM_ASSERT("random source failed");
  }
  return v;
}

unsigned int tv_lwip_rand(void) { return (unsigned int)strong_random32(); }

u32_t tv_lwip_tcp_isn(void) { return strong_random32(); }

static int netif_owns(const struct netif* netif, const ip6_addr_t* addr) {
  s8_t i;
  for (i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
    if (ip6_addr_isvalid(netif_ip6_addr_state(netif, i)) && ip6_addr_cmp_zoneless(addr, netif_ip6_addr(netif, i))) {
      return 1;
    }
  }
  return 0;
}

struct netif* tv_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest) {
  struct netif* netif;
  LWIP_UNUSED_ARG(dest);
  if (src == NULL || ip6_addr_isany(src)) {
    return NULL;
  }
  NETIF_FOREACH(netif) {
    if (netif_is_up(netif) && netif_is_link_up(netif) && netif_owns(netif, src)) {
      return netif;
    }
  }
  return NULL;
}

int tv_lwip_input6(struct pbuf* p, struct netif* inp) {
  ip6_addr_t dest;
  const struct ip6_hdr* hdr;
  if (p->len < IP6_HLEN) {
    return 0; /* ip6_input drops it */
  }
  hdr = (const struct ip6_hdr*)p->payload;
  ip6_addr_copy_from_packed(dest, hdr->dest);
  ip6_addr_clear_zone(&dest);
  if (ip6_addr_ismulticast(&dest) || netif_owns(inp, &dest)) {
    return 0;
  }
  pbuf_free(p);
  return 1;
}

/* The Internet checksum (ones' complement sum of 16-bit words as they lie in
 * memory): 64 bits at a time with end-around carry, four words a turn, then
 * the tail 32 bits at a time into a 64-bit accumulator. */
u16_t tv_lwip_chksum(const void* data, int len) {
  const u8_t* p = (const u8_t*)data;
  u64_t sum = 0;
  while (len >= 32) {
    u64_t w[4];
    memcpy(w, p, 32);
    u64_t s0 = w[0] + w[1];
    u64_t c0 = s0 < w[0];
    u64_t s1 = w[2] + w[3];
    u64_t c1 = s1 < w[2];
    u64_t s = s0 + s1;
    u64_t c = c0 + c1 + (s < s0);
    /* Both halves of the 64-bit sum, plus the carries, fit in the accumulator
     * for any packet the stack sees. */
    sum += (s & 0xFFFFFFFFu) + (s >> 32) + c;
    p += 32;
    len -= 32;
  }
  while (len >= 4) {
    u32_t w;
    memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    u16_t w;
    memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) {
#if BYTE_ORDER == LITTLE_ENDIAN
    sum += *p;
#else
    sum += (u32_t)*p << 8;
#endif
  }
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return (u16_t)sum;
}
