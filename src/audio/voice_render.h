// The synth banks' lane code (voice_lanes.h) built twice: for plain x86-64 in `lanes_base`,
// and for AVX2 in `lanes_avx2`, where eight lanes compare, and are tested for any set, in one
// instruction each (every lane keeps the separately rounded operations, contraction being off
// in the build flags, so both builds give the same bits). The renderers read `lanes_wide` for
// the one the machine runs.
#pragma once

#include <cstdint>
#include <cstring>

#include "audio/lead.h"
#include "audio/pad.h"
#include "audio/vecmath.h"
#include "audio/voice.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(QS_NO_LANE_CLONES)
#define QS_LANES_AVX2 1
#include <immintrin.h>
#else
#define QS_LANES_AVX2 0
#endif

namespace lanes_base {
#define QS_LANES_WIDE 0
#include "audio/voice_lanes.h"
#undef QS_LANES_WIDE
}  // namespace lanes_base

#if QS_LANES_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes_avx2 {
#define QS_LANES_WIDE 1
#include "audio/voice_lanes.h"
#undef QS_LANES_WIDE
}  // namespace lanes_avx2
#pragma GCC pop_options
#endif

#if QS_LANES_AVX2
// Whether the machine runs the AVX2 build: worked out once as the program starts
// (voice_render.cpp), so that a render reads a plain bool and passes no guard. A render from
// another unit's static initialiser could still read false: the plain build, the same bits.
extern const bool lanes_wide;

// Calls the build of `f` the machine runs: QS_LANES_CALL(pad_span, args...).
#define QS_LANES_CALL(f, ...) (lanes_wide ? lanes_avx2::f(__VA_ARGS__) : lanes_base::f(__VA_ARGS__))
#else
#define QS_LANES_CALL(f, ...) lanes_base::f(__VA_ARGS__)
#endif
