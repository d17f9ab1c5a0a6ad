/*
 * Tries the checks that stand between a downloaded installer and running it. On Windows, table
 * rows feed prepared executables to verify_update and compare its answer, further tests look at
 * the lock an accepted file is kept under and at the length of a logged name, and
 * one_click_update_applies_under is asked about a copy in a temporary folder with a matching,
 * differing or absent uninstall entry. Each of these tests first asks why_no_signed_fixtures and
 * skips when it gets a reason. Elsewhere both questions must end in the same fixed refusal.
 */
#include "service/update_check.hpp"
#include "settings/program_version.hpp"

#include "settings/environment.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <random>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* PRODUCT = "Velmora Companion";

#ifdef _WIN32

// Built and signed beside this test program (tests/service/update_fixture): the newer installer
// 9.8.7.6 unsigned and signed by certificates A and B, the older one 9.8.7.5 signed by A, and
// signed by A the newer program without the installer's mark and an installer with a long name.
fs::path fixture(const char* name) {
    return executable_folder() / "update-fixtures" / name;
}

// Why the signed copies cannot be used here; empty when they can. Windows checks the chain to
// a trusted root, which the throwaway test certificate has nowhere; Wine does not check it, so
// there every row must get its answer.
std::string why_no_signed_fixtures() {
#ifndef VELMORA_SIGNED_UPDATE_FIXTURES
    return "no signed test programs (openssl or osslsigncode was missing when the tests were "
           "built)";
#else
    if (!test::under_wine()) {
        return "Windows checks the chain to a trusted root, which the throwaway test certificate "
               "does not have";
    }
    return {};
#endif
}

// The signed newer program with one byte in its middle changed.
fs::path tampered_copy(const fs::path& folder) {
    std::string bytes = test::read_bytes(fixture("update-new-signed-a.exe"));
    // XOR with a nonzero value changes the byte whatever it was (0x00 becomes 0x5A, 0x5A becomes
    // 0x00), so the copy is sure to differ while its length stays the same. The file keeps its
    // signature block, which is why the expected answer is "not valid" and not "not signed".
    bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x5A);
    const fs::path copy = folder / "tampered.exe";
    test::write_bytes(copy, bytes);
    return copy;
}

struct VerifyCase {
    const char* name;
    const char* file;  // "tampered": the signed newer program with one byte changed
    const char* signed_like;
    const char* product;
    const char* version;
    const char* reason;               // empty: ok
    const char* running = "9.8.7.5";  // the running program's version
};

class VerifyUpdate : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyUpdate, AcceptsOnlyTheSameSignerAndTheOfferedVersion) {
    if (const std::string why = why_no_signed_fixtures(); !why.empty()) GTEST_SKIP() << why;
    const VerifyCase& c = GetParam();
    // Declared before the check and so destroyed after it: a hold the check still has on the
    // tampered copy is gone by the time the folder goes.
    TempDir temp;
    const fs::path file =
        std::string(c.file) == "tampered" ? tampered_copy(temp.path()) : fixture(c.file);

    const UpdateCheck check =
        verify_update(file, fixture(c.signed_like), c.product, c.version, c.running);

    EXPECT_EQ(check.reason, c.reason);
    // Ties the two results together: ok must be true exactly when there is no reason, so a refusal
    // without an explanation fails too.
    EXPECT_EQ(check.ok, std::string(c.reason).empty());
}

