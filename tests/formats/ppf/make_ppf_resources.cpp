// qm_make_ppf_resources <resources folder>: writes the PPF writer's shipped
// data files from our own generators (nothing is taken from a vendor's
// product): branding/pack-icon.png and the template voice skeletons.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "formats/ppf/ppf_icon.hpp"
#include "ppf_resource_maker.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qm_make_ppf_resources <resources folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  try {
    for (const auto& [name, bytes] : qm::formats::ppf::resources::all()) {
      const auto path = root / name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
