// SPDX-License-Identifier: Apache-2.0
// System properties stand-in: "key=value" lines of the file that
// DRU_PROPERTY_FILE names, read afresh on every call so that a test can
// change a property between two reads. Lines starting with '#' and blank
// lines are skipped; a later line for the same key wins.
#include <cutils/properties.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

void chompLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
}

// Far more than any property file holds; a larger one is no property file.
constexpr off_t kMaxPropertyFile = 1 << 16;

// The property file, opened without blocking and kept only when it is a
// regular file of at most kMaxPropertyFile bytes: a device or a FIFO named
// there would never end or never begin. Any other is refused in one line,
// once, and reads as missing.
FILE* openPropertyFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPropertyFile) {
        FILE* file = fdopen(fd, "r");
        if (file) return file;
    }
    close(fd);
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        fprintf(stderr,
                "properties: DRU_PROPERTY_FILE=%s refused; it takes a regular file of at most %ld "
                "bytes\n",
                path, static_cast<long>(kMaxPropertyFile));
    return nullptr;
}

// The value of key in the property file, empty when the file or the key is missing.
std::string lookUp(const char* key) {
    const char* path = getenv("DRU_PROPERTY_FILE");
    if (!path || !key) return std::string();
    FILE* file = openPropertyFile(path);
    if (!file) return std::string();
    std::string value;
    char* raw = nullptr;
    size_t cap = 0;
    while (getline(&raw, &cap, file) >= 0) {
        std::string line(raw);
        chompLineEnd(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, eq, key) == 0) value = line.substr(eq + 1);
    }
    free(raw);
    fclose(file);
    return value;
}

// Copies at most PROPERTY_VALUE_MAX - 1 bytes and terminates the value.
int store(char* value, const char* text) {
    const size_t len = strnlen(text, PROPERTY_VALUE_MAX - 1);
    memcpy(value, text, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

// As on the platform, an empty value counts as unset.
extern "C" int property_get(const char* key, char* value, const char* default_value) {
    const std::string found = lookUp(key);
    if (!found.empty()) return store(value, found.c_str());
    return store(value, default_value ? default_value : "");
}
