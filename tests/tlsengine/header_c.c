/* tlsengine.h compiles as C: the engine's callers include it from C as well as C++. */
#include "tlsengine.h"

/* The calls that need no session, through the header's C declarations. */
int tlsengine_header_as_c(void) {
  tlse_options options = {TLSE_CLIENT, NULL, NULL, NULL, TLSE_VERIFY_NONE};
  tlse_config* config = NULL;
  tlse_info info;
  char reason[64];
  if (tlse_config_create(&options, &config, reason, sizeof reason) != TLSE_ERR_ARG) return 1;
  if (config != NULL) return 2;
  if (tlse_session_info(NULL, &info) != TLSE_ERR_ARG) return 3;
  return tlse_reason(NULL) == NULL ? 0 : 4;
}
