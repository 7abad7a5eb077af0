/* Hooks that keep several overlay stacks apart inside the one lwIP instance
 * of the process: each stack is one netif with one address. */
#ifndef TV_LWIP_HOOKS_H
#define TV_LWIP_HOOKS_H

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Outbound route: the netif that owns the source address. */
struct netif* tv_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
/* Inbound filter: drops (and frees) a packet whose destination is not the
 * receiving netif's own address; nonzero when the packet was taken. */
int tv_lwip_input6(struct pbuf* p, struct netif* inp);
/* Initial sequence numbers for new TCP connections, from a strong source. */
u32_t tv_lwip_tcp_isn(void);

#ifdef __cplusplus
}
#endif

#endif
