#include <utils/String16.h>
namespace android {
static const char16_t kEmpty[1] = {0};
String16::String16(const char*) : mString(kEmpty) {}
String16::~String16() {}
const char16_t* String16::string() const { return mString; }
size_t String16::size() const { return 0; }
}
