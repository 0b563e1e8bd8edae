// SPDX-License-Identifier: Apache-2.0
// The built library's dynamic symbol table defines exactly the public
// interface that lib/exports.map lists, 32 C++ functions, 10 C functions
// and 5 data objects; and it needs the platform's own libutils.
#include <cxxabi.h>
#include <elf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks a built shared library by parsing its ELF image directly and comparing the result with
// the linker's export list. The image is read whole into memory, and at() bounds-checks each table
// before the templates walk it, instantiated for 32-bit or 64-bit structures by the image's class
// byte. Symbols and list entries are both turned into text such as "function name(args)", so the
// comparison is between strings. Separate tests cover the list's size, the exported symbols, the
// PLT relocations and the needed libraries.
std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0) return name;  // a C name
    // __cxa_demangle returns a malloc'd buffer owned by the caller, so the text is copied before
    // it is freed.
    std::string text = plain;
    free(plain);
    return text;
}

// The type sits in the low four bits of st_info in both ELF classes, so the 32-bit macros serve
// 64-bit symbols as well.
std::string describe(unsigned char info, const char* name) {
    const char* kind = ELF32_ST_TYPE(info) == STT_FUNC     ? "function "
                       : ELF32_ST_TYPE(info) == STT_OBJECT ? "data "
                                                           : "other ";
    return kind + demangle(name);
}

template <typename T>
const T* at(const std::vector<char>& image, uint64_t offset, uint64_t count = 1) {
    // Dividing the remaining bytes avoids the overflow that offset + count * sizeof(T) could hit.
    // In a 100-byte image, a 40-byte header at offset 64 has 36 bytes left; 36 / 40 = 0, so a
    // count of 1 is refused.
    if (offset > image.size() || count > (image.size() - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(image.data() + offset);
}

// The defined global and weak symbols of .dynsym, as "function name(args)" or "data name".
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> exportedSymbols(const std::vector<char>& image) {
    std::set<std::string> symbols;
    const Ehdr* header = at<Ehdr>(image, 0);
    const Shdr* sections = header ? at<Shdr>(image, header->e_shoff, header->e_shnum) : nullptr;
    // An image too short for its header or section table gives an empty set, which the tests then
    // report as missing entries.
    if (!sections) return symbols;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Shdr& dynsym = sections[i];
        // For a dynamic symbol table, sh_link is the index of its string table, so it must lie
        // within the section count before it is used.
        if (dynsym.sh_type != SHT_DYNSYM || dynsym.sh_link >= header->e_shnum) continue;
        const Shdr& strtab = sections[dynsym.sh_link];
        const Sym* syms = at<Sym>(image, dynsym.sh_offset, dynsym.sh_size / sizeof(Sym));
        const char* names = at<char>(image, strtab.sh_offset, strtab.sh_size);
        // A final NUL guarantees that a name starting anywhere in the table also ends inside it.
        // The zero-size check comes first because the index is size - 1.
        if (!syms || !names || strtab.sh_size == 0 || names[strtab.sh_size - 1] != '\0') continue;
        for (size_t k = 0; k < dynsym.sh_size / sizeof(Sym); ++k) {
            const Sym& s = syms[k];
            const unsigned bind = ELF32_ST_BIND(s.st_info);
            // Undefined symbols are imports, and local ones are not visible to other objects.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (s.st_name >= strtab.sh_size) continue;
            // The set merges symbols that demangle to the same text, such as the variants of one
            // constructor.
            symbols.insert(describe(s.st_info, names + s.st_name));
        }
    }
    return symbols;
}

// The DT_NEEDED names of the dynamic section.
template <typename Ehdr, typename Shdr, typename Dyn>
std::set<std::string> neededLibraries(const std::vector<char>& image) {
    std::set<std::string> needed;
    const Ehdr* header = at<Ehdr>(image, 0);
    const Shdr* sections = header ? at<Shdr>(image, header->e_shoff, header->e_shnum) : nullptr;
    if (!sections) return needed;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Shdr& dynamic = sections[i];
        if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header->e_shnum) continue;
        const Shdr& strtab = sections[dynamic.sh_link];
        const Dyn* entries = at<Dyn>(image, dynamic.sh_offset, dynamic.sh_size / sizeof(Dyn));
        const char* names = at<char>(image, strtab.sh_offset, strtab.sh_size);
        if (!entries || !names || strtab.sh_size == 0 || names[strtab.sh_size - 1] != '\0')
            continue;
        // d_val is a string table offset only for DT_NEEDED; under other tags the same field holds
        // addresses, sizes or flags, so the tag is tested first.
        for (size_t k = 0; k < dynamic.sh_size / sizeof(Dyn); ++k)
            if (entries[k].d_tag == DT_NEEDED && entries[k].d_un.d_val < strtab.sh_size)
                needed.insert(names + entries[k].d_un.d_val);
    }
    return needed;
}

