// Build-time tool: writes a C++ source that holds the bytes of the given sample files, so the
// engine carries its samples inside the program and reads no file at run time.
//   quenvar_embed_samples OUT.cpp NAME=PATH...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.cpp NAME=PATH...\n", argv[0]);
    return 2;
  }
  std::string out =
      "// Generated from dist/samples at build time; do not edit.\n"
      "#include \"audio/samples.h\"\n\nnamespace {\n";
  std::string table;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    const std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    out += "const unsigned char k" + std::to_string(i) + "[] = {";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k % 24 == 0) out += "\n";
      out += std::to_string(bytes[k]) + ",";
    }
    out += "\n};\n";
    table +=
        "    {\"" + name + "\", k" + std::to_string(i) + ", sizeof k" + std::to_string(i) + "},\n";
  }
  out += "const SampleFile kFiles[] = {\n" + table +
         "};\n}  // namespace\n\n"
         "std::span<const SampleFile> sample_files() noexcept { return kFiles; }\n";
  std::ofstream o(argv[1], std::ios::binary);
  o << out;
  return o ? 0 : 1;
}
