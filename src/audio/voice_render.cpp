#include "audio/voice_render.h"

#if QS_LANES_AVX2
// Set by this unit's static initialisation, before main and so before any worker thread: no
// guard. The CPU is probed here first, since the order of initialisers is not ours to fix.
const bool lanes_wide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif
