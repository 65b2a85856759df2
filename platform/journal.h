/*
 * journal: the trace sink. One line per call — time, level, thread, text.
 *
 * Where lines go: the file named by the environment variable JOURNAL_FILE (appended to), or
 * standard error when it is unset or empty. Which lines: those whose level is at most
 * JOURNAL_LEVEL (default 6, everything). Both are read at every call, so a process may change them
 * between proxy starts. Lines of different threads never interleave; level 1 and 2 lines are
 * flushed at once.
 *
 * rpcwire loads this library by name and resolves `traces` at run time.
 */
#ifndef RPCWIRE_PLATFORM_JOURNAL_H
#define RPCWIRE_PLATFORM_JOURNAL_H

#include "rpcwire.h" /* result codes */

#if defined(_WIN32)
#if defined(JOURNAL_BUILDING)
#define JOURNAL_API __declspec(dllexport)
#else
#define JOURNAL_API __declspec(dllimport)
#endif
#else
#define JOURNAL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes one line "YYYY-MM-DD HH:MM:SS.mmm L<level> T<thread> <text>". Returns 0 when written or
 * filtered out, ERR_FAILED for a null text or when the line could not be written. Thread-safe.
 */
JOURNAL_API int traces(int level, const char* text);

typedef int (*journal_traces_fn)(int level, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PLATFORM_JOURNAL_H */