// The library's own symbols among those its PLT relocations bind: a call of
// one of its exports that leaves the library and comes back.
template <typename Ehdr, typename Shdr, typename Sym, typename Rel, typename SymOf>
std::vector<std::string> ownPltSymbols(const std::vector<char>& image, SymOf symOf) {
    std::vector<std::string> own;
    const Ehdr* header = at<Ehdr>(image, 0);
    const Shdr* sections = header ? at<Shdr>(image, header->e_shoff, header->e_shnum) : nullptr;
    // Problems are returned as text because the caller expects an empty vector; an unreadable
    // image would otherwise pass as having no such symbols.
    if (!sections || header->e_shstrndx >= header->e_shnum) return {"no section headers"};
    const Shdr& shstr = sections[header->e_shstrndx];
    const char* shnames = at<char>(image, shstr.sh_offset, shstr.sh_size);
    for (unsigned i = 0; shnames && i < header->e_shnum; ++i) {
        const Shdr& plt = sections[i];
        if (plt.sh_name >= shstr.sh_size || plt.sh_link >= header->e_shnum) continue;
        const std::string name = shnames + plt.sh_name;
        if (name != ".rela.plt" && name != ".rel.plt") continue;
        // Two links are followed: the relocation section points to its symbol table, and that
        // table to its strings.
        const Shdr& dynsym = sections[plt.sh_link];
        // An index out of range falls back to section 0, the reserved null section. Its size is
        // normally 0, so the st_name test below then rejects each name.
        const Shdr& strtab = sections[dynsym.sh_link < header->e_shnum ? dynsym.sh_link : 0];
        const Rel* rels = at<Rel>(image, plt.sh_offset, plt.sh_size / sizeof(Rel));
        const size_t nsyms = dynsym.sh_size / sizeof(Sym);
        const Sym* syms = at<Sym>(image, dynsym.sh_offset, nsyms);
        const char* names = at<char>(image, strtab.sh_offset, strtab.sh_size);
        if (!rels || !syms || !names) return {"unreadable " + name};
        for (size_t k = 0; k < plt.sh_size / sizeof(Rel); ++k) {
            // The symbol index lies in the upper 32 bits of r_info in 64-bit files but above the
            // low 8 bits in 32-bit ones, so the caller supplies the extraction.
            const size_t sym = symOf(rels[k].r_info);
            // A symbol with a section is defined by the library itself; an undefined one is an
            // ordinary import and is expected in the PLT.
            if (sym < nsyms && syms[sym].st_shndx != SHN_UNDEF &&
                syms[sym].st_name < strtab.sh_size)
                own.push_back(demangle(names + syms[sym].st_name));
        }
    }
    return own;
}

// A file that cannot be opened gives an empty vector, which the tests catch with their size
// assertion.
std::vector<char> readImage(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The interface as lib/exports.map lists it: "function name(args)" for the
// C++ functions of its extern "C++" block, "function name" for the C
// functions after it, "data name" below its data objects' comment. A name
// ending in '*' stands for the one symbol it matches (hstGetGlobalStats,
// whose uint64_t* is spelled differently at each word size).
struct ExportList {
    std::vector<std::string> cxx, c, data;
};

// Reduces a line to its entry, or to an empty string if it does not end in a semicolon. For
// example, four spaces followed by "f(int)"; in quotes becomes f(int), while an unquoted g;
// becomes g.
std::string entryName(std::string line) {
    line.erase(0, line.find_first_not_of(' '));
    if (line.empty() || line.back() != ';') return {};
    line.pop_back();
    if (line.size() >= 2 && line.front() == '"') line = line.substr(1, line.size() - 2);
    return line;
}

// Walks the list line by line, with two flags choosing the vector an entry goes to. An unreadable
// path gives an empty list, which the size test rejects.
ExportList readExportList(const char* path) {
    ExportList list;
    std::ifstream in(path);
    bool inCxx = false, inData = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("extern \"C++\" {") != std::string::npos) {
            inCxx = true;
        } else if (line.find("};") != std::string::npos && inCxx) {
            inCxx = false;
        } else if (line.find("/* data objects */") != std::string::npos) {
            inData = true;
        } else if (line.find("local:") != std::string::npos) {
            // Patterns after "local:" name hidden symbols, so reading on would count them as
            // exports.
            break;
        } else if (const std::string name = entryName(line); !name.empty()) {
            (inCxx ? list.cxx : inData ? list.data : list.c).push_back(name);
        }
    }
    return list;
}

