/*
 * Finds out whether an ELF library defines a function by reading its section headers, dynamic
 * symbols and their names from disk, so none of the library's code runs. library_exports_any
 * checks the file and its identification bytes, then picks the 64-bit or 32-bit form of one shared
 * template. Offsets and sizes taken from the file pass through read_at, which refuses a range
 * beyond its end. Failures of every sort come out as false.
 */
#include "plugins/catalogue/scanner/library_exports.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace qm::plugins {

namespace {

// A symbol or string table larger than this is no plug-in's: refused
// rather than read.
constexpr std::uint64_t MAX_TABLE_BYTES = 32ull * 1024 * 1024;
// Limits the section header array: 4096 entries of 64 bytes are 256 KiB in the 64-bit format.
constexpr std::uint16_t MAX_SECTIONS = 4096;

// Closes the descriptor on each early return and when an allocation throws.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// The range test subtracts instead of adding, because offset + size could wrap. With a file of 100
// bytes, offset 90 and size 20 fail, as 20 > 10.
bool read_at(int fd, void* out, std::uint64_t size, std::uint64_t offset, std::uint64_t file_size) {
  if (offset > file_size || size > file_size - offset) return false;
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::uint64_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The ELF class's types, 64-bit or 32-bit.
template <typename Ehdr, typename Shdr, typename Sym, int Bind(unsigned char), int Type(unsigned char)>
bool exports_any(int fd, std::uint64_t file_size, std::initializer_list<std::string_view> names) {
  Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0, file_size)) return false;
  if (header.e_type != ET_DYN || header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 ||
      header.e_shnum > MAX_SECTIONS)
    return false;
  std::vector<Shdr> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sizeof(Shdr) * sections.size(), header.e_shoff, file_size)) return false;
  for (const Shdr& table : sections) {
    // sh_link is the index of the string table that holds these symbols' names, so it must be in
    // range before it is used.
    if (table.sh_type != SHT_DYNSYM || table.sh_entsize != sizeof(Sym) || table.sh_link >= sections.size()) continue;
    const Shdr& strings = sections[table.sh_link];
    if (strings.sh_type != SHT_STRTAB || table.sh_size > MAX_TABLE_BYTES || strings.sh_size > MAX_TABLE_BYTES)
      return false;
    std::vector<Sym> symbols(table.sh_size / sizeof(Sym));
    // The extra zero byte ends a name that runs to the end of the table unterminated.
    std::vector<char> text(strings.sh_size + 1, '\0');
    if (!read_at(fd, symbols.data(), symbols.size() * sizeof(Sym), table.sh_offset, file_size) ||
        !read_at(fd, text.data(), strings.sh_size, strings.sh_offset, file_size))
      return false;
    for (const Sym& symbol : symbols) {
      // Undefined symbols are imports, which the library needs rather than offers.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size) continue;
      const int bind = Bind(symbol.st_info);
      if ((bind != STB_GLOBAL && bind != STB_WEAK) || Type(symbol.st_info) != STT_FUNC) continue;
      const std::string_view name(text.data() + symbol.st_name);
      for (std::string_view wanted : names) {
        if (name == wanted) return true;
      }
    }
  }
  return false;
}

// The ELF macros cannot be template arguments, so functions wrap them.
int bind64(unsigned char info) { return ELF64_ST_BIND(info); }
int type64(unsigned char info) { return ELF64_ST_TYPE(info); }
int bind32(unsigned char info) { return ELF32_ST_BIND(info); }
int type32(unsigned char info) { return ELF32_ST_TYPE(info); }

}  // namespace

bool library_exports_any(const std::string& path, std::initializer_list<std::string_view> names) noexcept {
  try {
    File file;
    // Never blocks on a pipe or a device named like a library.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file.fd < 0) return false;
    struct stat info {};
    // Asked of the open descriptor, so type and size belong to the very file that is read.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // These bytes have the same layout in both classes, so they can be read before the header type
    // is known.
    unsigned char ident[EI_NIDENT] = {};
    if (!read_at(file.fd, ident, sizeof ident, 0, size) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    if (ident[EI_DATA] != ELFDATA2LSB) return false;  // the byte order of the machines this runs on
    if (ident[EI_CLASS] == ELFCLASS64)
      return exports_any<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64, type64>(file.fd, size, names);
    if (ident[EI_CLASS] == ELFCLASS32)
      return exports_any<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32, type32>(file.fd, size, names);
    return false;
  } catch (...) {
    return false;
  }
}

bool is_vst2_library(const std::string& path) noexcept {
  return library_exports_any(path, {VST2_ENTRY_POINTS[0], VST2_ENTRY_POINTS[1]});
}

}  // namespace qm::plugins
