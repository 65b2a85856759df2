/* rpcwire: named remote calls over TCP channels, with their call records and parameters. */
#ifndef RPCWIRE_H
#define RPCWIRE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(RPCWIRE_BUILDING)
#define RPCWIRE_API __declspec(dllexport)
#elif defined(RPCWIRE_STATIC)
#define RPCWIRE_API
#else
#define RPCWIRE_API __declspec(dllimport)
#endif
#else
#define RPCWIRE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes.
 *
 * Every function returns an int: 0, or a non-negative count or length, is success; a failure is one
 * of these negative codes. The same table is used by the platform libraries (osbase reports a lost
 * connection with ERR_NOT_CONNECTED).
 */
enum {
  ERR_FAILED = -1000,        /* invalid argument or general failure */
  ERR_WAIT_REPLY = -997,     /* a call record's request is out and its reply has not come */
  ERR_INVALID_HANDLE = -996, /* missing object or handle, or service not running */
  ERR_NOT_CONNECTED = -993,  /* channel stopped or not connected; connection lost */
  ERR_NO_CALLBACK = -992,    /* the called side has no process callback */
  ERR_OVER_LIMIT = -990,     /* parameter count or frame size limit exceeded */
  ERR_BAD_ID = -988,         /* slot id outside 0-63 */
  ERR_EXISTS = -985,         /* function name already registered */
  ERR_STATE = -984,          /* operation not allowed in the current state */
  ERR_BAD_IP = -955,         /* invalid IP address string */
  ERR_SEND = -952,           /* a send failed or was incomplete */
  ERR_PARSE = -950,          /* received frame or parameters inconsistent */
  ERR_UNSUPPORTED = -1200    /* function name not registered on the proxy */
};

/* A channel: one TCP connection to one peer, over which both ends call and serve. Opaque. */
typedef struct CNetSocket CNetSocket;

/*
 * A call record: one call's name and parameters, laid out as the frame that travels. Opaque.
 * A caller record comes from rpc_wire or malloc_rpcwire and stays yours until free_rpcwire.
 * A callee record is lent to a process callback for the duration of that callback only.
 */
typedef struct CNetFun CNetFun;

/*
 * Serves one incoming call. `rec` holds the request's parameters: pop them, then push the reply's
 * parameters onto the same record. `name` is the called function's name (at most 31 characters).
 * `user_data` is the value given to regist_rpcwire_fun. The result becomes the caller's result;
 * only with 0 does the caller receive the reply's parameters.
 *
 * Runs on a pool thread, never on the channel's receiving thread, so it may block and may make
 * outgoing calls of its own, also on the channel that it serves. Several run at once: a call that
 * has waited a millisecond behind the channel's busy callbacks gets a pool thread of its own, an
 * idle one at once, or a new one when every pool thread has been busy a few milliseconds. The
 * stack is the platform's default for a thread (8 MiB on Linux; on Windows the program's default).
 */
typedef int (*rpcwire_process_fn)(CNetFun* rec, const char* name, void* user_data);

/* ---------------------------------------------------------------------------------------------
 * Channels
 * ------------------------------------------------------------------------------------------- */

/*
 * Makes a channel to `ip`:`port` (client != 0), or one that waits at that local address for one
 * peer (client == 0). `ip` is a dotted IPv4 address. `timeout` is the resend interval of outgoing
 * calls in milliseconds; -1 never resends.
 *
 * Returns at once: one of the library's I/O threads connects it, retrying every 50 ms, and
 * reconnects after a loss. Returns null for an invalid address or when the channel cannot start.
 * Thread-safe.
 */
RPCWIRE_API CNetSocket* create_rpcwire(const char* ip, uint16_t port, int client, int timeout);

/*
 * Makes a channel around a connection handle of the conx library that the caller made. The
 * channel owns the handle from then on, alone, and closes it when released. Returns null, without
 * taking the handle, when the handle is not valid or another channel owns it (that channel is
 * left as it was). Thread-safe.
 */
RPCWIRE_API CNetSocket* create_rpcwire_conx(int conx_handle, int timeout);

/*
 * Destroys a channel: takes it off its I/O thread, wakes its waiting callers (ERR_NOT_CONNECTED),
 * waits for the incoming calls that its callbacks are serving, and frees it with all its records. A
 * callback of this channel may release it; its record must not be touched after that. The
 * application's own threads must not be inside calls on the channel. Null is ignored. Always
 * returns 0. It ends even when the peer has stopped reading: no thread ever waits for a peer to
 * take its bytes. Releasing the process's last channel also ends the I/O thread it was on before
 * returning (unless another channel was made meanwhile).
 */
RPCWIRE_API int release_rpcwire(CNetSocket* channel);

/* 1 while the channel is connected, else 0 (also for null). Thread-safe, lock-free. */
RPCWIRE_API int rpcwire_is_connected(CNetSocket* channel);

/*
 * Sets the process callback that serves the channel's incoming calls, with its `user_data`; a null
 * callback unregisters (incoming calls are then answered with ERR_NO_CALLBACK).
 * Returns 0, or ERR_INVALID_HANDLE for a null channel. Thread-safe.
 */
RPCWIRE_API int regist_rpcwire_fun(CNetSocket* channel, rpcwire_process_fn callback,
                                   void* user_data);

