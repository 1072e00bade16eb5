#include "audio/samples.h"

#include <fmt/format.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

namespace {

struct MemorySource {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

std::size_t mem_read(void* out, std::size_t size, std::size_t count, void* src) {
  auto* m = static_cast<MemorySource*>(src);
  if (size == 0) return 0;
  const std::size_t items = std::min(count, (m->size - m->pos) / size);
  std::memcpy(out, m->data + m->pos, items * size);
  m->pos += items * size;
  return items;
}

const char* vorbis_error_text(long code) {
  switch (code) {
    case OV_EREAD:
      return "read error";
    case OV_EFAULT:
      return "internal decoder fault";
    case OV_EIMPL:
      return "unsupported stream feature";
    case OV_EINVAL:
      return "invalid stream state";
    case OV_ENOTVORBIS:
      return "not Ogg Vorbis data";
    case OV_EBADHEADER:
      return "invalid Vorbis header";
    case OV_EVERSION:
      return "unsupported Vorbis version";
    case OV_ENOTAUDIO:
      return "packet is not audio";
    case OV_EBADPACKET:
      return "invalid packet";
    case OV_EBADLINK:
      return "invalid stream link";
    case OV_ENOSEEK:
      return "stream not seekable";
    default:
      return "unknown error";
  }
}

}  // namespace

std::span<const unsigned char> sample_file_bytes(std::string_view name) noexcept {
  for (const SampleFile& f : sample_files()) {
    if (name == f.name) return {f.data, f.size};
  }
  return {};
}

Result<std::vector<float>> decode_ogg_mono(std::span<const unsigned char> bytes) {
  MemorySource src{bytes.data(), bytes.size(), 0};
  // Read as a stream, packet after packet, like a probe of a container: no seeking back and
  // forth over the data, and a chained file shows up as a change of logical stream.
  const ov_callbacks callbacks{mem_read, nullptr, nullptr, nullptr};
  OggVorbis_File vf;
  const int opened = ov_open_callbacks(&src, &vf, nullptr, 0, callbacks);
  if (opened != 0) {
    // A recognised Vorbis stream whose set-up headers cannot be used is the decoder's failure;
    // anything else means the bytes were not recognised.
    if (opened == OV_EBADHEADER || opened == OV_EVERSION || opened == OV_EIMPL) {
      return Error{fmt::format("decoder make failed: {}", vorbis_error_text(opened))};
    }
    return Error{fmt::format("probe failed: {}", vorbis_error_text(opened))};
  }
  struct Closer {
    OggVorbis_File* f;
    ~Closer() { ov_clear(f); }
  } closer{&vf};

  const vorbis_info* info = ov_info(&vf, -1);
  if (info == nullptr) return Error{"no default audio track"};
  const int channels = info->channels > 0 ? info->channels : 1;
  const float inv = 1.0f / static_cast<float>(channels);

  std::vector<float> out;
  int first_section = -1;
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    const long got = ov_read_float(&vf, &pcm, 4096, &section);
    if (got == 0) break;
    if (got == OV_HOLE) continue;  // damaged or missing data: skip it and read on
    if (got == OV_EBADLINK || got == OV_EREAD) {
      return Error{fmt::format("packet read failed: {}", vorbis_error_text(got))};
    }
    if (got < 0) return Error{fmt::format("decode failed: {}", vorbis_error_text(got))};
    // A chained file switches to a new logical stream whose parameters may differ.
    if (first_section < 0) first_section = section;
    if (section != first_section) return Error{"stream reset required"};
    if (channels == 1) {
      out.insert(out.end(), pcm[0], pcm[0] + got);
    } else {
      for (long i = 0; i < got; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += pcm[c][i];
        out.push_back(sum * inv);
      }
    }
  }
  if (out.empty()) return Error{"decoded zero samples"};
  return out;
}
