/*
 * osbase: the system services that rpcwire relies on — locks, events, threads, a thread pool,
 * socket calls, dynamic loading, string checks, an error-description table and a message facility.
 *
 * These are the operations a platform must implement. Every one may be called from several threads
 * at once. Handles of locks, events, threads and libraries are 64-bit values, OSBASE_NO_HANDLE (-1)
 * for none; sockets are ints, -1 for none. Failures are the negative result codes of rpcwire.h.
 */
#ifndef RPCWIRE_PLATFORM_OSBASE_H
#define RPCWIRE_PLATFORM_OSBASE_H

#include <stddef.h>
#include <stdint.h>

#include "rpcwire.h" /* result codes */

#if defined(_WIN32)
#if defined(OSBASE_BUILDING)
#define OSBASE_API __declspec(dllexport)
#else
#define OSBASE_API __declspec(dllimport)
#endif
#else
#define OSBASE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define OSBASE_NO_HANDLE ((int64_t)-1)

/* sys_WaitForSingleObject: the limit passed without a signal. */
#define OSBASE_WAIT_TIMEOUT 258
/* sys_Select: nothing became readable within the limit. */
#define OSBASE_SELECT_TIMEOUT (-1)
/* sys_Send: how long a peer may take no byte before the send gives the connection up (ms). */
#define OSBASE_SEND_STALL_MS 5000

/* ---- Critical sections: re-entrant mutexes (the holder may enter again). -------------------- */

/* A new lock, or OSBASE_NO_HANDLE when none can be made. */
OSBASE_API int64_t sys_InitializeCriticalSection(void);
/* Blocks until the calling thread holds the lock; a holder enters again at once. */
OSBASE_API void sys_EnterCriticalSection(int64_t lock);
/* Leaves once; the lock is free when every enter of its holder has been left. */
OSBASE_API void sys_LeaveCriticalSection(int64_t lock);
/* Frees a lock that nobody holds. OSBASE_NO_HANDLE is ignored. */
OSBASE_API void sys_DeleteCriticalSection(int64_t lock);

/* ---- Events --------------------------------------------------------------------------------- */

/*
 * A new event: manual reset when manual_reset is non-zero (it stays signalled until reset), auto
 * reset otherwise (one waiter takes the signal). initial_state non-zero starts it signalled. name
 * must be null. OSBASE_NO_HANDLE on failure.
 */
OSBASE_API int64_t sys_CreateEvent(int manual_reset, int initial_state, const char* name);
/* Signals the event, waking its waiters. 0, or ERR_INVALID_HANDLE. */
OSBASE_API int sys_SetEvent(int64_t event);
/* Clears the event. 0, or ERR_INVALID_HANDLE. */
OSBASE_API int sys_ResetEvent(int64_t event);

/*
 * Waits for an event to be signalled or a thread to end, at most `ms` milliseconds (-1: no limit).
 * 0 when signalled or ended; OSBASE_WAIT_TIMEOUT when the limit passed; ERR_INVALID_HANDLE for a
 * handle that is neither.
 */
OSBASE_API int sys_WaitForSingleObject(int64_t handle, int ms);

/*
 * Closes an event or a thread handle. Closing the handle of a running thread lets the thread run
 * on to its end, detached. OSBASE_NO_HANDLE is ignored.
 */
OSBASE_API void sys_CloseHandle(int64_t handle);

/* ---- Threads -------------------------------------------------------------------------------- */

/* Thread entry: returns 0. */
typedef int (*osbase_thread_fn)(void* arg);

/* Starts a thread running entry(arg); flags must be 0. Its handle, or OSBASE_NO_HANDLE. */
OSBASE_API int64_t sys_CreateThread(osbase_thread_fn entry, void* arg, int flags);
/* Sleeps at least `ms` milliseconds. */
OSBASE_API void sys_Sleep(int ms);

/*
 * Runs task(arg) on a thread of the process-wide pool. Tasks may block for a long time, also in
 * calls that wait for other pool tasks: a task that finds no idle thread waits in the pool's queue,
 * and the pool starts another thread (up to a bound of several hundred, so nested blocking calls
 * never deadlock it) when no queued task has been taken for 2 ms, or the oldest has waited 10 ms;
 * a burst of short tasks is run by the threads there are instead of a thread for each. Pool
 * threads have the platform's default stack (8 MiB on Linux; on Windows the program's default).
 * Idle threads beyond four end after 500 ms without work. The environment variable
 * OSBASE_POOL_IDLE_MS (1 to 3600000), read once when the pool is first used, sets that wait.
 * 0 or more when queued; negative (ERR_FAILED) only when the pool must refuse: the bound is
 * reached and no thread is idle, or the pool's own thread cannot be started.
 */
typedef int (*osbase_task_fn)(void* arg);
OSBASE_API int pool_thread(osbase_task_fn task, void* arg);

/* ---- Sockets -------------------------------------------------------------------------------- */

/*
 * Waits at most `ms` milliseconds until one of `count` sockets is readable (or closed by its peer).
 * 0 when readable; OSBASE_SELECT_TIMEOUT when none became readable in time; ERR_FAILED on failure.
 */
OSBASE_API int sys_Select(const int* sockets, int count, int ms);

/*
 * Receives up to `length` bytes from a connected socket. The number received (more than 0);
 * ERR_NOT_CONNECTED when the connection is closed (an orderly close included) or reset; ERR_FAILED
 * on another failure. Blocks until some bytes come unless the socket is non-blocking.
 */
OSBASE_API int sys_Recv(int sock, void* buffer, int length);

