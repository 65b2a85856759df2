/*
 * conx: makes and accepts TCP connections, each named by an int handle. No data passes through
 * it: the connection's OS socket is read and written with osbase's sys_Select/sys_Recv/sys_Send.
 *
 * Handles are positive ints; -1 means none. 0 is never a handle, and closing it does nothing.
 * Every connection has TCP_NODELAY set. All functions are thread-safe; one handle is driven by one
 * thread at a time.
 */
#ifndef RPCWIRE_PLATFORM_CONX_H
#define RPCWIRE_PLATFORM_CONX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(CONX_BUILDING)
#define CONX_API __declspec(dllexport)
#else
#define CONX_API __declspec(dllimport)
#endif
#else
#define CONX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A handle for outgoing connections to ip:port (dotted IPv4). Nothing is connected yet:
 * conx_conn connects. The last two arguments must be 0. -1 for an invalid address.
 */
CONX_API int conx_client(const char* ip, uint16_t port, int reserved1, int reserved2);

/*
 * A handle that waits for one peer at the local address ip:port ("0.0.0.0" for all). The
 * listening socket is made and bound here; -1 when that fails.
 *
 * A listening socket outlives its accept: when a server handle is made for an address whose
 * listening socket belongs to a handle that has already accepted its peer, the socket passes to
 * the new handle, backlog included, so no waiting peer is lost. A handle whose listening socket
 * has passed on never accepts again. A handle that still holds it takes the next peer after its
 * connection was lost.
 */
CONX_API int conx_server(const char* ip, uint16_t port, int reserved1, int reserved2);

/*
 * -1: not a valid handle; 1: a connection stands (a server handle accepts a waiting peer here,
 * without blocking); 0: not yet.
 */
CONX_API int conx_status(int handle);

/*
 * Drives the handle towards a connection, waiting a few milliseconds at most: a client connects
 * (a connection attempt may span calls), a server accepts its peer. 0 once a connection stands.
 *
 * conx reports no lost connection: once the connection's socket has been taken with
 * conx_get_socket, the next conx_conn treats it as lost, closes it and starts a new connection
 * (a client connects again, a server takes its next peer), giving non-zero until that stands.
 */
CONX_API int conx_conn(int handle);

/*
 * The OS socket of the handle's current connection, or -1 when none stands. It is blocking, has
 * TCP_NODELAY set and a send timeout of 5 s: a send to a peer that takes no byte in that time
 * fails (sys_Send then shuts the connection down).
 *
 * A server handle without a connection that still holds its listening socket gives that socket
 * instead, for one use only: waiting with sys_Select until a peer arrives, together with other
 * sockets. The peer is then accepted with conx_status or conx_conn, never on the socket itself;
 * the socket stays the handle's, valid until the handle is closed or its socket passes on.
 */
CONX_API int conx_get_socket(int handle);

/*
 * Writes the peer's dotted IPv4 address (NUL-terminated) into ip and its port into *port.
 * 0, or -1 when no connection stands or an argument is null.
 */
CONX_API int conx_get_addr(int handle, char ip[16], uint16_t* port);

/* Closes the connection and the listening socket the handle still holds, and frees the handle. */
CONX_API int conx_close(int handle);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PLATFORM_CONX_H */
