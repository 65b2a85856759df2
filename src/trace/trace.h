// write_trace: the one way every part of rpcwire reports what it does and what goes wrong.
#pragma once

#include <cstdarg>

namespace rpcwire {

// Trace levels. The sink receives them unchanged; filtering is the sink's business.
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
void SetTraceSink(TraceSink sink);
TraceSink GetTraceSink();

}  // namespace rpcwire

// `line` is a fixed number, written where the trace is, never __LINE__: for levels 1 and 2 it is
// part of the text operators see and search for ("netfun:809 ..."), so it must not move when the
// file around it is edited. A new site takes a number its source (`file`) does not use yet; the
// same number twice only where the same failure is reported. Levels 3 to 6 pass 0 and null.
//
// Formats one trace and hands it to the sink. `file` and `function` name the reporting code and
// are written as a prefix for levels 1 and 2 only. Returns the sink's result, or ERR_FAILED when
// nothing was sent: no sink, a negative level, a null format, an empty text, or a text that does
// not fit (a trace is dropped whole, never cut short). Costs one load when no sink is installed.
// Thread-safe; no lock, no allocation.
int write_trace(int level, const char* file, int line, const char* function, const char* format,
                ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
