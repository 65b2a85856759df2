// write_trace: the one way every part of rpcwire reports what it does and what goes wrong.
#pragma once

#include <cstdarg>

namespace rpcwire {

// Trace levels. The sink receives them unchanged; which levels it keeps is the sink's business,
// and write_trace learns it from the sink (LearnTraceLevel) so that it formats nothing in vain.
enum TraceLevel {
  TRACE_ERROR = 1,     // failed operations; carries source, line and function
  TRACE_WARNING = 2,   // lost connections, invalid frames, proxy start failures; with location
  TRACE_MEMORY = 3,    // growth of a buffer
  TRACE_PROGRESS = 5,  // connections, receives, slot waits, resends
  TRACE_DETAIL = 6,    // every frame, parameter and call record
};

// The sink: level and one line of at most 1023 characters without line end.
using TraceSink = int (*)(int level, const char* text);

// Installs the process-wide sink (null removes it). Only the proxy start and stop, and tests,
// call this; readers take the pointer without a lock.
// Installing a sink (or removing it) makes every level pass until LearnTraceLevel is called.
void SetTraceSink(TraceSink sink);
TraceSink GetTraceSink();

// Asks the installed sink which levels it keeps, with the journal's level query (an empty text:
// the answer JOURNAL_LEVEL_KEPT means kept, see journal.h), and from then on drops the traces of
// higher levels before they are formatted. A sink that does not answer the query with
// JOURNAL_LEVEL_KEPT for level 1 gets every trace. The proxy start calls this right after it has
// installed the journal, so the level in force then holds until the next start: a later change
// of JOURNAL_LEVEL can keep fewer lines (the journal still filters) but not more.
void LearnTraceLevel();
// The highest level that write_trace formats and sends; INT_MAX for all.
int TraceLevel();

}  // namespace rpcwire

// `line` is a fixed number, written where the trace is, never __LINE__: for levels 1 and 2 it is
// part of the text operators see and search for ("netfun:809 ..."), so it must not move when the
// file around it is edited. A new site takes a number its source (`file`) does not use yet; the
// same number twice only where the same failure is reported. Levels 3 to 6 pass 0 and null.
//
// Formats one trace and hands it to the sink. A trace above TraceLevel() returns 0, as the sink
// would for a line it filters out, and costs two loads: nothing is formatted. `file` and `function`
// name the reporting code and are written as a prefix for levels 1 and 2 only. Returns the sink's
// result, or ERR_FAILED when nothing was sent: no sink, a negative level, a null format, an empty
// text, or a text that does not fit (a trace is dropped whole, never cut short). Costs one load
// when no sink is installed. Thread-safe; no lock, no allocation.
int write_trace(int level, const char* file, int line, const char* function, const char* format,
                ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
