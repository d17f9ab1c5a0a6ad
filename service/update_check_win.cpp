#include "service/update_check.hpp"

#include "service/version_number.hpp"
#include "settings/path_text.hpp"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <winver.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNINSTALL_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCompanion";

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::string hex_code(LONG code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// WinVerifyTrust's verdict on one file, and the certificate that signed it when it holds.
struct Signature {
    LONG status = TRUST_E_NOSIGNATURE;
    std::vector<unsigned char> leaf;  // the signer's certificate, encoded
};

// The verification's state stays open while the signer is read, and is closed on every path.
class TrustCheck {
public:
    // With `handle`, the file's bytes are read through it rather than opened again by name.
    explicit TrustCheck(const fs::path& file, HANDLE handle = nullptr) : _path(file.wstring()) {
        _file.cbStruct = sizeof _file;
        _file.pcwszFilePath = _path.c_str();
        _file.hFile = handle;
        _data.cbStruct = sizeof _data;
        _data.dwUIChoice = WTD_UI_NONE;
        _data.fdwRevocationChecks = WTD_REVOKE_NONE;
        _data.dwUnionChoice = WTD_CHOICE_FILE;
        _data.pFile = &_file;
        _data.dwStateAction = WTD_STATEACTION_VERIFY;
        status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &_action, &_data);
    }
    ~TrustCheck() {
        _data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &_action, &_data);
    }
    TrustCheck(const TrustCheck&) = delete;
    TrustCheck& operator=(const TrustCheck&) = delete;

    // The leaf certificate of the first signer; empty when it cannot be read.
    std::vector<unsigned char> leaf() const {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(_data.hWVTStateData);
        if (provider == nullptr) return {};
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        if (signer == nullptr) return {};
        CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
        if (cert == nullptr || cert->pCert == nullptr) return {};
        const BYTE* bytes = cert->pCert->pbCertEncoded;
        return {bytes, bytes + cert->pCert->cbCertEncoded};
    }

    LONG status = TRUST_E_NOSIGNATURE;

private:
    std::wstring _path;
    GUID _action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO _file{};
    WINTRUST_DATA _data{};
};

Signature signature_of(const fs::path& file, HANDLE handle = nullptr) {
    const TrustCheck check(file, handle);
    Signature signature;
    signature.status = check.status;
    if (check.status == ERROR_SUCCESS) signature.leaf = check.leaf();
    return signature;
}

// Why a signature does not hold, for `whose` ("the download's", "the program's").
std::string signature_problem(LONG status, const std::string& whose, const std::string& what) {
    switch (status) {
        case TRUST_E_NOSIGNATURE:
        case TRUST_E_SUBJECT_FORM_UNKNOWN:
        case TRUST_E_PROVIDER_UNKNOWN:
            return what + " is not signed";
        case TRUST_E_BAD_DIGEST:
            return whose + " signature is not valid";
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
        case TRUST_E_EXPLICIT_DISTRUST:
        case CERT_E_UNTRUSTEDTESTROOT:
        case CERT_E_EXPIRED:
        case CERT_E_REVOKED:
        case CRYPT_E_REVOKED:
            return whose + " signature is not trusted";
        default:
            return whose + " signature is not valid (" + hex_code(status) + ")";
    }
}

// What the version resource may put in a log line: one line of at most this many characters.
constexpr std::size_t MAX_LOGGED_CHARACTERS = 200;
// The installer's resource names the product under this key; the program's own has no such key,
// so that the program itself, served as the download, is never run as its installer.
constexpr const wchar_t* INSTALLER_MARK = L"VelmoraInstaller";

struct VersionInfo {
    std::string product;          // ProductName; empty when absent
    std::string product_version;  // ProductVersion text; empty when absent
    std::string fixed_version;    // a.b.c.d of the fixed file version; empty when absent
    std::string installer_of;     // the installer's mark; empty when absent
};

