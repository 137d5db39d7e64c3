// The engine's file call (engine/files.h) on the real file system: names in UTF-8 with
// characters outside ASCII, a file cut back, and a name that no longer leads to the file
// a recording writes. The same source runs on Linux and, built for Windows, under Wine;
// the checks look at the files through std::filesystem, which takes the platform's own
// names (wide ones on Windows), so a name mangled on its way in shows.
#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string &name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string ToUtf8(const fs::path &path)
{
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// A folder of its own for each test, gone at its end.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() / (std::string("quorel-files-") + info->name() + "-" +
                                              std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directories(folder));
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // The name, UTF-8, of `leaf` in the test's folder.
    std::string Name(const std::string &leaf) const { return ToUtf8(folder / FromUtf8(leaf)); }

    fs::path folder;
};

// Names a user may well give a recording: accents, the micro sign, a CJK word, and an
// emoji (outside the Basic Multilingual Plane: two UTF-16 units on Windows).
const char *const NAMES[] = {
    "Messung Grüße µA.csv",
    "\xE6\xB8\xAC\xE5\xAE\x9A.csv",              // 測定
    "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x94\x8C.csv", // résumé 🔌
};

TEST_F(Files, AUtf8NameMakesTheFileOfThatName)
{
    for (const char *leaf : NAMES) {
        SCOPED_TRACE(leaf);
        FILE *file = FileOpen(Name(leaf).c_str(), "wb");
        ASSERT_NE(file, nullptr) << "a recording to " << leaf
                                 << " would not start: " << std::strerror(errno);
        ASSERT_GE(std::fputs("time_s\n", file), 0);
        ASSERT_EQ(std::fclose(file), 0);
        bool found = false;
        for (const auto &entry : fs::directory_iterator(folder))
            found = found || ToUtf8(entry.path().filename()) == leaf;
        EXPECT_TRUE(found) << "the recording's file is not named " << leaf
                           << " in the folder the user chose";
        EXPECT_EQ(fs::file_size(folder / FromUtf8(leaf)), 7u);
    }
}

// A name that is not UTF-8 (a stray Latin-1 byte): on Windows it cannot become a wide
// name and is refused, rather than made into a file named with stand-in characters; on
// Linux a name is bytes, and the file gets exactly those.
TEST_F(Files, ANameThatIsNotUtf8IsRefusedOnWindowsAndTakenAsItsBytesOnLinux)
{
    const std::string leaf = "Gr\xFC\xDF"
                             "e.csv";
    // Joined as bytes: the name cannot go through a wide path on Windows.
    const std::string name = ToUtf8(folder) + "/" + leaf;
    errno = 0;
    FILE *file = FileOpen(name.c_str(), "wb");
#ifdef _WIN32
    EXPECT_EQ(file, nullptr) << "a name that is not UTF-8 made a file with another name";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs::is_empty(folder));
    if (file != nullptr)
        std::fclose(file);
#else
    ASSERT_NE(file, nullptr) << std::strerror(errno);
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_TRUE(fs::exists(folder / leaf)) << "the file is not named with the bytes given";
#endif
}

TEST_F(Files, CutBackKeepsTheFirstBytes)
{
    const struct {
        long written, cutTo;
    } cases[] = {{10, 4}, {10, 0}, {10, 10}, {4096 + 17, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " bytes cut to " + std::to_string(c.cutTo));
        const std::string name = Name("Grüße.csv");
        FILE *file = FileOpen(name.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (long i = 0; i < c.written; ++i)
            std::fputc('a' + int(i % 26), file);
        ASSERT_EQ(std::fflush(file), 0);
        EXPECT_EQ(FileCutBack(file, c.cutTo), 0) << std::strerror(errno);
        EXPECT_EQ(long(fs::file_size(FromUtf8(name))), c.cutTo)
            << "a failed write would leave a torn row behind the whole ones";
        ASSERT_EQ(std::fclose(file), 0);
        fs::remove(FromUtf8(name));
    }
}

TEST_F(Files, StillThereUntilTheNameIsRemovedOrReplaced)
{
    // What happens to the name while the file is open for writing; Windows refuses to
    // remove or replace an open file, and then the name still leads to it.
    enum Change { NONE, REMOVED, REPLACED };
    const struct {
        const char *name;
        Change change;
    } cases[] = {{"left alone", NONE}, {"removed", REMOVED}, {"replaced", REPLACED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = Name("Messung µ.csv"), other = Name("andere.csv");
        FILE *file = FileOpen(name.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        FILE *otherFile = FileOpen(other.c_str(), "wb");
        ASSERT_NE(otherFile, nullptr);
        ASSERT_EQ(std::fclose(otherFile), 0);
        std::error_code failed;
        if (c.change == REMOVED)
            fs::remove(FromUtf8(name), failed);
        else if (c.change == REPLACED)
            fs::rename(FromUtf8(other), FromUtf8(name), failed);
        const bool gone = c.change != NONE && !failed;
        EXPECT_EQ(FileStillThere(file, name.c_str()), gone ? 0 : 1)
            << (gone ? "the recording goes on into a file no name leads to"
                     : "a recording stops although its file is still there");
        // A name that leads to another file is not this one.
        if (!gone) {
            EXPECT_EQ(FileStillThere(file, other.c_str()), 0)
                << "a name that leads to another file counts as the recording's";
        }
        EXPECT_EQ(FileStillThere(file, Name("nothing here.csv").c_str()), 0)
            << "a name that leads to no file counts as the recording's";
        ASSERT_EQ(std::fclose(file), 0);
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
}

} // namespace