/* ---------------------------------------------------------------------------------------------
 * Calls
 * ------------------------------------------------------------------------------------------- */

/*
 * Calls `name` on the channel's peer with up to six parameters (pointer, length pairs; the first
 * null pointer ends the list, a null first pointer means no parameters) and waits for the reply.
 *
 * Returns the caller record holding the reply's parameters when the call's result is 0; pop them,
 * then release the record with free_rpcwire. Returns null for any other result (positive ones
 * included), for a null channel, an invalid name, or a channel that is not connected.
 * Blocks without time limit while the channel stays connected; waits for a free record while all
 * 64 of the channel's caller records are taken. Any thread may call, also a process callback.
 */
RPCWIRE_API CNetFun* rpc_wire(CNetSocket* channel, const char* name, const void* data1, int length1,
                              const void* data2, int length2, const void* data3, int length3,
                              const void* data4, int length4, const void* data5, int length5,
                              const void* data6, int length6);

/*
 * Takes a caller record for a call of `name` (1 to 31 characters), to be filled with the push
 * functions and run with rpc_wire_run. Waits in 20 ms steps while all 64 records are taken.
 * Returns null for a null channel, an invalid name, or a channel that is stopped or not connected.
 */
RPCWIRE_API CNetFun* malloc_rpcwire(CNetSocket* channel, const char* name);

/*
 * Sends the call held by a caller record and waits for its reply, resending after the channel's
 * timeout. Returns the call's result (the served function's result: 0 means the record now holds
 * the reply's parameters), ERR_NOT_CONNECTED when the connection is lost or the channel stops,
 * ERR_WAIT_REPLY when another thread released the record meanwhile, ERR_SEND when the request
 * could not be sent, ERR_PARSE when the reply's parameters contradict its own header, ERR_STATE
 * for a null record or a callee record. The record stays taken.
 *
 * A peer that takes no byte of a request for 5 s loses its connection: the call then returns
 * ERR_NOT_CONNECTED and the channel reconnects.
 */
RPCWIRE_API int rpc_wire_run(CNetFun* rec);

/*
 * Releases a caller record, waking a thread that waits in rpc_wire_run on it.
 * Returns 0, or -1 for a null record or a callee record.
 */
RPCWIRE_API int free_rpcwire(CNetFun* rec);

/* The channel that a record belongs to; null for a null record. */
RPCWIRE_API CNetSocket* get_rpcwire(CNetFun* rec);

/* ---------------------------------------------------------------------------------------------
 * Parameters
 *
 * A record carries up to 1280 parameters and at most 200,000,000 bytes of frame. A record is used
 * by one thread at a time: never push or pop while its call is in progress. In the six-slot
 * functions the first null pointer ends the list.
 * ------------------------------------------------------------------------------------------- */

/*
 * Appends up to six parameters (pointer, length pairs; length 0 is a legal empty parameter).
 * Returns 0; ERR_FAILED for a null first pointer, a negative length or a failure in slots 1-5
 * (the parameters before it stay pushed); ERR_OVER_LIMIT when the sixth exceeds a limit;
 * ERR_INVALID_HANDLE for a null record.
 */
RPCWIRE_API int rpcwire_push_param(CNetFun* rec, const void* data1, int length1, const void* data2,
                                   int length2, const void* data3, int length3, const void* data4,
                                   int length4, const void* data5, int length5, const void* data6,
                                   int length6);

/* Appends up to six NUL-terminated strings, each with its terminator. Results as push_param. */
RPCWIRE_API int rpcwire_push_string(CNetFun* rec, const char* s1, const char* s2, const char* s3,
                                    const char* s4, const char* s5, const char* s6);

/*
 * Pops up to six parameters in order, each into a destination of the given size (the bytes are
 * copied as they are, not terminated). Popping the last parameter empties the record.
 * A destination must have a size of at least 1, even for an empty parameter: size 0 fails. Pop
 * an empty parameter (rpcwire_get_cur_param_size gives 0) into any buffer of 1 byte or more.
 * Returns 0; ERR_FAILED when a parameter is missing or larger than its destination, or the
 * destination's size is 0 (that one stays next, those before stay popped); ERR_INVALID_HANDLE
 * for a null record.
 */
RPCWIRE_API int rpcwire_pop_param(CNetFun* rec, void* dest1, int size1, void* dest2, int size2,
                                  void* dest3, int size3, void* dest4, int size4, void* dest5,
                                  int size5, void* dest6, int size6);

/*
 * Pops up to six string parameters of at most 256 bytes each and NUL-terminates each copy:
 * every destination must hold 257 bytes. Results as pop_param.
 */
RPCWIRE_API int rpcwire_pop_string(CNetFun* rec, char* dest1, char* dest2, char* dest3, char* dest4,
                                   char* dest5, char* dest6);

/* The length of the parameter that the next pop takes; 0 for a null record. */
RPCWIRE_API int rpcwire_get_cur_param_size(CNetFun* rec);

/* Bytes of all held parameters, 4-byte length prefixes included; 0 for a null record. */
RPCWIRE_API int rpcwire_get_param_size(CNetFun* rec);

/* Number of parameters held; 0 for a null record. */
RPCWIRE_API int rpcwire_get_param_count(CNetFun* rec);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_H */