// Whether `bytes` bytes at `data` lie within the block: the file sets the lengths VerQueryValueW
// returns, and it does not hold them to the block.
bool inside(const std::vector<unsigned char>& block, const void* data, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block.data());
    const auto end = begin + block.size();
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    return data != nullptr && at >= begin && at <= end && bytes <= end - at;
}

// A text from the file, made fit for one log line: control characters become spaces and a long
// one is cut, on a character's boundary, with an ellipsis.
std::string for_log(const std::string& text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool starts_character = (byte & 0xC0) != 0x80;
        if (starts_character && ++characters > MAX_LOGGED_CHARACTERS) {
            out += "\u2026";
            break;
        }
        out += byte < 0x20 || byte == 0x7F ? ' ' : text[i];
    }
    return out;
}

std::optional<VersionInfo> version_info(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;

    VersionInfo info;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) &&
        fixed_size >= sizeof(VS_FIXEDFILEINFO) && inside(block, fixed, sizeof(VS_FIXEDFILEINFO)) &&
        fixed->dwSignature == 0xFEEF04BD) {
        info.fixed_version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                             std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                             std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                             std::to_string(LOWORD(fixed->dwFileVersionLS));
    }

    // The string tables the file names (a few at most), then the usual US English ones.
    std::vector<std::wstring> tables;
    struct Translation {
        WORD language;
        WORD code_page;
    };
    constexpr std::size_t MAX_TABLES = 8;
    Translation* translations = nullptr;
    UINT translations_size = 0;
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                       reinterpret_cast<void**>(&translations), &translations_size) &&
        inside(block, translations, translations_size)) {
        const std::size_t count =
            std::min<std::size_t>(translations_size / sizeof(Translation), MAX_TABLES);
        for (std::size_t i = 0; i < count; ++i) {
            wchar_t name[16];
            std::swprintf(name, 16, L"%04x%04x", translations[i].language,
                          translations[i].code_page);
            tables.emplace_back(name);
        }
    }
    tables.emplace_back(L"040904b0");
    tables.emplace_back(L"040904e4");
    const auto value = [&](const std::wstring& table, const wchar_t* key) -> std::string {
        const std::wstring path = L"\\StringFileInfo\\" + table + L"\\" + key;
        wchar_t* text = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) ||
            length == 0 || !inside(block, text, 0)) {
            return {};
        }
        // No further than the block's end, and up to the first terminator.
        const auto left = reinterpret_cast<std::uintptr_t>(block.data()) + block.size() -
                          reinterpret_cast<std::uintptr_t>(text);
        std::wstring_view view(text, std::min<std::size_t>(length, left / sizeof(wchar_t)));
        view = view.substr(0, view.find(L'\0'));
        return utf8_from_wide(view);
    };
    for (const std::wstring& table : tables) {
        if (info.product.empty()) info.product = value(table, L"ProductName");
        if (info.product_version.empty()) info.product_version = value(table, L"ProductVersion");
        if (info.installer_of.empty()) info.installer_of = value(table, INSTALLER_MARK);
    }
    return info;
}

