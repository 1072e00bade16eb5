// Visualizer: history, band analysis and the AudioData snapshot shared between the worker and
// the command thread. The snapshot holds fixed arrays, so publishing and copying never
// allocate; only the lock is taken.
#include "audio/visualizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "audio/vecmath.h"

namespace {

// One process-wide copy of the newest analysis. The poisoned flag and the data are read and
// written only while the lock is held.
struct AudioDataSlot {
  std::mutex lock;
  bool poisoned = false;  // set for good when a holder unwinds while holding the lock
  AudioData data = audio_data_default();
};

AudioDataSlot& audio_data_slot() {
  // Created once on first use; never destroyed, since the worker may publish while the process
  // exits.
  static AudioDataSlot* slot = new AudioDataSlot;
  return *slot;
}

// Holds the slot's lock; if the holder leaves by an exception the slot is poisoned.
class SlotGuard {
 public:
  explicit SlotGuard(AudioDataSlot& s)
      : slot_(s), guard_(s.lock), unwinding_(std::uncaught_exceptions()) {}
  // The body runs before guard_ is destroyed, so the flag is written with the lock still held.
  // Comparing against the count at construction means a guard created during an unwinding already
  // in progress does not poison the slot by itself.
  ~SlotGuard() {
    if (std::uncaught_exceptions() > unwinding_) slot_.poisoned = true;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  AudioDataSlot& slot_;
  std::lock_guard<std::mutex> guard_;
  int unwinding_;
};

// Float to unsigned without an out-of-range cast, which is undefined: NaN, zero and negatives give
// 0, and 2^32 or more gives the largest unsigned.
unsigned saturating_unsigned(float v) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(v);
}

// Mirrors the low eight bits: 1 becomes 128, and 6 (00000110) becomes 96 (01100000).
constexpr unsigned bit_reverse8(unsigned i) noexcept {
  unsigned r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
  return r;
}

// Built at compile time. Its 256 entries tie visualizer_fft to 256 points; another size needs a
// different bit count here.
constexpr std::array<unsigned char, 256> kBitReversed = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(bit_reverse8(i));
  return t;
}();

}  // namespace

void init_audio_data_snapshot() {
  (void)audio_data_slot();
}

AudioData audio_data_default() noexcept {
  AudioData d;
  d.fft_db.fill(-100.0f);
  d.wave.fill(0.0f);
  return d;
}

AudioData audio_data_snapshot() {
  AudioDataSlot& s = audio_data_slot();
  SlotGuard g(s);
  if (s.poisoned) return audio_data_default();
  // The return value is copied before the guard releases the lock, so a reader never gets half of
  // one publication and half of the next.
  return s.data;
}

void audio_data_publish(const AudioData& data) {
  AudioDataSlot& s = audio_data_slot();
  SlotGuard g(s);
  // Once poisoned, new data is dropped and readers keep getting the default.
  if (s.poisoned) return;
  s.data = data;
}

// The exponents are ln 600 and ln 30. At 48,000 Hz a bin is 187.5 Hz wide, so band 48 (about 3,637
// to 4,019 Hz) gets bins [19, 21). Band 0 lies below bin 1 and is raised to [1, 2), so low bands
// can share a bin. Capping lo_bin at 127 first leaves room for hi_bin to be larger, so no band is
// empty.
BandBins visualizer_band_bins(int band, float sample_rate) noexcept {
  const float f_lo = std::exp(static_cast<float>(band) / 64.0f * 6.3969297f + 3.4011974f);
  const float f_hi = std::exp(static_cast<float>(band + 1) / 64.0f * 6.3969297f + 3.4011974f);
  const float bw = 0.00390625f * sample_rate;
  BandBins b;
  b.lo_bin = std::min(127u, std::max(1u, saturating_unsigned(f_lo / bw)));
  b.hi_bin = std::min(128u, std::max(b.lo_bin + 1, saturating_unsigned(f_hi / bw)));
  return b;
}

Visualizer visualizer_new(float sample_rate) noexcept {
  Visualizer v;
  for (int i = 0; i < kVisualizerFftSize; ++i)
    v.window[i] = 0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(i) / 255.0f));
  for (int i = 0; i < kVisualizerBands; ++i) v.bands[i] = visualizer_band_bins(i, sample_rate);
  v.smoothed_db.fill(-100.0f);
  // 960 frames at 48,000 Hz. A rate low enough to give 0 makes every sample trigger an analysis.
  v.interval = saturating_unsigned(0.02f * sample_rate);
  v.sample_rate = sample_rate;
  for (int k = 0; k < kVisualizerFftSize / 2; ++k) {
    // Angles and their sines are worked out in double and rounded once, which keeps twiddle error
    // out of the FFT stages.
    const double a = -2.0 * M_PI * k / kVisualizerFftSize;
    v.twiddle_re[k] = static_cast<float>(std::cos(a));
    v.twiddle_im[k] = static_cast<float>(std::sin(a));
  }
  return v;
}

