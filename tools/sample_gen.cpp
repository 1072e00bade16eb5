// Synthesizes the engine's nine sample sounds and encodes them as Ogg Vorbis (44,100 Hz) into a
// folder: four drums, four bells and a sung C major chord. Run by hand when a sound changes:
//   quenvar_sample_gen dist/samples
// The output is deterministic (fixed noise seeds and stream serial numbers), so running it again
// gives the same bytes with the same libvorbis.
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Renders each sound as float channels, one vector per channel, and writes each as its own file.
// The synthesis functions work frame by frame from time, running phases, filter state and seeded
// noise, and leave their level unsettled. finish() then scales and fades a sound in place, so it
// has to run before the sound is copied into the job list. main() builds the whole list first and
// only then passes each job to encode(), which turns the samples into packets and pages.
constexpr double kRate = 44100.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

using Channel = std::vector<float>;

// Xorshift generator whose whole state is s. The seed must not be zero: shifts and xors of zero
// give zero, and next() would return -1 forever.
struct Noise {
  std::uint64_t s;
  double next() {  // white noise in [-1, 1)
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Dropping 11 bits leaves 53, as many as a double holds exactly. Dividing by 2^52 gives [0,
    // 2), and the subtraction centres it on zero.
    return static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
  }
};

// Second-order section for shaping noise (cookbook forms).
struct Section {
  // The defaults pass the input through unchanged. z1 and z2 carry the past from call to call, so
  // each signal needs its own Section, run once per frame in order.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  double run(double x) {
    const double y = b0 * x + z1;
    // Reads z2 from the previous frame, so it has to come before the line that overwrites z2.
    z1 = b1 * x + z2 - a1 * y;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// Expects freq between 0 and half of kRate, and q above zero. A kind other than "hp" or "lp" gives
// the band-pass.
Section design(const char* kind, double freq, double q) {
  const double w0 = kTwoPi * freq / kRate, c = std::cos(w0), s = std::sin(w0);
  const double alpha = s / (2.0 * q);
  double b0, b1, b2;
  const std::string k = kind;
  if (k == "hp") {
    b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2;
  } else if (k == "lp") {
    b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2;
  } else {  // band-pass, 0 dB peak
    b0 = alpha, b1 = 0, b2 = -alpha;
  }
  const double a0 = 1 + alpha;
  Section f;
  // run() has no a0 term, so all five coefficients are divided by it here.
  f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0, f.a1 = -2 * c / a0, f.a2 = (1 - alpha) / a0;
  return f;
}

// Peak to `peak`, then a short fade so the last frame is silent.
void finish(std::vector<Channel>& chans, double peak, double fade_sec) {
  // One peak is taken over all channels and one gain applied to them, which keeps the balance
  // between left and right.
  double m = 0;
  for (auto& c : chans)
    for (float v : c) m = std::max(m, std::fabs(static_cast<double>(v)));
  // An all-zero sound keeps gain 1 instead of dividing by zero.
  const double g = m > 0 ? peak / m : 1.0;
  for (auto& c : chans) {
    const std::size_t n = c.size();
    // The limit to n keeps n - fade from wrapping below zero when the sound is shorter than its
    // fade. At 0.05 s the fade covers 2205 frames.
    const std::size_t fade = std::min(n, static_cast<std::size_t>(fade_sec * kRate));
    for (std::size_t i = 0; i < n; ++i) {
      double v = c[i] * g;
      if (i >= n - fade)
        v *= 0.5 * (1 + std::cos(kPi * static_cast<double>(i - (n - fade)) / fade));
      c[i] = static_cast<float>(v);
    }
  }
}

// Equal temperament around note 69 at 440 Hz: note 60 gives about 261.63 Hz, and fractional notes
// work too.
double midi_hz(double note) {
  return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

Channel kick(std::size_t n) {
  Channel out(n);
  Noise rng{0x6b69636bULL};
  Section click = design("bp", 3500, 0.8);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    // The pitch starts at 46 + 120 + 40 = 206 Hz and drops towards 46 Hz, the 40 Hz part within a
    // few milliseconds.
    const double freq = 46 + 120 * std::exp(-t / 0.04) + 40 * std::exp(-t / 0.006);
    // The phase is summed step by step because the frequency moves; sin(2 pi f t) with a changing
    // f would give the wrong pitch.
    phase += kTwoPi * freq / kRate;
    const double attack = std::min(1.0, t / 0.0015);
    const double body =
        std::sin(phase) * attack * (0.75 * std::exp(-t / 0.28) + 0.25 * std::exp(-t / 0.7));
    const double beater = click.run(rng.next()) * std::exp(-t / 0.004) * 1.6;
    // tanh rounds off the peaks and adds overtones, so the 1.8 sets the colour of the sound as
    // well as its level.
    out[i] = static_cast<float>(std::tanh(1.8 * (body + beater)));
  }
  return out;
}

Channel snare(std::size_t n) {
  Channel out(n);
  Noise rng{0x736e617265ULL};
  Section hp = design("hp", 900, 0.7), lp = design("lp", 9000, 0.7), ring = design("bp", 4200, 1.2);
  double p1 = 0, p2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    const double f1 = 185 * (1 + 0.3 * std::exp(-t / 0.01)),
                 f2 = 330 * (1 + 0.2 * std::exp(-t / 0.01));
    p1 += kTwoPi * f1 / kRate;
    p2 += kTwoPi * f2 / kRate;
    const double attack = std::min(1.0, t / 0.001);
    const double tone = (0.8 * std::sin(p1) + 0.45 * std::sin(p2)) * std::exp(-t / 0.045);
    const double w = rng.next();
    // Both branches take the same noise value w: one band-limited by the high-pass and low-pass in
    // series, the other a resonance around 4200 Hz.
    const double wires = (lp.run(hp.run(w)) + 0.6 * ring.run(w)) * std::exp(-t / 0.11);
    out[i] = static_cast<float>(std::tanh(1.4 * attack * (0.7 * tone + 1.1 * wires)));
  }
  return out;
}

// Six detuned square waves (the classic metallic cluster) and noise, high-passed.
Channel hat(std::size_t n, double decay, std::uint64_t seed) {
  Channel out(n);
  Noise rng{seed};
  const double freqs[6] = {263 * 2.1, 400 * 2.1, 421 * 2.1, 474 * 2.1, 587 * 2.1, 845 * 2.1};
  double ph[6] = {0.1, 0.7, 0.3, 0.9, 0.5, 0.2};
  // Two equal high-passes in series double the steepness of the cut. They are separate objects
  // because each keeps its own state.
  Section hp1 = design("hp", 7000, 0.7), hp2 = design("hp", 7000, 0.7),
          bp = design("bp", 10000, 0.9);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    double metal = 0;
    for (int k = 0; k < 6; ++k) {
      // Phases here count cycles, not radians. The first oscillator runs at 552.3 Hz and moves
      // about 0.0125 a frame; the floor keeps the value in [0, 1), so the test against 0.5 yields
      // a square wave.
      ph[k] += freqs[k] / kRate;
      ph[k] -= std::floor(ph[k]);
      metal += ph[k] < 0.5 ? 1.0 : -1.0;
    }
    const double x = 0.5 * metal / 6.0 + 0.6 * rng.next();
    const double attack = std::min(1.0, t / 0.0008);
    const double env = attack * std::exp(-t / decay);
    out[i] = static_cast<float>((hp2.run(hp1.run(x)) + 0.4 * bp.run(x)) * env);
  }
  return out;
}

