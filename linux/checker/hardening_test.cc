// The root-run checker (quillmoor-agent), the PAM module and pam-probe are
// built hardened: these tests read the built files' ELF headers, program
// headers, dynamic section and dynamic symbols to see that it took.

#if defined(__linux__)

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {
namespace {

// What the tests look at in one ELF file of this machine's class.
struct ElfFacts {
  uint16_t type = ET_NONE;
  bool relro = false;                      // a PT_GNU_RELRO segment
  bool bindNow = false;                    // DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW
  bool pieFlag = false;                    // DF_1_PIE
  std::optional<bool> execStack;           // PT_GNU_STACK's PF_X; none without one
  std::set<std::string> undefinedSymbols;  // the dynamic symbols it imports
};

// Reads `path`, refusing anything but a well-formed ELF file of the
// machine's own class whose tables lie inside the file.
std::optional<ElfFacts> readElf(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "can't open " + path;
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  // Reads `n` bytes at `offset` into `out` when they lie inside the file.
  // The programs run to a hundred megabytes of debug information, so only
  // the headers and tables are read.
  auto readAt = [&in, size](uint64_t offset, void* out, uint64_t n) {
    if (offset > size || size - offset < n) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
  };
  auto at = [&readAt]<typename T>(uint64_t offset, T& out) {
    return readAt(offset, &out, sizeof(T));
  };

  ElfW(Ehdr) header;
  if (!at(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    why = path + " is not an ELF file of this machine's class";
    return std::nullopt;
  }
  ElfFacts facts;
  facts.type = header.e_type;

  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    if (!at(header.e_phoff + uint64_t{i} * header.e_phentsize, segment)) {
      why = path + ": program header outside the file";
      return std::nullopt;
    }
    if (segment.p_type == PT_GNU_RELRO) facts.relro = true;
    if (segment.p_type == PT_GNU_STACK) facts.execStack = (segment.p_flags & PF_X) != 0;
    if (segment.p_type != PT_DYNAMIC) continue;
    for (uint64_t off = 0; off + sizeof(ElfW(Dyn)) <= segment.p_filesz; off += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) entry;
      if (!at(segment.p_offset + off, entry)) {
        why = path + ": dynamic section outside the file";
        return std::nullopt;
      }
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_BIND_NOW) facts.bindNow = true;
      if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW) != 0) facts.bindNow = true;
      if (entry.d_tag == DT_FLAGS_1) {
        if ((entry.d_un.d_val & DF_1_NOW) != 0) facts.bindNow = true;
        if ((entry.d_un.d_val & DF_1_PIE) != 0) facts.pieFlag = true;
      }
    }
  }

  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    if (!at(header.e_shoff + uint64_t{i} * header.e_shentsize, sections[i])) {
      why = path + ": section header outside the file";
      return std::nullopt;
    }
  }
  for (const ElfW(Shdr) & symbols : sections) {
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= sections.size()) continue;
    const ElfW(Shdr)& table = sections[symbols.sh_link];
    std::string names;
    if (table.sh_size <= size) names.resize(table.sh_size);
    if (names.size() != table.sh_size || !readAt(table.sh_offset, names.data(), names.size())) {
      why = path + ": dynamic symbol names outside the file";
      return std::nullopt;
    }
    for (uint64_t off = 0; off + sizeof(ElfW(Sym)) <= symbols.sh_size; off += sizeof(ElfW(Sym))) {
      ElfW(Sym) symbol;
      if (!at(symbols.sh_offset + off, symbol) || symbol.st_name >= names.size()) {
        why = path + ": dynamic symbol outside the file";
        return std::nullopt;
      }
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0) continue;
      facts.undefinedSymbols.emplace(names.c_str() + symbol.st_name);
    }
  }
  return facts;
}

// The fortified variants of library calls: __memcpy_chk, __snprintf_chk ...
// (the stack protector's __stack_chk_fail is not one of them).
bool callsFortifiedFunctions(const ElfFacts& facts) {
  for (const std::string& name : facts.undefinedSymbols) {
    if (name.starts_with("__") && name.ends_with("_chk") && name != "__stack_chk_fail") {
      return true;
    }
  }
  return false;
}

TEST(HardeningTest, RootRunFilesAreHardened) {
  struct Case {
    const char* path;
    bool program;  // a program rather than a loadable module
  };
  for (const Case& c :
       {Case{QM_AGENT_PROGRAM, true}, Case{QM_PAM_PROBE, true}, Case{QM_PAM_MODULE, false}}) {
    SCOPED_TRACE(c.path);
    std::string why;
    std::optional<ElfFacts> facts = readElf(c.path, why);
    ASSERT_TRUE(facts.has_value()) << why;
    // Programs are position independent: shared objects that the loader
    // places at a random address, not fixed-address executables.
    EXPECT_EQ(facts->type, ET_DYN);
    if (c.program) {
      EXPECT_TRUE(facts->pieFlag) << "not linked as a position-independent program";
    }
    EXPECT_TRUE(facts->relro) << "no read-only relocations (GNU_RELRO)";
    EXPECT_TRUE(facts->bindNow) << "symbols are bound lazily, so the relocations stay writable";
    ASSERT_TRUE(facts->execStack.has_value()) << "no GNU_STACK header: the stack may be executable";
    EXPECT_FALSE(*facts->execStack) << "the stack is executable";
    EXPECT_TRUE(facts->undefinedSymbols.contains("__stack_chk_fail"))
        << "no function carries a stack canary";
    if (QM_FORTIFY) {
      EXPECT_TRUE(callsFortifiedFunctions(*facts)) << "no fortified library call";
    }
  }
}

TEST(HardeningTest, RefusesWhatIsNotAnElfFile) {
  std::string why;
  EXPECT_FALSE(readElf(QM_SOURCE_DIR "/linux/checker/hardening_test.cc", why).has_value());
  EXPECT_NE(why.find("not an ELF file"), std::string::npos) << why;
  EXPECT_FALSE(readElf(QM_SOURCE_DIR "/no/such/file", why).has_value());
  EXPECT_NE(why.find("can't open"), std::string::npos) << why;
}

}  // namespace
}  // namespace qm

#endif  // __linux__
