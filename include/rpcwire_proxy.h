/* rpcwire proxy service: a server of channels that dispatches its peers' calls by name. */
#ifndef RPCWIRE_PROXY_H
#define RPCWIRE_PROXY_H

#include "rpcwire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a dotted IPv4 address field, its NUL included ("255.255.255.255" and NUL). */
#define RPCWIRE_IP_SIZE 16
/* Bytes of ProxyInfo's description field, its NUL included. */
#define RPCWIRE_DESC_SIZE 32

/*
 * Discovery. A peer sends a probe of RPCWIRE_PROBE_SIZE bytes (any 32-bit value, little-endian)
 * to UDP port RPCWIRE_DISCOVERY_PORT of a host or a broadcast address. Each proxy there answers
 * with RPCWIRE_PROBE_REPLY_SIZE bytes laid out as a ProxyInfo (offsetof gives each field's place)
 * whose `timeout` holds the echo instead: the probe's low 16 bits plus its high 16 bits, wrapping
 * at 16 bits. One proxy per host, as the port is fixed.
 */
#define RPCWIRE_DISCOVERY_PORT 30001
#define RPCWIRE_PROBE_SIZE 4
#define RPCWIRE_PROBE_REPLY_SIZE 52

/*
 * What the proxy says of itself, RPCWIRE_PROBE_REPLY_SIZE (52) bytes as it lies in memory (integers
 * little-endian). It is the reply to a discovery probe, with `timeout` replaced by the probe's
 * echo.
 */
typedef struct ProxyInfo {
  char desc[RPCWIRE_DESC_SIZE]; /* description, NUL-terminated, at most 31 characters */
  char ip[RPCWIRE_IP_SIZE];     /* dotted IPv4 address that accepts peers; "0.0.0.0" for all */
  uint16_t port;                /* TCP port that accepts peers */
  uint16_t timeout; /* resend interval (ms) given to every accepted channel; 65535 = never */
} ProxyInfo;

/* One connected peer, 18 bytes without gaps. */
typedef struct PeerAddr {
  char ip[RPCWIRE_IP_SIZE]; /* dotted IPv4 address, NUL-terminated */
  uint16_t port;            /* the peer's TCP port */
} PeerAddr;

/*
 * Serves one call of a registered name: pop the request's parameters from `rec`, push the reply's.
 * The result becomes the caller's; only with 0 does the caller receive the reply's parameters.
 * Runs on a pool thread; several run at once.
 */
typedef int (*proxy_handler_fn)(CNetFun* rec);

/*
 * Starts the proxy: reads the settings of section "proxy" from the kvstore library ("port" 9999,
 * "desc" "Local", "ip" "0.0.0.0", "timeout" -1, "deliver_wait" 3000 when missing), binds UDP port
 * 30001 for discovery, sends traces to the journal library, registers the four built-in functions
 * and starts the proxy thread. Returns 0 (also when already running) or ERR_FAILED (port 0, UDP
 * port taken). Call from one thread, not at the same time as proxy_deinit.
 *
 * Discovery replies are budgeted: at most 20 a second to one source address (a burst of 20 at
 * once) and 200 a second in all; probes beyond a budget get no reply.
 *
 * A message bridged to a subscriber waits at most "deliver_wait" ms (1 to 600000) for its answer,
 * which then counts 0; while 16 deliveries to one subscriber wait, further messages to it are
 * dropped with a warning trace, and it stays subscribed.
 */
RPCWIRE_API int proxy_init(void);

/* The setting "deliver_wait" when missing, and the most it takes (ms). */
#define RPCWIRE_DELIVER_WAIT_DEFAULT_MS 3000
#define RPCWIRE_DELIVER_WAIT_MAX_MS 600000

/*
 * Stops the proxy: ends its thread, closes the discovery socket and the listening handle, destroys
 * every peer's channel, empties the block list and the registry. Always returns 0.
 */
RPCWIRE_API int proxy_deinit(void);

/*
 * Replaces the proxy's description, address, port and timeout and writes them to the settings.
 * `desc` and `ip` must be NUL-terminated inside their fields (they are cut to fit otherwise).
 * Returns 0; ERR_FAILED for null, `port` <= 1024 or `timeout` <= 1000; ERR_BAD_IP for an invalid
 * address. The proxy need not be running. Not at the same time as proxy_init or proxy_deinit.
 */
RPCWIRE_API int proxy_set_info(const ProxyInfo* info);

/* Copies the current ProxyInfo out. Returns 0, or ERR_FAILED for null. Thread-safe. */
RPCWIRE_API int proxy_get_info(ProxyInfo* info);

/*
 * Registers `handler` under `name` (case-sensitive, the name is copied). Returns 0; ERR_EXISTS
 * when the name is registered already (the earlier handler stays); ERR_FAILED for a null or empty
 * name, a name of 32 characters or more, or a null handler. Works whether or not the proxy runs;
 * proxy_deinit forgets every registration. Thread-safe.
 */
RPCWIRE_API int proxy_regist_fun(const char* name, proxy_handler_fn handler);

/*
 * Lists the connected peers. With a null array or count <= 0, returns how many there are; else
 * copies at most `count` of them and returns how many were copied. 0 while the proxy is stopped.
 */
RPCWIRE_API int get_connected_list(PeerAddr* peers, int count);

/*
 * Disconnects every peer from `ip` and refuses that address until the proxy stops.
 * Returns 0; ERR_FAILED for an invalid address; ERR_INVALID_HANDLE while the proxy is stopped.
 * May be called from a handler, also one serving a peer at that address.
 */
RPCWIRE_API int proxy_disconnect(const char* ip);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PROXY_H */