// Struck bell: inharmonic partials over a strong fundamental, higher ones dying faster, with a
// slowly beating twin of each partial and a short strike.
Channel bell(std::size_t n, double note, std::uint64_t seed) {
  Channel out(n);
  Noise rng{seed};
  const double f0 = midi_hz(note);
  struct Partial {
    double ratio, amp, decay;
  };
  const Partial partials[] = {{1.0, 1.0, 1.4},   {2.0, 0.42, 0.9},  {2.76, 0.3, 0.6},
                              {4.07, 0.16, 0.4}, {5.43, 0.12, 0.3}, {8.93, 0.06, 0.15}};
  Section strike = design("bp", f0 * 6, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    double v = 0;
    for (const Partial& p : partials) {
      const double f = f0 * p.ratio;
      // Leaves out partials near or above half the sample rate, which would fold back as false
      // tones. F4 reaches only about 3119 Hz, so this matters for much higher notes.
      if (f > 18000) continue;
      const double env = p.amp * std::exp(-t / p.decay);
      // The twin is 0.12% sharp, so the C4 fundamental beats at about 0.31 Hz and higher partials
      // beat proportionally faster.
      v += env * (std::sin(kTwoPi * f * t) + 0.35 * std::sin(kTwoPi * f * 1.0012 * t + 1.0));
    }
    const double attack = std::min(1.0, t / 0.002);
    v = attack * v + 0.25 * strike.run(rng.next()) * std::exp(-t / 0.008);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// A sung "ah": harmonics of a vibrato-carrying pitch, weighted by a falling source slope and the
// five formants of the vowel.
double vowel_ah(double f) {
  struct Formant {
    double freq, bw, gain_db;
  };
  static const Formant formants[] = {
      {800, 80, 0}, {1150, 90, -4}, {2800, 120, -20}, {3500, 130, -36}, {4950, 140, -60}};
  double g = 0;
  for (const Formant& fm : formants) {
    const double x = (f - fm.freq) / (fm.bw * 0.5);
    g += std::pow(10.0, fm.gain_db / 20.0) / std::sqrt(1 + x * x);
  }
  return g;
}

// Adds one voice to out rather than overwriting it, so the caller supplies a zeroed buffer to get
// the voice alone.
void sing(Channel& out, double note, double cents, double vib_rate, double vib_phase,
          double start_sec, Noise& rng) {
  const std::size_t n = out.size();
  const double f_base = midi_hz(note) * std::pow(2.0, cents / 1200.0);
  // Counted from the unmodulated pitch, so the number stays fixed while vibrato moves the
  // harmonics. Note 60 at 0 cents gets 19 harmonics, note 72 gets 9. Index 0 of amp is unused.
  const int harmonics = static_cast<int>(5200 / f_base);
  std::vector<double> amp(harmonics + 1, 0.0);
  double phase = rng.next() * kPi, drift = 0;
  const double total = n / kRate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = i / kRate;
    // Vibrato fades in after the onset, as singers do; a slow random drift keeps voices apart.
    if (i % 64 == 0) drift = 0.995 * drift + 0.0015 * rng.next();
    // Zero until 0.3 s after the voice starts, then growing over 0.8 s to 0.45% of the pitch,
    // roughly 8 cents either way.
    const double vib_depth = 0.0045 * std::min(1.0, std::max(0.0, (t - start_sec - 0.3) / 0.8));
    const double f0 =
        f_base * (1 + vib_depth * std::sin(kTwoPi * vib_rate * t + vib_phase) + drift * 0.3);
    // Weights are refreshed every 32 frames to save work, and frame 0 fills them before their
    // first use. The formants stay put while the harmonics slide beneath them, so vibrato also
    // changes the timbre.
    if (i % 32 == 0) {
      for (int k = 1; k <= harmonics; ++k) amp[k] = vowel_ah(k * f0) / k;
    }
    phase += kTwoPi * f0 / kRate;
    // Takes off exactly 1000 turns. As k is a whole number, sin(k * phase) is unaffected, and the
    // phase stays small enough to keep its precision.
    if (phase > kTwoPi * 1000) phase -= kTwoPi * 1000;
    double v = 0;
    for (int k = 1; k <= harmonics; ++k) v += amp[k] * std::sin(k * phase);
    const double rise = std::clamp((t - start_sec) / 0.45, 0.0, 1.0);
    const double fall = std::clamp((total - t) / 1.1, 0.0, 1.0);
    // Smoothstep on both ramps gives them zero slope at either end: a rise of 0.25 becomes 0.156,
    // and 0.5 stays 0.5.
    const double env = (rise * rise * (3 - 2 * rise)) * (fall * fall * (3 - 2 * fall));
    out[i] += static_cast<float>(v * env * (1 + 0.04 * std::sin(kTwoPi * 0.7 * t + vib_phase)));
  }
}

std::vector<Channel> choir(std::size_t n) {
  std::vector<Channel> chans(2, Channel(n, 0.0f));
  // One generator serves both channels, all singers and the breath noise, so adding or removing a
  // draw changes everything rendered after it.
  Noise rng{0x63686f6972ULL};
  const double notes[] = {60, 64, 67, 72};
  const double level[] = {1.0, 0.8, 0.8, 0.45};
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < 4; ++k) {
      for (int singer = 0; singer < 3; ++singer) {
        Channel voice(n, 0.0f);
        // Three singers sit 7 cents apart, and the channels lean 2.5 cents opposite ways for
        // width. The first singer on the left lands between -11.5 and -7.5 cents.
        const double cents = (singer - 1) * 7.0 + (ch ? 2.5 : -2.5) + rng.next() * 2;
        sing(voice, notes[k], cents, 5.0 + 0.9 * (rng.next() + 1) / 2, (rng.next() + 1) * kPi,
             0.02 * singer + 0.01 * k, rng);
        for (std::size_t i = 0; i < n; ++i) chans[ch][i] += static_cast<float>(voice[i] * level[k]);
      }
    }
    // Breath: a little noise through the first two formants.
    Section f1 = design("bp", 800, 4), f2 = design("bp", 1150, 4);
    for (std::size_t i = 0; i < n; ++i) {
      const double w = rng.next();
      chans[ch][i] += static_cast<float>(0.02 * (f1.run(w) + 0.6 * f2.run(w)) *
                                         std::min(1.0, i / (0.45 * kRate)));
    }
  }
  return chans;
}

