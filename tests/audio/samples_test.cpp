/*
 * Checks the sound files built into the program and the decoder that turns Ogg Vorbis bytes into
 * mono floats. The built-in files are compared with those on disk, decoded, and then judged by ear
 * in numbers: tone_power measures the energy at chosen pitches to tell that each sound is the one
 * expected. Decoder failures are provoked with streams made by encode_tone, which are then left
 * empty, joined or damaged.
 */
#include "audio/samples.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/drums.h"
#include "audio/layers.h"
#include "support/test_env.h"

namespace {

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A valid Ogg Vorbis stream (headers and end of stream) holding `frames` frames of a tone.
std::vector<unsigned char> encode_tone(int frames, int serial) {
  // The serial number tells logical streams apart, so two streams that are to be joined need
  // different ones.
  std::vector<unsigned char> out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  vorbis_encode_init_vbr(&vi, 1, 44100, 0.1f);
  vorbis_comment vc;
  vorbis_comment_init(&vc);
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
  // The flush loop after this empties the three header packets onto pages of their own, since
  // Vorbis audio has to begin on a fresh page.
  auto put = [&] {
    out.insert(out.end(), og.header, og.header + og.header_len);
    out.insert(out.end(), og.body, og.body + og.body_len);
  };
  while (ogg_stream_flush(&os, &og) != 0) put();
  if (frames > 0) {
    float** buf = vorbis_analysis_buffer(&vd, frames);
    for (int i = 0; i < frames; ++i) buf[0][i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    vorbis_analysis_wrote(&vd, frames);
  }
  // Writing zero samples marks the end of the input. Without it the encoder would hold back the
  // last blocks and no page would carry the end-of-stream flag that the loop below looks for.
  vorbis_analysis_wrote(&vd, 0);
  bool eos = false;
  while (!eos && vorbis_analysis_blockout(&vd, &vb) == 1) {
    vorbis_analysis(&vb, nullptr);
    vorbis_bitrate_addblock(&vb);
    ogg_packet op;
    while (vorbis_bitrate_flushpacket(&vd, &op) != 0) {
      ogg_stream_packetin(&os, &op);
      while (ogg_stream_pageout(&os, &og) != 0) {
        put();
        eos = eos || ogg_page_eos(&og);
      }
    }
  }
  while (ogg_stream_flush(&os, &og) != 0) put();
  // The block goes before the dsp state it was made from, and the info last, since the dsp state
  // refers to it.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

// Energy of x at freq (Goertzel), per sample.
double tone_power(const std::vector<float>& x, std::size_t from, std::size_t n, double freq) {
  // The rate is fixed at 44100, so a sound of another rate would be measured at the wrong pitch.
  // Over n samples the filter separates pitches about 44100 / n Hz apart: 2 Hz for n = 22050.
  const double w = 2.0 * M_PI * freq / 44100.0, c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n);
}

// Note 69 is 440 Hz and twelve notes double it, so note 60 gives about 261.6 Hz.
double midi_hz(int note) {
  return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

}  // namespace

TEST(SampleFiles, CompiledInBytesEqualTheFilesInDistSamples) {
  ASSERT_EQ(sample_files().size(), 9u);
  for (const SampleFile& f : sample_files()) {
    const auto disk = read_bytes(source_dir() + "/dist/samples/" + f.name + ".ogg");
    ASSERT_FALSE(disk.empty()) << f.name;
    EXPECT_EQ(std::vector<unsigned char>(f.data, f.data + f.size), disk) << f.name;
  }
}

// The counts are frames after mixing to mono, so the two-channel choir counts once per pair of
// samples. Being exact, they catch a decoder that drops or adds even one frame at either end.
TEST(SampleFiles, EachFileDecodesToItsFrameCount) {
  const struct {
    const char* name;
    std::size_t frames;
  } cases[] = {{"drum-kick", 66151},     {"drum-snare", 22051}, {"drum-hat-closed", 11025},
               {"drum-hat-open", 22051}, {"bell-C4", 170440},   {"bell-D4", 145839},
               {"bell-E4", 143142},      {"bell-F4", 149154},   {"choir-Cmaj", 277954}};
  for (const auto& c : cases) {
    const auto r = decode_ogg_mono(sample_file_bytes(c.name));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->size(), c.frames) << c.name;
  }
}

TEST(SampleFiles, EachBellsStrongestPitchIsItsNoteAndTheChoirSingsCMajor) {
  const auto layers = load_layer_samples();
  ASSERT_TRUE(layers.ok()) << layers.error();
  for (int k = 0; k < 4; ++k) {
    const std::vector<float>& b = layers->bells[k];
    int best = 0;
    double best_power = -1;
    for (int note = 40; note <= 90; ++note) {
      // The window is half a second and skips the first 2000 samples, where the note begins. Its 2
      // Hz resolution is enough even at note 40, whose upper neighbour is about 5 Hz away.
      const double p = tone_power(b, 2000, 22050, midi_hz(note));
      // Starting from -1 lets the first note win whatever its power, and a tie keeps the lower
      // note.
      if (p > best_power) best_power = p, best = note;
    }
    EXPECT_EQ(best, static_cast<int>(layers->bell_notes[k])) << "bell " << k;
  }
  // C, E and G each stand far above the notes of the chord that are not sung.
  const std::vector<float>& choir = layers->choir;
  // 60, 64 and 67 are C, E and G; the other list holds the notes between them. The window runs
  // from second 1 to second 3.
  for (int in : {60, 64, 67}) {
    for (int out : {61, 62, 63, 65, 66, 68}) {
      EXPECT_GT(tone_power(choir, 44100, 88200, midi_hz(in)),
                10 * tone_power(choir, 44100, 88200, midi_hz(out)))
          << in << " vs " << out;
    }
  }
}

TEST(SampleFiles, TheKickIsLowAndPunchyAndTheHatsAreBright) {
  const auto drums = load_drum_samples();
  ASSERT_TRUE(drums.ok()) << drums.error();
  const std::vector<float>& kick = drums->buffers[0];
  // Most of the kick's energy in its first tenth of a second sits below 200 Hz.
  EXPECT_GT(tone_power(kick, 0, 4410, 60) + tone_power(kick, 0, 4410, 100),
            20 * tone_power(kick, 0, 4410, 2000));
  float peak = 0;
  // 2205 samples are the first 50 ms, so the kick has to reach its peak early.
  for (std::size_t i = 0; i < 2205; ++i) peak = std::max(peak, std::fabs(kick[i]));
  EXPECT_GT(peak, 0.7f);
  for (int h : {2, 3}) {
    const std::vector<float>& hat = drums->buffers[h];
    EXPECT_GT(tone_power(hat, 0, 2205, 9000), 20 * tone_power(hat, 0, 2205, 200)) << h;
  }
}

TEST(DecodeOggMono, CraftedInputsGiveTheirErrorTexts) {
  const std::string not_ogg = "RIFF....WAVEfmt this is no Ogg stream at all";
  const std::vector<unsigned char> garbage(not_ogg.begin(), not_ogg.end());
  const auto r1 = decode_ogg_mono(garbage);
  ASSERT_FALSE(r1.ok());
  // Finding the prefix at position 0 leaves the rest of the message free to vary.
  EXPECT_EQ(r1.error().rfind("probe failed: ", 0), 0u) << r1.error();

  const auto r2 = decode_ogg_mono({});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().rfind("probe failed: ", 0), 0u) << r2.error();

