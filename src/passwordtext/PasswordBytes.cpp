#include "PasswordBytes.h"

#include <dlfcn.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

// ICU names its functions with its version (unorm2_normalize_72, ...); the
// headers map the plain names to those, and this spells them as text.
#define VEK_SYMBOL_NAME(function) VEK_SYMBOL_TEXT(function)
#define VEK_SYMBOL_TEXT(name) #name

// ICU is opened only for a password with a character beyond ASCII, which is
// composed already as it stands. A run of vekcrypt that does not need the
// library keeps its megabyte of memory out of the way of the files.
struct Icu {
    decltype(&unorm2_getNFCInstance) GetNFCInstance;
    decltype(&unorm2_normalize) Normalize;
    decltype(&u_strFromUTF8WithSub) FromUTF8;
    decltype(&u_strToUTF8) ToUTF8;
};

template <typename Function> void Bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) {
        throw std::runtime_error(std::string("Unicode support lacks ") + name);
    }
}

const Icu& LoadIcu() {
    static const Icu icu = [] {
        void* library = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw std::runtime_error("Unicode support (libicuuc " U_ICU_VERSION_SHORT
                                     ") is missing: " + std::string(dlerror()));
        }
        Icu bound{};
        Bind(library, VEK_SYMBOL_NAME(unorm2_getNFCInstance), bound.GetNFCInstance);
        Bind(library, VEK_SYMBOL_NAME(unorm2_normalize), bound.Normalize);
        Bind(library, VEK_SYMBOL_NAME(u_strFromUTF8WithSub), bound.FromUTF8);
        Bind(library, VEK_SYMBOL_NAME(u_strToUTF8), bound.ToUTF8);
        return bound;
    }();
    return icu;
}

void Check(UErrorCode status) {
    if (U_FAILURE(status)) {
        throw std::runtime_error("The password could not be normalised (ICU error " +
                                 std::to_string(status) + ")");
    }
}

} // namespace

std::string PasswordBytes(const std::string& typed) {
    if (std::all_of(typed.begin(), typed.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return typed;
    }
    const Icu& icu = LoadIcu();
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = icu.GetNFCInstance(&status);
    Check(status);

    // Invalid UTF-8 becomes U+FFFD, as everywhere else that reads such text.
    std::vector<UChar> utf16(typed.size() + 1);
    std::int32_t length = 0;
    icu.FromUTF8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &length, typed.data(),
                 static_cast<std::int32_t>(typed.size()), 0xFFFD, nullptr, &status);
    Check(status);
    // Composition never lengthens text beyond a few times its size; ask ICU
    // again with the exact room if it does.
    std::vector<UChar> composed(static_cast<std::size_t>(length) * 3 + 16);
    std::int32_t composedLength =
        icu.Normalize(nfc, utf16.data(), length, composed.data(),
                      static_cast<std::int32_t>(composed.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        composed.resize(static_cast<std::size_t>(composedLength));
        composedLength = icu.Normalize(nfc, utf16.data(), length, composed.data(),
                                       composedLength, &status);
    }
    Check(status);

    std::int32_t bytesLength = 0;
    status = U_ZERO_ERROR;
    icu.ToUTF8(nullptr, 0, &bytesLength, composed.data(), composedLength, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) {
        Check(status);
    }
    std::string bytes(static_cast<std::size_t>(bytesLength), '\0');
    status = U_ZERO_ERROR;
    icu.ToUTF8(bytes.data(), bytesLength, &bytesLength, composed.data(), composedLength, &status);
    // The exact length leaves no room for a terminating zero, which ICU reports as a warning.
    if (status != U_STRING_NOT_TERMINATED_WARNING) {
        Check(status);
    }
    return bytes;
}