// Needs at least one channel, and all of equal length, since the frame count comes from the first.
// The serial goes into the Ogg pages and therefore into the file's bytes.
bool encode(const std::string& path, const std::vector<Channel>& chans, int serial, float quality) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, static_cast<long>(chans.size()), 44100, quality) != 0) {
    std::fclose(f);
    return false;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  // The title is the file name without its folder. Without a slash, rfind gives npos, and adding 1
  // wraps to 0, which keeps the whole path.
  vorbis_comment_add_tag(&vc, "TITLE", path.substr(path.rfind('/') + 1).c_str());
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, serial);
  ogg_packet h0, h1, h2;
  vorbis_analysis_headerout(&vd, &vc, &h0, &h1, &h2);
  ogg_stream_packetin(&os, &h0);
  ogg_stream_packetin(&os, &h1);
  ogg_stream_packetin(&os, &h2);
  ogg_page og;
  // Flushing forces the three header packets out now, so that audio begins on a fresh page as Ogg
  // Vorbis requires.
  while (ogg_stream_flush(&os, &og) != 0) {
    std::fwrite(og.header, 1, og.header_len, f);
    std::fwrite(og.body, 1, og.body_len, f);
  }
  const std::size_t n = chans[0].size();
  std::size_t pos = 0;
  bool eos = false;
  while (!eos) {
    const std::size_t chunk = std::min<std::size_t>(4096, n - pos);
    if (chunk == 0) {
      // Writing zero frames tells the encoder that the input has ended, which makes it mark the
      // last packet. The kick's 66151 frames go in as 16 chunks of 4096 and one of 615 before
      // this.
      vorbis_analysis_wrote(&vd, 0);
    } else {
      float** buf = vorbis_analysis_buffer(&vd, static_cast<int>(chunk));
      for (std::size_t c = 0; c < chans.size(); ++c)
        std::copy(chans[c].begin() + pos, chans[c].begin() + pos + chunk, buf[c]);
      vorbis_analysis_wrote(&vd, static_cast<int>(chunk));
      pos += chunk;
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      // No packet is asked for here, because the bitrate manager takes the block and hands out the
      // packets below.
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet op;
      while (vorbis_bitrate_flushpacket(&vd, &op) != 0) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &og) != 0) {
          std::fwrite(og.header, 1, og.header_len, f);
          std::fwrite(og.body, 1, og.body_len, f);
          if (ogg_page_eos(&og)) eos = true;
        }
      }
    }
  }
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  // The info goes last, since the encoder state set up from it refers to it.
  vorbis_info_clear(&vi);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  struct Job {
    const char* name;
    std::vector<Channel> chans;
    float quality;
  };
  std::vector<Job> jobs;
  {
    std::vector<Channel> k{kick(66151)};
    finish(k, 0.85, 0.05);
    jobs.push_back({"drum-kick.ogg", k, 0.3f});
    std::vector<Channel> s{snare(22051)};
    finish(s, 0.7, 0.04);
    jobs.push_back({"drum-snare.ogg", s, 0.3f});
    std::vector<Channel> hc{hat(11025, 0.03, 0x686174ULL)};
    finish(hc, 0.8, 0.02);
    jobs.push_back({"drum-hat-closed.ogg", hc, 0.3f});
    std::vector<Channel> ho{hat(22051, 0.16, 0x686f70656eULL)};
    finish(ho, 0.8, 0.05);
    jobs.push_back({"drum-hat-open.ogg", ho, 0.3f});
  }
  const struct {
    const char* name;
    double note;
    std::size_t frames;
  } bells[] = {{"bell-C4.ogg", 60, 170440},
               {"bell-D4.ogg", 62, 145839},
               {"bell-E4.ogg", 64, 143142},
               {"bell-F4.ogg", 65, 149154}};
  for (const auto& b : bells) {
    // The note is added to the seed, so each bell has its own strike noise.
    std::vector<Channel> c{bell(b.frames, b.note, 0xbe11ULL + static_cast<std::uint64_t>(b.note))};
    finish(c, 0.8, 0.3);
    jobs.push_back({b.name, c, 0.2f});
  }
  {
    std::vector<Channel> c = choir(277954);
    finish(c, 0.7, 0.05);
    jobs.push_back({"choir-Cmaj.ogg", c, 0.2f});
  }
  // Serials follow the order of the jobs, so inserting or moving one changes the bytes of the
  // files after it.
  int serial = 0x51530001;
  for (const Job& j : jobs) {
    const std::string path = dir + "/" + j.name;
    // The folder must already exist, as fopen does not create it. A failure stops the run and
    // leaves the files written before it in place.
    if (!encode(path, j.chans, serial++, j.quality)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
