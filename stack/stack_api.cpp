// The stack API's boundary. Placeholder until the stack API lands.
#include "clarivex/clarivex.h"

extern "C" CLARIVEX_API int32_t ClarivexFuseStack(const ClarivexFrame*, uint32_t, uint32_t,
                                                  uint32_t, const ClarivexStackOptions*,
                                                  const ClarivexStackOutput*,
                                                  ClarivexStackReport*) {
    return CLARIVEX_ERROR_INTERNAL;
}

extern "C" CLARIVEX_API const char* ClarivexResultText(int32_t) { return "not built yet"; }