/*
 * Sends all `length` bytes, looping over partial sends. `length` when all went out;
 * ERR_NOT_CONNECTED when the connection is closed or reset; ERR_SEND on another failure. Never
 * raises SIGPIPE. Blocks while the peer's receive window is full. On a blocking socket with a
 * send timeout (conx gives its connections one), a send that takes no byte within that time
 * shuts the connection down in both directions and gives ERR_NOT_CONNECTED: a peer that stops
 * reading loses its connection instead of holding the sender forever. Likewise any failure after
 * part of the data went out: the stream then holds a partial message, so it is shut down and the
 * send gives ERR_NOT_CONNECTED rather than let another message follow the fragment.
 */
OSBASE_API int sys_Send(int sock, const void* data, int length);

/* sys_Socket's family and types, and the size of a dotted IPv4 address with its NUL. */
#define OSBASE_AF_INET 2
#define OSBASE_SOCK_STREAM 1
#define OSBASE_SOCK_DGRAM 2
#define OSBASE_IP_SIZE 16

/* A socket: family OSBASE_AF_INET, type OSBASE_SOCK_DGRAM or OSBASE_SOCK_STREAM, protocol 0.
 * -1 on failure. */
OSBASE_API int sys_Socket(int family, int type, int protocol);

/*
 * Binds a socket to `port` on the local address `ip` (null or 0: all addresses), exclusively: no
 * address reuse, so a second socket of any process cannot take the same port.
 * 0, or ERR_FAILED.
 */
OSBASE_API int sys_Bind(int sock, const char* ip, int port);

/*
 * Receives one datagram of at most `size` bytes (the rest of a longer one is dropped) and the
 * sender's dotted address (OSBASE_IP_SIZE bytes, NUL-terminated) and port. The datagram's length,
 * or ERR_FAILED.
 */
OSBASE_API int sys_RecvFrom(int sock, void* buffer, int size, char ip[OSBASE_IP_SIZE],
                            uint16_t* port);

/* Sends one datagram to ip:port. The bytes sent, or ERR_FAILED. */
OSBASE_API int sys_SendTo(int sock, const char* ip, int port, const void* data, int length);

/* Closes a socket. -1 is ignored. */
OSBASE_API void sys_CloseSocket(int sock);

/* ---- Dynamic loading ------------------------------------------------------------------------ */

/*
 * Loads a dynamic library. A bare file name (no directory part) is looked for only in the
 * directory that holds the osbase library itself, never in the working directory or a search
 * path; a name with a directory part is loaded from there. The handle, or OSBASE_NO_HANDLE.
 */
OSBASE_API int64_t sys_LoadLibrary(const char* file_name);
/* The address of an exported function, or null. */
OSBASE_API void* sys_GetProcAddress(int64_t library, const char* function_name);
/* Releases a library. OSBASE_NO_HANDLE is ignored. */
OSBASE_API void sys_FreeLibrary(int64_t library);

/* ---- Memory and strings --------------------------------------------------------------------- */

/* Moves `length` bytes starting at `p` back by `distance` bytes (to p - distance); may overlap. */
OSBASE_API void mem_forward(void* p, int length, int distance);

/* Non-zero when `text` is a dotted IPv4 address: four decimal octets 0-255, nothing else. 0 for
 * null. */
OSBASE_API int chk_ipaddress(const char* text);

/*
 * Classifies a string: 1 for a decimal integer (an optional sign, then one or more digits, nothing
 * else), 2 for a decimal number with a fraction, 0 for anything else and for null. flags must be 0.
 */
OSBASE_API int get_str_type(const char* text, int flags);

/* Copies `source` with its terminator into `dest`. flags must be 0. 0, or ERR_FAILED for null. */
OSBASE_API int comm_strcpy(char* dest, const char* source, int flags);

/* ---- Error descriptions --------------------------------------------------------------------- */

/*
 * Stores the description of a result code (copied, up to 255 bytes), replacing an earlier one.
 * 0, or ERR_FAILED for a null text.
 */
OSBASE_API int set_err_desc(int code, const char* text);

/*
 * Writes the description of a result code, NUL-terminated, into a 256-byte buffer: the stored one,
 * else the built-in one of the standard codes, else a text saying the code is unknown.
 * 0 when a stored or built-in description was found; ERR_FAILED otherwise or for a null buffer.
 */
OSBASE_API int get_err_descs(int code, char buffer[256]);

/* ---- Message facility ----------------------------------------------------------------------- */

/* A message callback: text, value and the context given at registration. */
typedef int (*osbase_message_fn)(const char* text, int value, void* context);

/*
 * Registers callback with context: every later message reaches callback(text, value, context).
 * The same pair may be registered more than once and is then called once per registration.
 * 0, or ERR_FAILED for a null callback.
 */
OSBASE_API int regist_message(osbase_message_fn callback, void* context);

/* Ends every registration of callback, whatever its context. The number of registrations ended. */
OSBASE_API int unregist_message(osbase_message_fn callback);

/*
 * Ends the registrations of callback with this context only; after it returns no new delivery to
 * them begins. With `wait` non-zero it then waits until no delivery to them that had already begun
 * is still running (a delivery running on the calling thread itself is not waited for), so the
 * context may be freed afterwards; the caller must make sure that a running delivery can end.
 * The number of registrations ended.
 */
OSBASE_API int unregist_message_ctx(osbase_message_fn callback, void* context, int wait);

/*
 * Delivers a message to every registration, on the calling thread, one after the other, outside
 * the facility's lock: a callback may register, unregister or send from inside a delivery. The sum
 * of the callbacks' results.
 */
OSBASE_API int send_messages(int value, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PLATFORM_OSBASE_H */
