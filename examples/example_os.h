/* example_os.h: the one thing the examples need that plain C11 lacks everywhere, a short sleep. */
#ifndef RPCWIRE_EXAMPLE_OS_H
#define RPCWIRE_EXAMPLE_OS_H

#include <stdio.h>
#include <string.h>

#include "rpcwire.h"

#if defined(_WIN32)
#include <windows.h>
static inline void sleep_ms(int ms) {
  Sleep((DWORD)ms);
}
#else
#include <time.h>
static inline void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

/* Polls a channel every 10 ms until it is connected; 1 when it is, 0 after `ms` milliseconds.
   Channels connect in the background, so every client starts with a bounded wait like this. */
static inline int wait_connected(CNetSocket* channel, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (rpcwire_is_connected(channel)) return 1;
    sleep_ms(10);
  }
  return rpcwire_is_connected(channel);
}

/* Prints `usage` and returns 1 when the first argument asks for help (--help or -h), so that
   asking never starts a server or waits for one. */
static inline int answer_help(int argc, char** argv, const char* usage) {
  if (argc < 2 || (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0)) return 0;
  fputs(usage, stdout);
  return 1;
}

#endif
