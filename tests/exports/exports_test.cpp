// The built library's dynamic symbol table defines exactly the public
// interface: 32 C++ functions, 10 C functions and 5 data objects; and it
// needs the platform's own libutils.
#include <cxxabi.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0) return name;  // a C name
    std::string text = plain;
    free(plain);
    return text;
}

std::string describe(unsigned char info, const char* name) {
    const char* kind = ELF32_ST_TYPE(info) == STT_FUNC     ? "function "
                       : ELF32_ST_TYPE(info) == STT_OBJECT ? "data "
                                                           : "other ";
    return kind + demangle(name);
}

template <typename T>
const T* at(const std::vector<char>& image, uint64_t offset, uint64_t count = 1) {
    if (offset > image.size() || count > (image.size() - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(image.data() + offset);
}

// The defined global and weak symbols of .dynsym, as "function name(args)" or "data name".
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> exportedSymbols(const std::vector<char>& image) {
    std::set<std::string> symbols;
    const Ehdr* header = at<Ehdr>(image, 0);
    const Shdr* sections = header ? at<Shdr>(image, header->e_shoff, header->e_shnum) : nullptr;
    if (!sections) return symbols;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Shdr& dynsym = sections[i];
        if (dynsym.sh_type != SHT_DYNSYM || dynsym.sh_link >= header->e_shnum) continue;
        const Shdr& strtab = sections[dynsym.sh_link];
        const Sym* syms = at<Sym>(image, dynsym.sh_offset, dynsym.sh_size / sizeof(Sym));
        const char* names = at<char>(image, strtab.sh_offset, strtab.sh_size);
        if (!syms || !names || strtab.sh_size == 0 || names[strtab.sh_size - 1] != '\0') continue;
        for (size_t k = 0; k < dynsym.sh_size / sizeof(Sym); ++k) {
            const Sym& s = syms[k];
            const unsigned bind = ELF32_ST_BIND(s.st_info);
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (s.st_name >= strtab.sh_size) continue;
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
        for (size_t k = 0; k < dynamic.sh_size / sizeof(Dyn); ++k)
            if (entries[k].d_tag == DT_NEEDED && entries[k].d_un.d_val < strtab.sh_size)
                needed.insert(names + entries[k].d_un.d_val);
    }
    return needed;
}

std::vector<char> readImage(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The demangled spelling of uint64_t* differs between the word sizes.
std::string uint64Pointer() {
    return std::is_same<uint64_t, unsigned long>::value ? "unsigned long*" : "unsigned long long*";
}

std::set<std::string> expectedSymbols() {
    const std::set<std::string> cxx = {
        "hstLibInit()",
        "hstInit(Hst*)",
        "hstInitClient(Hst*)",
        "hstInitClientDruIpc(Hst*)",
        "hstNeedHighMem(char const*)",
        "NegotiatePipeType(Hst*)",
        "hstDestroy(Hst*)",
        "hstLock(Hst*)",
        "hstUnlock(Hst*)",
        "hstAlloc(Hst*, int)",
        "hstAllocCopy(Hst*, void const*, unsigned int)",
        "hstWriteAllDirect(Hst*, void const*, int)",
        "hstFlush(Hst*)",
        "hstRecv(Hst*, int, unsigned char**)",
        "hstRecvCopy(Hst*, void*, int)",
        "hstSync(Hst*)",
        "hstFreeRecvBuf(Hst*)",
        "hstFreeSendBuf(Hst*)",
        "hstGetGlobalStats(" + uint64Pointer() + ", " + uint64Pointer() + ")",
        "hppAlloc(Hst*, int)",
        "hppFlush(Hst*)",
        "hppRecv(Hst*, int, unsigned char**)",
        "hppSync(Hst*)",
        "_hppNeedEnabled(char const*)",
        "DruUtilsTracingInit()",
        "DruLogPrint(int, char const*, char const*, ...)",
        "DruUtilsGetProcName(char*, int)",
        "DruUtilsEnumToStr(unsigned int)",
        "DruIsGl3DisabledApp(char const*)",
        "DruIsASTCApp(char const*)",
        "DruIsS3TCApp(char const*)",
        "DruIsPVRTCApp(char const*)",
    };
    const std::set<std::string> c = {
        "glSizeof",
        "glUtilsPackPointerData",
        "glUtilsWritePackPointerData",
        "glUtilsParamSize",
        "glUtilsPixelBitSize",
        "glUtilsCalcShaderSourceLen",
        "glUtilsPackStrings",
        "glUtilsColorAttachmentName",
        "glUtilsColorAttachmentIndex",
        "glUtilsIndirectStructSize",
    };
    const std::set<std::string> data = {
        "_DruTracingConfig",      "dru_log_fp", "gDruUtilsEnums", "g_hstTotalBytesRead",
        "g_hstTotalBytesWritten",
    };
    EXPECT_EQ(cxx.size(), 32u);
    EXPECT_EQ(c.size(), 10u);
    EXPECT_EQ(data.size(), 5u);
    std::set<std::string> all;
    for (const auto& f : cxx)
        all.insert("function " + f);
    for (const auto& f : c)
        all.insert("function " + f);
    for (const auto& d : data)
        all.insert("data " + d);
    return all;
}

TEST(ExportsTest, DynamicSymbolsAreExactlyThePublicInterface) {
    const std::vector<char> image = readImage(DRU_LIBRARY_FILE);
    ASSERT_GE(image.size(), sizeof(Elf32_Ehdr)) << DRU_LIBRARY_FILE;
    ASSERT_EQ(std::string(image.data(), SELFMAG), std::string(ELFMAG, SELFMAG));
    const std::set<std::string> exported =
        image[EI_CLASS] == ELFCLASS64 ? exportedSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image)
                                      : exportedSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
    const std::set<std::string> expected = expectedSymbols();
    for (const auto& name : exported)
        EXPECT_EQ(expected.count(name), 1u) << "exported too: " << name;
    for (const auto& name : expected)
        EXPECT_EQ(exported.count(name), 1u) << "missing: " << name;
}

// The platform's liblog and libutils by their own names; the stand-ins only
// for the libraries whose host builds cannot serve.
TEST(ExportsTest, NeedsThePlatformsLiblogAndLibutils) {
    const std::vector<char> image = readImage(DRU_LIBRARY_FILE);
    ASSERT_GE(image.size(), sizeof(Elf32_Ehdr)) << DRU_LIBRARY_FILE;
    const std::set<std::string> needed =
        image[EI_CLASS] == ELFCLASS64 ? neededLibraries<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(image)
                                      : neededLibraries<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(image);
    for (const char* lib : {"libutils.so.0", "liblog.so.0", "libcutils.so", "libkyrfilterapps.so"})
        EXPECT_EQ(needed.count(lib), 1u) << lib;
    for (const char* lib : {"libutils.so", "liblog.so"})
        EXPECT_EQ(needed.count(lib), 0u) << "a stand-in " << lib;
}

}  // namespace