// The prefixes must match those of describe, as the two sets are compared as plain text.
std::set<std::string> expectedSymbols(const ExportList& list) {
    std::set<std::string> all;
    for (const auto& f : list.cxx)
        all.insert("function " + f);
    for (const auto& f : list.c)
        all.insert("function " + f);
    for (const auto& d : list.data)
        all.insert("data " + d);
    return all;
}

// Whether the export list names symbol: exactly, or by a pattern's prefix.
bool listed(const std::set<std::string>& expected, const std::string& symbol) {
    // For an entry ending in '*', only the characters before the star are compared, so the kind
    // prefix still has to agree.
    for (const auto& e : expected)
        if (e == symbol ||
            (e.back() == '*' && symbol.compare(0, e.size() - 1, e, 0, e.size() - 1) == 0))
            return true;
    return false;
}

TEST(ExportsTest, TheExportListHoldsTheWholeInterface) {
    // Fixed counts catch a list that was misread or changed, which the comparison with the library
    // alone might not show.
    const ExportList list = readExportList(DRU_EXPORTS_MAP);
    EXPECT_EQ(list.cxx.size(), 32u);
    EXPECT_EQ(list.c.size(), 10u);
    EXPECT_EQ(list.data.size(), 5u);
}

TEST(ExportsTest, DynamicSymbolsAreExactlyThePublicInterface) {
    const std::vector<char> image = readImage(DRU_LIBRARY_FILE);
    ASSERT_GE(image.size(), sizeof(Elf32_Ehdr)) << DRU_LIBRARY_FILE;
    // Confirms the ELF magic before the class byte is used to choose the structure sizes.
    ASSERT_EQ(std::string(image.data(), SELFMAG), std::string(ELFMAG, SELFMAG));
    const std::set<std::string> exported =
        image[EI_CLASS] == ELFCLASS64 ? exportedSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image)
                                      : exportedSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
    const std::set<std::string> expected = expectedSymbols(readExportList(DRU_EXPORTS_MAP));
    // The comparison runs both ways: this loop finds exports that are not listed, the next one
    // entries without a symbol.
    for (const auto& name : exported)
        EXPECT_TRUE(listed(expected, name)) << "exported too: " << name;
    // Exactly one match is required, so a pattern that fits two symbols fails just as one that
    // fits none.
    for (const auto& name : expected)
        EXPECT_EQ(std::count_if(exported.begin(), exported.end(),
                                [&](const std::string& s) { return listed({name}, s); }),
                  1)
            << "missing: " << name;
}

// The library's calls of its own exports (hstFlush of hppFlush, the log
// sites of DruLogPrint, ...) bind inside it: none goes through the PLT.
TEST(ExportsTest, NoCallOfItsOwnGoesThroughThePlt) {
    const std::vector<char> image = readImage(DRU_LIBRARY_FILE);
    ASSERT_GE(image.size(), sizeof(Elf32_Ehdr)) << DRU_LIBRARY_FILE;
    const std::vector<std::string> own =
        image[EI_CLASS] == ELFCLASS64
            ? ownPltSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Rela>(
                  image, [](uint64_t info) { return size_t(ELF64_R_SYM(info)); })
            : ownPltSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Rel>(
                  image, [](uint32_t info) { return size_t(ELF32_R_SYM(info)); });
    EXPECT_THAT(own, ::testing::IsEmpty());
}

// The platform's liblog and libutils by their own names; the stand-ins only
// for the libraries whose host builds cannot serve.
TEST(ExportsTest, NeedsThePlatformsLiblogAndLibutils) {
    const std::vector<char> image = readImage(DRU_LIBRARY_FILE);
    ASSERT_GE(image.size(), sizeof(Elf32_Ehdr)) << DRU_LIBRARY_FILE;
    const std::set<std::string> needed =
        image[EI_CLASS] == ELFCLASS64 ? neededLibraries<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(image)
                                      : neededLibraries<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(image);
    // Names are matched whole, so "libutils.so.0" and "libutils.so" are different entries; the
    // next loop relies on this to rule out the unversioned ones.
    for (const char* lib : {"libutils.so.0", "liblog.so.0", "libcutils.so", "libkyrfilterapps.so"})
        EXPECT_EQ(needed.count(lib), 1u) << lib;
    for (const char* lib : {"libutils.so", "liblog.so"})
        EXPECT_EQ(needed.count(lib), 0u) << "a stand-in " << lib;
}

}  // namespace
