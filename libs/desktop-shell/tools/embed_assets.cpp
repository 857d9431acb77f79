// Build-time tool: compresses files with Brotli and writes a C++ source holding them.
//   embed_assets <out.cpp> <symbol> <root> <file>...
// Each file is stored under its path relative to <root> (with "/" separators).
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: embed_assets <out.cpp> <symbol> <root> <file>...\n");
    return 2;
  }
  const fs::path out_path = argv[1];
  const std::string symbol = argv[2];
  const fs::path root = fs::weakly_canonical(argv[3]);

  std::string out = "// Generated at build time; do not edit.\n#include \"desktop-shell/assets.hpp\"\n\n";
  std::string table;
  int index = 0;
  for (int i = 4; i < argc; ++i) {
    const fs::path file = fs::weakly_canonical(argv[i]);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), {});
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::vector<uint8_t> packed(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size, packed.data())) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", file.c_str());
      return 1;
    }
    out += "static const unsigned char kAsset" + std::to_string(index) + "[] = {";
    for (size_t b = 0; b < size; ++b) {
      if (b % 20 == 0) out += "\n ";
      out += std::to_string(packed[b]) + ",";
    }
    out += "\n};\n";
    const std::string rel = fs::relative(file, root).generic_string();
    table += "  {\"" + rel + "\", kAsset" + std::to_string(index) + ", " + std::to_string(size) + ", " +
             std::to_string(data.size()) + "},\n";
    ++index;
  }
  out += "\nstatic const kz::shell::EmbeddedAsset kTable[] = {\n" + table + "};\n\n";
  out += "std::span<const kz::shell::EmbeddedAsset> " + symbol + "() { return kTable; }\n";

  std::ofstream o(out_path, std::ios::binary | std::ios::trunc);
  o << out;
  return o ? 0 : 1;
}
