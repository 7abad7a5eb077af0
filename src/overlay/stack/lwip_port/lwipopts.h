/* lwIP build options for the overlay stack.
 *
 * lwIP runs without an operating-system layer (NO_SYS): one thread of ours
 * owns it, feeds it packets and runs its timers. Only the raw TCP and UDP
 * callback APIs are used. The overlay carries IPv6 alone, so IPv4 is left out.
 * Memory comes from the C heap; per-connection use is bounded by the TCP
 * windows below. */
#ifndef TV_LWIPOPTS_H
#define TV_LWIPOPTS_H

/* The options are kept in aligned columns. */
/* clang-format off */
#define NO_SYS                      1
#define SYS_LIGHTWEIGHT_PROT        0
#define LWIP_SOCKET                 0
#define LWIP_NETCONN                0
#define LWIP_NETIF_API              0

#define LWIP_IPV4                   0
#define LWIP_IPV6                   1
#define LWIP_ICMP6                  1
#define LWIP_IPV6_MLD               0
#define LWIP_IPV6_AUTOCONFIG        0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_DHCP6             0
#define LWIP_IPV6_FORWARD           0
#define LWIP_ND6_QUEUEING           0
#define LWIP_IPV6_NUM_ADDRESSES     3
/* No reassembly of IPv6 fragments: the overlay link carries whole packets
 * of up to 65535 bytes, so only a peer misbehaving on purpose sends fragments,
 * and lwIP 2.1.3's reassembly loses buffers under such input (found by the
 * input fuzzer). Fragments are dropped. */
#define LWIP_IPV6_REASS             0
/* 64-bit pointers do not fit in the fragment header lwIP would reuse. */
#define IPV6_FRAG_COPYHEADER        1
#define LWIP_RAW                    0
#define LWIP_UDP                    1
#define LWIP_TCP                    1
#define LWIP_DHCP                   0
#define LWIP_DNS                    0
#define LWIP_ARP                    0
#define LWIP_ETHERNET               0
#define LWIP_NETIF_LOOPBACK         0
#define LWIP_HAVE_LOOPIF            0
#define LWIP_STATS                  0
#define LWIP_NETIF_HOSTNAME         0

/* Heap allocation for everything (no fixed pools to size). */
#define MEM_LIBC_MALLOC             1
#define MEMP_MEM_MALLOC             1
#define MEM_ALIGNMENT               8
#define MEMP_NUM_TCP_PCB            256
#define MEMP_NUM_UDP_PCB            64
#define MEMP_NUM_TCP_PCB_LISTEN     32
#define MEMP_NUM_REASSDATA          16
#define IP_REASS_MAX_PBUFS          64
#define PBUF_POOL_SIZE              64

/* TCP: segments up to the link MTU (65535) and windows of a few MiB, with
 * window scaling, so that one connection can move data quickly. */
#define TCP_MSS                     (65535 - 40 - 20)
#define LWIP_WND_SCALE              1
#define TCP_RCV_SCALE               7
#define TCP_WND                     (4 * 1024 * 1024)
#define TCP_SND_BUF                 (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN            8192
#define MEMP_NUM_TCP_SEG            TCP_SND_QUEUELEN
#define TCP_QUEUE_OOSEQ             1
#define LWIP_TCP_SACK_OUT           1
#define TCP_LISTEN_BACKLOG          1
#define LWIP_TCP_KEEPALIVE          0
#define LWIP_CALLBACK_API           1
#define LWIP_SUPPORT_CUSTOM_PBUF    1
/* The link carries bare IP packets: no room for a link header. */
#define PBUF_LINK_HLEN              0
/* lwIP's TCP sanity checks include one for the netconn API's low-water mark
 * (TCP_SNDLOWAT) that no MSS above 16K can pass; netconn is not built here.
 * The checks that matter for the raw API hold: TCP_SND_BUF >= 2 * TCP_MSS,
 * TCP_SND_QUEUELEN >= 2 * TCP_SND_BUF / TCP_MSS, TCP_WND >= TCP_MSS. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

/* The fuzz build lets packets with wrong checksums through, so that the
 * fuzzer reaches the protocol code behind the checks. */
#ifdef TV_LWIP_FUZZING
#define CHECKSUM_CHECK_UDP          0
#define CHECKSUM_CHECK_TCP          0
#define CHECKSUM_CHECK_ICMP6        0
#endif

/* Port hooks (tv_lwip_hooks.h). */
#define LWIP_HOOK_FILENAME          "tv_lwip_hooks.h"
#define LWIP_HOOK_IP6_ROUTE(src, dest)            tv_lwip_route6((src), (dest))
#define LWIP_HOOK_IP6_INPUT(p, inp)               tv_lwip_input6((p), (inp))
#define LWIP_HOOK_TCP_ISN(lip, lport, rip, rport) tv_lwip_tcp_isn()
#define LWIP_RAND()                               tv_lwip_rand()
#define LWIP_CHKSUM                               tv_lwip_chksum
#define LWIP_ASSERT_CORE_LOCKED()                 tv_lwip_assert_core()

#ifdef __cplusplus
extern "C" {
#endif
unsigned int tv_lwip_rand(void);
unsigned short tv_lwip_chksum(const void* data, int len);
void tv_lwip_assert_core(void);
#ifdef __cplusplus
}
#endif

/* clang-format on */
#endif