INSTANTIATE_TEST_SUITE_P(
    UpdateCheck, VerifyUpdate,
    ::testing::Values(
        VerifyCase{"SameSignerAndVersion", "update-new-signed-a.exe", "update-old-signed-a.exe",
                   PRODUCT, "9.8.7.6", ""},
        VerifyCase{"AnotherSigner", "update-new-signed-b.exe", "update-old-signed-a.exe", PRODUCT,
                   "9.8.7.6", "the download is signed by someone else"},
        VerifyCase{"Unsigned", "update-new.exe", "update-old-signed-a.exe", PRODUCT, "9.8.7.6",
                   "the download is not signed"},
        VerifyCase{"OneByteChanged", "tampered", "update-old-signed-a.exe", PRODUCT, "9.8.7.6",
                   "the download's signature is not valid"},
        VerifyCase{"AnotherVersion", "update-new-signed-a.exe", "update-old-signed-a.exe", PRODUCT,
                   "9.8.7.7", "the download is version 9.8.7.6, not 9.8.7.7"},
        VerifyCase{"AnotherProduct", "update-new-signed-a.exe", "update-old-signed-a.exe",
                   "Another Program", "9.8.7.6",
                   "the download is Velmora Companion, not Another Program"},
        VerifyCase{"RunningProgramUnsigned", "update-new-signed-a.exe", "update-old.exe", PRODUCT,
                   "9.8.7.6", "the program is not signed"},
        VerifyCase{"Missing", "no-such-file.exe", "update-old-signed-a.exe", PRODUCT, "9.8.7.6",
                   "the download is missing"},
        VerifyCase{"TheProgramItselfNotItsInstaller", "update-program-signed-a.exe",
                   "update-old-signed-a.exe", PRODUCT, "9.8.7.6",
                   "the download is not the installer of Velmora Companion"},
        VerifyCase{"SameAsRunning", "update-new-signed-a.exe", "update-old-signed-a.exe", PRODUCT,
                   "9.8.7.6", "the download is version 9.8.7.6, not newer than 9.8.7.6", "9.8.7.6"},
        VerifyCase{"OlderThanRunning", "update-new-signed-a.exe", "update-old-signed-a.exe",
                   PRODUCT, "9.8.7.6", "the download is version 9.8.7.6, not newer than 9.10.0.0",
                   "9.10.0.0"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// What was checked is what runs: until the check's hold goes, the file can be read but neither
// written, renamed nor deleted.
TEST(UpdateCheck, TheCheckedFileIsHeldAgainstChangeUntilReleased) {
    if (const std::string why = why_no_signed_fixtures(); !why.empty()) GTEST_SKIP() << why;
    TempDir temp;
    const fs::path file = temp / "download-1.exe";
    // Works on a copy because the test tries to write, rename and delete the file, and the fixture
    // is shared with other tests.
    fs::copy_file(fixture("update-new-signed-a.exe"), file);
    UpdateCheck check =
        verify_update(file, fixture("update-old-signed-a.exe"), PRODUCT, "9.8.7.6", "9.8.7.5");
    ASSERT_TRUE(check.ok) << check.reason;
    ASSERT_TRUE(check.hold);

    EXPECT_FALSE(test::read_bytes(file).empty());
    // The writer shares reading and writing itself, so an open handle that only reads would not
    // clash with the writer's own share mode. A refusal then comes from what the hold denies.
    const HANDLE writer =
        CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    // Reached with an open handle only when the expectation above has failed; left open, it could
    // itself block the rename and the removal below and blur their results.
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    std::error_code error;
    // The error_code forms report a refusal as a value; the throwing ones would end the test at
    // the very outcome it expects.
    fs::rename(file, temp / "swapped.exe", error);
    EXPECT_TRUE(error);
    EXPECT_FALSE(fs::remove(file, error));

    check.hold.reset();
    // remove returns true only if it deleted something, so this also proves that the file was
    // still there under its first name after the attempts above.
    EXPECT_TRUE(fs::remove(file, error)) << error.message();
}

// A name from the file reaches the log line cut short, on one line.
TEST(UpdateCheck, AFileNamesItselfInTheLogAtMost200Characters) {
    if (const std::string why = why_no_signed_fixtures(); !why.empty()) GTEST_SKIP() << why;
    std::string name;
    // Twenty times 18 characters make 360, well over the 200 that may be shown. The cut falls
    // after eleven whole repeats (198 characters) and the letters "Ve", and the ellipsis comes on
    // top of the 200.
    for (int i = 0; i < 20; ++i) name += "Velmora Companion ";
    const UpdateCheck check =
        verify_update(fixture("update-longname-signed-a.exe"), fixture("update-old-signed-a.exe"),
                      PRODUCT, "9.8.7.6", "9.8.7.5");
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.reason,
              "the download is " + name.substr(0, 200) + "\u2026, not Velmora Companion");
}

// An uninstall entry of the test's own under HKEY_CURRENT_USER, removed afterwards.
class TestUninstallKey {
public:
    // Only picks a name, random so that test runs side by side do not share a key. Nothing is in
    // the registry until set_install_location is called, which is what the "none" row relies on.
    TestUninstallKey() {
        std::random_device random;
        name = "Software\\VelmoraTests\\Uninstall-" + std::to_string(random());
    }
    // Results are ignored, since the key may never have been created. The test's own key goes
    // first: RegDeleteKeyW refuses a key that still has subkeys, so the common parent disappears
    // only once it is empty.
    ~TestUninstallKey() {
        const std::wstring key = wide(name);
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoraTests");  // when no other test's
    }
    // A copy would delete the key in its destructor while the original still needs it.
    TestUninstallKey(const TestUninstallKey&) = delete;
    TestUninstallKey& operator=(const TestUninstallKey&) = delete;

    void set_install_location(const fs::path& folder) const {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(name).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::wstring value = folder.wstring();
        // The registry wants the size in bytes with the closing null included: a path of 10
        // characters gives (10 + 1) * 2 = 22.
        const LONG set = RegSetValueExW(key, L"InstallLocation", 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(value.c_str()),
                                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        // Closed before the result is asserted, because a failing ASSERT returns at once and would
        // leave the key open.
        RegCloseKey(key);
        ASSERT_EQ(set, ERROR_SUCCESS);
    }

    std::string name;

private:
    // Widens one char at a time, which is right for ASCII only; the key name is built from ASCII
    // text and digits.
    static std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
};

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towupper(c));
    return text;
}

struct InstalledCase {
    const char* name;
    const char* exe;    // copied into the installed folder
    const char* entry;  // "none", "same", "same-other-spelling" or "other"
    const char* reason;
};

class OneClickUpdate : public ::testing::TestWithParam<InstalledCase> {};

TEST_P(OneClickUpdate, AppliesToTheSignedInstalledCopyOnly) {
    if (const std::string why = why_no_signed_fixtures(); !why.empty()) GTEST_SKIP() << why;
    const InstalledCase& c = GetParam();
    TempDir temp;
    const fs::path installed = temp / "Programs" / "Velmora Companion";
    fs::create_directories(installed);
    fs::create_directories(temp / "elsewhere");
    const fs::path exe = installed / "velmora-companion.exe";
    fs::copy_file(fixture(c.exe), exe);
    TestUninstallKey key;
    const std::string entry = c.entry;
    if (entry == "same") key.set_install_location(installed);
    // Another spelling of the same folder: letter case, a trailing separator, a ".." step.
    if (entry == "same-other-spelling") {
        // Joining paths does not resolve "..", so the step stays in the stored text. The folder
        // "x" is not created and need not be: Windows removes "x\.." from a path before it looks
        // at the disk.
        key.set_install_location(fs::path(
            upper((temp / "Programs" / "x" / ".." / "Velmora Companion").wstring()) + L"\\"));
    }
    if (entry == "other") key.set_install_location(temp / "elsewhere");

    // The key name is passed in, so the answer depends on the test's own entry and not on a copy
    // of the program that may really be installed on this machine.
    const UpdateCheck check = one_click_update_applies_under(exe, key.name);

    EXPECT_EQ(check.reason, c.reason);
    EXPECT_EQ(check.ok, std::string(c.reason).empty());
}

// The unsigned row has a matching entry, so the missing signature is the one thing left to refuse.
INSTANTIATE_TEST_SUITE_P(
    UpdateCheck, OneClickUpdate,
    ::testing::Values(InstalledCase{"InstalledAndSigned", "update-old-signed-a.exe", "same", ""},
                      InstalledCase{"FolderSpelledOtherwise", "update-old-signed-a.exe",
                                    "same-other-spelling", ""},
                      InstalledCase{"NotInstalled", "update-old-signed-a.exe", "none",
                                    "this copy of the program was not installed by its installer"},
                      InstalledCase{"InstalledElsewhere", "update-old-signed-a.exe", "other",
                                    "this copy of the program is not the installed one"},
                      InstalledCase{"Unsigned", "update-old.exe", "same",
                                    "the program is not signed"}),
    [](const ::testing::TestParamInfo<InstalledCase>& info) {
        return std::string(info.param.name);
    });

#else

// Elsewhere the notice opens the download page, as before; nothing downloaded is ever taken.
TEST(UpdateCheck, IsForTheInstalledWindowsProgramOnly) {
    TempDir temp;
    const UpdateCheck applies = one_click_update_applies(temp / "velmora-companion");
    // Neither file exists and the offered version is the newer one, yet the reason must name the
    // platform, not a missing file or a version.
    const UpdateCheck verified = verify_update(temp / "download.exe", temp / "velmora-companion",
                                               PRODUCT, "2.0.0.0", "1.0.0.0");
    for (const UpdateCheck& check : {applies, verified}) {
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.reason, "one-click update is for the installed Windows program");
    }
}

TEST(UpdateCheck, SignatureCases) {
    // A skip instead of no test at all keeps the untested part visible in the results on these
    // platforms.
    GTEST_SKIP() << "Authenticode signatures are checked on Windows only";
}

#endif

}  // namespace
}  // namespace velmora