  // The headers are complete here, so the stream passes the probe and fails only because no audio
  // follows them.
  const auto r3 = decode_ogg_mono(encode_tone(0, 7));

  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), "decoded zero samples");

  // Two files back to back: the second logical stream needs a new decoder.
  auto chained = encode_tone(3000, 1);
  const auto second = encode_tone(3000, 2);
  chained.insert(chained.end(), second.begin(), second.end());
  const auto r4 = decode_ogg_mono(chained);
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error(), "stream reset required");
}

TEST(DecodeOggMono, AStreamDecodesToItsExactLengthAndADamagedPacketIsSkipped) {
  auto bytes = encode_tone(400000, 3);
  const auto whole = decode_ogg_mono(bytes);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), 400000u);
  // Damage the body of a page in the middle of the audio: it is dropped, the rest decodes.
  std::vector<std::size_t> pages;
  // Every Ogg page starts with the bytes OggS, so the matches give the page starts.
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::equal(bytes.begin() + i, bytes.begin() + i + 4, "OggS")) pages.push_back(i);
  }
  ASSERT_GE(pages.size(), 6u);
  const std::size_t at = pages[pages.size() / 2] + 100;
  // XOR with a value other than 0 changes all 40 bytes, so the page no longer matches its
  // checksum. At least six pages were required above, which leaves intact audio on both sides.
  for (std::size_t i = at; i < at + 40; ++i) bytes[i] ^= 0x5A;
  const auto damaged = decode_ogg_mono(bytes);
  ASSERT_TRUE(damaged.ok()) << damaged.error();
  EXPECT_GT(damaged->size(), 200000u);
  EXPECT_LT(damaged->size(), 400000u);
}

TEST(DecodeOggMono, TwoChannelsAreAveragedFrameByFrame) {
  const auto mono = decode_ogg_mono(sample_file_bytes("choir-Cmaj"));
  ASSERT_TRUE(mono.ok());
  // Decode the same file per channel with the library to compare.
  OggVorbis_File vf;
  const auto bytes = sample_file_bytes("choir-Cmaj");
  // The stream reads straight from this memory, so it has to stay alive until ov_clear, which also
  // closes the FILE. Read mode is what makes casting away const acceptable.
  FILE* f = fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
  ASSERT_EQ(ov_open(f, &vf, nullptr, 0), 0);
  std::vector<float> avg;
  int section = 0;
  float** pcm = nullptr;
  long got;
  while ((got = ov_read_float(&vf, &pcm, 4096, &section)) > 0) {
    for (long i = 0; i < got; ++i) avg.push_back((pcm[0][i] + pcm[1][i]) * 0.5f);
  }
  ov_clear(&vf);
  // Exact equality holds only if the decoder also adds the two channels and then halves in single
  // precision.
  EXPECT_EQ(mono.value(), avg);
}
