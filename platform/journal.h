/*
 * journal: the trace sink. One line per call — time, level, thread, text.
 *
 * Where lines go: the file named by the environment variable JOURNAL_FILE (appended to), or
 * standard error when it is unset or empty. Which lines: those whose level is at most
 * JOURNAL_LEVEL (default 2: errors and warnings; 6 keeps everything). Both are read at every call,
 * so a process may change them between proxy starts. Lines of different threads never interleave;
 * every line is written and flushed at once.
 *
 * rpcwire loads this library by name and resolves `traces` at run time. Right after it has
 * installed `traces` as its sink, it asks which levels are kept (see the level query below) and
 * from then on formats no trace of a level the journal would drop.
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
 *
 * Level query: an empty text writes nothing and returns JOURNAL_LEVEL_KEPT (1) when a line of
 * `level` would be written now, 0 when it would be filtered out. A sink that answers 1 to the
 * query for level 1 declares that it knows the query; rpcwire filters by the answers of such a
 * sink only, and hands every trace to any other.
 */
JOURNAL_API int traces(int level, const char* text);

/* The answer of the level query for a level that is written. */
#define JOURNAL_LEVEL_KEPT 1

typedef int (*journal_traces_fn)(int level, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PLATFORM_JOURNAL_H */