// Full, long and with one spelling of its separators: what two names of one folder share.
std::wstring comparable_folder(const fs::path& folder) {
    std::error_code error;
    fs::path full = fs::absolute(folder, error);
    if (error) full = folder;
    std::wstring text = native_form(full.lexically_normal()).wstring();
    const DWORD size = GetLongPathNameW(text.c_str(), nullptr, 0);
    if (size > 0) {
        std::wstring long_name(size, L'\0');
        const DWORD written = GetLongPathNameW(text.c_str(), long_name.data(), size);
        if (written > 0 && written < size) {
            long_name.resize(written);
            text = native_form(fs::path(long_name)).wstring();
        }
    }
    return text;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    const std::wstring left = comparable_folder(a);
    const std::wstring right = comparable_folder(b);
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::wstring> registry_text(const std::wstring& key, const wchar_t* name) {
    DWORD bytes = 0;
    // An expandable text comes expanded.
    const DWORD kinds = RRF_RT_REG_SZ;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, kinds, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, kinds, nullptr, text.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(wcsnlen(text.c_str(), text.size()));
    return text;
}

UpdateCheck no(std::string reason) {
    return {false, std::move(reason)};
}

UpdateCheck applies(const fs::path& program_exe, std::string_view uninstall_key) {
    const std::optional<std::wstring> location =
        registry_text(wide_from_utf8(uninstall_key), L"InstallLocation");
    if (!location || location->empty()) {
        return no("this copy of the program was not installed by its installer");
    }
    if (!same_folder(fs::path(*location), program_exe.parent_path())) {
        return no("this copy of the program is not the installed one");
    }
    const Signature own = signature_of(program_exe);
    if (own.status != ERROR_SUCCESS) {
        return no(signature_problem(own.status, "the program's", "the program"));
    }
    return {true, {}};
}

// The same text, or the same four numbers ("0.6" and "0.6.0.0").
bool same_version(std::string_view found, std::string_view wanted) {
    if (found == wanted) return true;
    const std::optional<VersionNumber> a = parse_version(found);
    return a && a == parse_version(wanted);
}

UpdateCheck verify(const fs::path& file, const fs::path& signed_like, std::string_view product,
                   std::string_view version, std::string_view running) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return no("the download is missing");

    // Read only, and shared for reading only, from here until the installer has started: what
    // is checked is what runs.
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return no("the download could not be held for its check");
    std::shared_ptr<void> hold(handle, [](void* held) { CloseHandle(held); });

    const Signature download = signature_of(file, handle);
    if (download.status != ERROR_SUCCESS) {
        return no(signature_problem(download.status, "the download's", "the download"));
    }
    const Signature own = signature_of(signed_like);
    if (own.status != ERROR_SUCCESS) {
        return no(signature_problem(own.status, "the program's", "the program"));
    }
    if (download.leaf.empty() || own.leaf.empty()) {
        return no("the signer's certificate could not be read");
    }
    if (download.leaf != own.leaf) return no("the download is signed by someone else");

    const std::optional<VersionInfo> info = version_info(file);
    if (!info) return no("the download has no version information");
    if (info->product != product) {
        return no("the download is " +
                  (info->product.empty() ? "another program" : for_log(info->product)) + ", not " +
                  std::string(product));
    }
    if (info->installer_of != product) {
        return no("the download is not the installer of " + std::string(product));
    }
    if (!same_version(info->product_version, version) &&
        !same_version(info->fixed_version, version)) {
        const std::string& found =
            info->product_version.empty() ? info->fixed_version : info->product_version;
        return no("the download is version " + (found.empty() ? "unknown" : for_log(found)) +
                  ", not " + std::string(version));
    }
    // What Windows itself reads as the file's version must go forwards too, whatever the offer.
    if (!is_newer_version(info->fixed_version, running)) {
        return no("the download is version " +
                  (info->fixed_version.empty() ? "unknown" : info->fixed_version) +
                  ", not newer than " + std::string(running));
    }
    return {true, {}, std::move(hold)};
}

}  // namespace

UpdateCheck one_click_update_applies(const fs::path& program_exe) {
    return one_click_update_applies_under(program_exe, UNINSTALL_KEY);
}

UpdateCheck one_click_update_applies_under(const fs::path& program_exe,
                                           std::string_view uninstall_key) {
    try {
        return applies(program_exe, uninstall_key);
    } catch (const std::exception&) {
        return no("the installation could not be checked");
    }
}

UpdateCheck verify_update(const fs::path& file, const fs::path& signed_like,
                          std::string_view product, std::string_view version,
                          std::string_view running) {
    try {
        return verify(file, signed_like, product, version, running);
    } catch (const std::exception&) {
        return no("the download could not be checked");
    }
}

}  // namespace velmora