void visualizer_fft(const Visualizer& v, std::array<float, kVisualizerFftSize>& re,
                    std::array<float, kVisualizerFftSize>& im) noexcept {
  constexpr unsigned n = kVisualizerFftSize;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned j = kBitReversed[i];
    // Each pair is swapped once, from its lower index; without this test the second visit would
    // undo the swap.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // The first two stages one butterfly at a time; from there on each group has at least four
  // butterflies side by side, with the same operations on every lane.
  for (unsigned len = 2; len <= 4; len <<= 1) {
    // The twiddle table is for length n, so a shorter stage strides through it: len 4 reads
    // entries 0 and 64.
    const unsigned half = len / 2, step = n / len;
    for (unsigned start = 0; start < n; start += len) {
      for (unsigned k = 0; k < half; ++k) {
        const float wr = v.twiddle_re[k * step], wi = v.twiddle_im[k * step];
        const unsigned a = start + k, b = a + half;
        const float tr = re[b] * wr - im[b] * wi;
        const float ti = re[b] * wi + im[b] * wr;
        // The b half is written first because both results need the old value at a.
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
  for (unsigned len = 8; len <= n; len <<= 1) {
    const unsigned half = len / 2, step = n / len;
    for (unsigned start = 0; start < n; start += len) {
      // half is at least 4 here, so the four lanes at ra and the four at ra + half never overlap.
      for (unsigned k = 0; k < half; k += 4) {
        const F32x4 wr = {v.twiddle_re[k * step], v.twiddle_re[(k + 1) * step],
                          v.twiddle_re[(k + 2) * step], v.twiddle_re[(k + 3) * step]};
        const F32x4 wi = {v.twiddle_im[k * step], v.twiddle_im[(k + 1) * step],
                          v.twiddle_im[(k + 2) * step], v.twiddle_im[(k + 3) * step]};
        float* ra = re.data() + start + k;
        float* ia = im.data() + start + k;
        const F32x4 rb = vec4_load(ra + half), ib = vec4_load(ia + half);
        const F32x4 tr = rb * wr - ib * wi;
        const F32x4 ti = rb * wi + ib * wr;
        const F32x4 rav = vec4_load(ra), iav = vec4_load(ia);
        vec4_store(ra + half, rav - tr);
        vec4_store(ia + half, iav - ti);
        vec4_store(ra, rav + tr);
        vec4_store(ia, iav + ti);
      }
    }
  }
}

void visualizer_analyse(Visualizer& v, AudioData& out) noexcept {
  std::array<float, kVisualizerFftSize> re, im;
  for (unsigned k = 0; k < kVisualizerFftSize; ++k) {
    // write_index points at the oldest sample, and 768 is 1024 - 256. With write_index 100, k = 0
    // reads slot 868 and k = 255 reads slot 99, the newest. The wave is stored before windowing.
    const float y = v.history[(v.write_index + 768 + k) % kVisualizerHistory];
    out.wave[k] = y;
    re[k] = y * v.window[k];
    im[k] = 0.0f;
  }
  visualizer_fft(v, re, im);
  constexpr float kKeep = 0.8f;
  constexpr float kTake = 1.0f - kKeep;  // 0.19999999 in single precision
  for (int i = 0; i < kVisualizerBands; ++i) {
    const BandBins& b = v.bands[i];
    float sum = 0.0f;
    for (unsigned j = b.lo_bin; j < b.hi_bin; ++j) sum += re[j] * re[j] + im[j] * im[j];
    // Mean power per bin, divided by 256 squared to undo the FFT's gain. The window is not
    // compensated, so a full-scale sine centred on the bin of a one-bin band reads about -12 dB.
    const float p = sum / static_cast<float>(std::max(1u, b.hi_bin - b.lo_bin)) / 65536.0f;
    // 10 * 0.4342945 turns the natural log into 10 log10. The threshold 1e-10 is exactly -100 dB,
    // so the floor joins without a jump. A NaN power fails the comparison and also lands on the
    // floor, which keeps it out of the smoothing state.
    float level = p > 1e-10f ? std::log(p + 1e-20f) * 10.0f * 0.4342945f : -100.0f;
    level = std::min(0.0f, std::max(-100.0f, level));
    // Smoothing works on decibels: from -100, a steady level of 0 gives about -80, then -64.
    v.smoothed_db[i] = level * kTake + v.smoothed_db[i] * kKeep;
    out.fft_db[i] = v.smoothed_db[i];
  }
}

void visualizer_update(Visualizer& v) noexcept {
  AudioData d;
  visualizer_analyse(v, d);
  audio_data_publish(d);  // a lock around two array copies; cannot throw
}

void visualizer_feed(Visualizer& v, float y) noexcept {
  // Stored and advanced before the interval check, so an analysis includes this sample.
  v.history[v.write_index] = y;
  v.write_index = (v.write_index + 1) % kVisualizerHistory;
  if (++v.counter >= v.interval) {
    v.counter = 0;
    visualizer_update(v);
  }
}

void visualizer_feed_block(Visualizer& v, const float* y, std::size_t n) noexcept {
  for (std::size_t done = 0; done < n;) {
    // Frames up to and including the one that completes the interval.
    const std::size_t due = v.counter < v.interval ? v.interval - v.counter : 1;
    // A run stops at the input's end, the next analysis or the ring's end, whichever is nearest.
    // With interval 960, counter 900, write_index 1000 and n = 256, the runs are 24, 36 (then an
    // analysis) and 196. Each bound is at least 1, so the loop always advances.
    const std::size_t len =
        std::min({n - done, due, std::size_t{kVisualizerHistory - v.write_index}});
    std::copy(y + done, y + done + len, v.history.begin() + v.write_index);
    v.write_index = (v.write_index + static_cast<unsigned>(len)) % kVisualizerHistory;
    v.counter += static_cast<unsigned>(len);
    done += len;
    if (v.counter >= v.interval) {
      v.counter = 0;
      visualizer_update(v);
    }
  }
}
