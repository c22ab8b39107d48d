#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TempRoot.h"
#include "Umask.h"
#include "pelbo/corekit/Log.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> ReadLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Splits "YYYY-MM-DD HH:MM:SS.mmm [level] [tid] rest" into level and rest;
// false when the line does not have that shape.
bool ParseLine(const std::string& line, std::string& level, std::string& rest)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    const size_t levelEnd = line.find("] [", shape.size());
    if (levelEnd == std::string::npos)
        return false;
    level = line.substr(shape.size(), levelEnd - shape.size());
    size_t i = levelEnd + 3;
    const size_t tidBegin = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i == tidBegin || line.compare(i, 2, "] ") != 0)
        return false;
    rest = line.substr(i + 2);
    return true;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Util::Log::Close();
        Util::Log::SetLevel(Util::Log::LevelInfo);
        Util::Log::SetRotation(5u << 20, 3);
        Util::Log::Change(L"unit", 0);
    }
    void TearDown() override { Util::Log::Close(); }

    fs::path LogFile(const char* name = "unit.log") const { return m_root.Path() / "logs" / name; }

    TempRoot m_root;
};

TEST_F(LogTest, LinesHaveTheDocumentedLayoutInUtf8)
{
    Util::Log::Info(L"CLoginMgr", L"AccountLogin: %s / %S / %d / %I64u", L"\u4e2d\u6587", "narrow", -4,
                    static_cast<unsigned long long>(1ULL << 40));
    Util::Log::Error(L"Tag", L"failed");
    EXPECT_EQ(Util::Log::GetLogFilePath(), (m_root.Wide() + L"/logs/unit.log"));

    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    std::string level, rest;
    ASSERT_TRUE(ParseLine(lines[0], level, rest)) << lines[0];
    EXPECT_EQ(level, "INFO");
    EXPECT_EQ(rest, "CLoginMgr: AccountLogin: \xe4\xb8\xad\xe6\x96\x87 / narrow / -4 / 1099511627776");
    ASSERT_TRUE(ParseLine(lines[1], level, rest)) << lines[1];
    EXPECT_EQ(level, "ERROR");
    EXPECT_EQ(rest, "Tag: failed");
}

TEST_F(LogTest, LevelFiltersLines)
{
    Util::Log::SetLevel(Util::Log::LevelWarn);
    EXPECT_EQ(Util::Log::GetLevel(), Util::Log::LevelWarn);
    Util::Log::Debug(L"T", L"debug");
    Util::Log::Info(L"T", L"info");
    Util::Log::Warn(L"T", L"warn");
    Util::Log::SetLevel(Util::Log::LevelOff);
    Util::Log::Error(L"T", L"error");
    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
}

TEST_F(LogTest, SecretsNeverReachTheFile)
{
    Util::Log::Info(L"CLoginMgr", L"OnHttpsReqResult: %s",
                    L"{\"code\":0,\"data\":{\"token\":\"tk-9f8e7d6c5b\",\"name\":\"x\"}}");
    Util::Log::Info(L"COssUpload", L"url=%S", "https://h/o?X-Amz-Signature=deadbeef01&part=1");
    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("9f8e7d6c5b"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"token\":\"tk***\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("deadbeef01"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("X-Amz-Signature=de***&part=1"), std::string::npos) << lines[1];
}

// A runaway text (a whole answer quoted) is cut so that it cannot push the
// older lines out of the file, and a secret running into the cut stays
// masked. Short lines and the lines after a cut one are untouched.
TEST_F(LogTest, LongTextsAreCutAndMarked)
{
    const std::wstring longText(200000, L'x');
    Util::Log::Info(L"CppJsonHelp", L"Not JsonData:%s", longText.c_str());
    const std::wstring secret = L"{\"token\":\"" + std::wstring(10000, L's') + L"\"}";
    Util::Log::Info(L"T", L"%s%s", std::wstring(4070, L'a').c_str(), secret.c_str());
    const std::wstring exact(4096, L'e');
    Util::Log::Info(L"T", L"%s", exact.c_str());
    Util::Log::Info(L"T", L"after");

    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 4u);
    std::string level, rest;
    ASSERT_TRUE(ParseLine(lines[0], level, rest));
    EXPECT_EQ(rest, "CppJsonHelp: Not JsonData:" + std::string(4096 - 13, 'x') +
                        " [line cut: 4096 of 200013 characters]");
    ASSERT_TRUE(ParseLine(lines[1], level, rest));
    EXPECT_EQ(rest.find("sss"), std::string::npos) << "the secret is masked up to the cut";
    EXPECT_NE(rest.find("\"token\":\"ss***"), std::string::npos) << rest.substr(0, 120);
    EXPECT_NE(rest.find(" [line cut: 4096 of 14082 characters]"), std::string::npos);
    ASSERT_TRUE(ParseLine(lines[2], level, rest));
    EXPECT_EQ(rest, "T: " + std::string(4096, 'e')) << "a text of exactly the limit is whole";
    ASSERT_TRUE(ParseLine(lines[3], level, rest));
    EXPECT_EQ(rest, "T: after");
}

// Each line carries its number; after several rotations the kept files
// must hold an unbroken run of the newest lines, oldest in the highest
// generation.
TEST_F(LogTest, RotatesAndKeepsThreeOldFiles)
{
    constexpr size_t kLimit = 4096;
    Util::Log::SetRotation(kLimit, 3);
    const std::wstring padding(100, L'p');
    constexpr int kLines = 400;  // about 60 KB: far more than four files hold
    for (int i = 0; i < kLines; ++i)
        Util::Log::Info(L"Rot", L"line %05d %s", i, padding.c_str());

    const char* generations[] = {"unit.3.log", "unit.2.log", "unit.1.log", "unit.log"};
    std::vector<int> numbers;
    for (const char* name : generations) {
        ASSERT_TRUE(fs::exists(LogFile(name))) << name;
        EXPECT_LE(fs::file_size(LogFile(name)), kLimit) << name;
        for (const auto& line : ReadLines(LogFile(name))) {
            const size_t at = line.find("line ");
            ASSERT_NE(at, std::string::npos);
            numbers.push_back(std::stoi(line.substr(at + 5, 5)));
        }
    }
    EXPECT_FALSE(fs::exists(LogFile("unit.4.log")));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "gap at " << i;
    EXPECT_GT(numbers.size(), 3 * (kLimit / 200));
}

TEST_F(LogTest, ReopensAnExistingFileAndAppends)
{
    Util::Log::Info(L"T", L"first");
    Util::Log::Close();
    Util::Log::Info(L"T", L"second");
    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(LogTest, ChangeSwitchesTheFileAndRefusesUnsafeNames)
{
    Util::Log::Info(L"T", L"to unit");
    Util::Log::Change(L"other", 0);
    Util::Log::Info(L"T", L"to other");
    Util::Log::Change(L"../escape", 0);
    Util::Log::Change(nullptr, 0);
    Util::Log::Info(L"T", L"still other");
    EXPECT_EQ(ReadLines(LogFile()).size(), 1u);
    EXPECT_EQ(ReadLines(LogFile("other.log")).size(), 2u);
    EXPECT_FALSE(fs::exists(m_root.Path() / "escape.log"));
}

TEST_F(LogTest, AnUnwritableFolderDropsLinesWithoutFailing)
{
    // The root is a regular file, so no log folder can be made below it.
    const fs::path blocker = m_root.Path() / "blocker";
    std::ofstream(blocker) << "x";
    Util::Path::SetRootFolder(ToWide(blocker.string().c_str(), CP_UTF8).c_str());
    Util::Log::Close();
    EXPECT_EQ(Util::Log::Init(), 0);
    Util::Log::Info(L"T", L"dropped %d", 1);
    Util::Log::Error(L"T", L"dropped %s", L"too");

    Util::Path::SetRootFolder(m_root.Wide().c_str());
    EXPECT_NE(Util::Log::Init(), 0);
    Util::Log::Info(L"T", L"written");
    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("written"), std::string::npos);
}

TEST_F(LogTest, OnlyTheUserMayReadTheLog)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps other users out of the profile folder by its access list, not by file modes";
#else
    const Umask mask(022);
    fs::remove_all(m_root.Path() / "logs");
    Util::Log::Info(L"T", L"signed in");
    EXPECT_EQ(0700u, ModeOf(LogFile().parent_path().c_str()));
    EXPECT_EQ(0600u, ModeOf(LogFile().c_str()));

    // A log an older version left readable by others is closed up.
    Util::Log::Close();
    fs::permissions(LogFile(), fs::perms(0644));
    Util::Log::Info(L"T", L"again");
    EXPECT_EQ(0600u, ModeOf(LogFile().c_str()));
    EXPECT_EQ(ReadLines(LogFile()).size(), 2u);
#endif
}

TEST_F(LogTest, NullFormatAndTagWriteAnEmptyLine)
{
    Util::Log::Info(nullptr, nullptr);
    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), ": ");
}

struct Masking {
    const wchar_t* input;
    const wchar_t* expected;
};

TEST(LogMask, MasksSecretValuesOnly)
{
    const Masking cases[] = {
        {L"{\"token\":\"abc123\",\"name\":\"x\"}", L"{\"token\":\"ab***\",\"name\":\"x\"}"},
        {L"a=1&access_key=XYZ", L"a=1&access_key=***"},
        {L"a=1&AccessKey=XYZ12345&b=2", L"a=1&AccessKey=XY***&b=2"},
        {L"{\"data\":{\"credentials\":{\"sessionToken\":\"s3ss10n\",\"tmpSecretKey\":\"qwerty\"},"
         L"\"bucket\":\"b1\"},\"list\":[{\"password\":\"hunter22\"}]}",
         L"{\"data\":{\"credentials\":{\"sessionToken\":\"s3***\",\"tmpSecretKey\":\"qw***\"},"
         L"\"bucket\":\"b1\"},\"list\":[{\"password\":\"hu***\"}]}"},
        {L"{ \"Password\" : \"with \\\"quote\\\" inside\" , \"n\":1}", L"{ \"Password\" : \"wi***\" , \"n\":1}"},
        {L"{\"passwd\": 12345678, \"x\": 2}", L"{\"passwd\": 12***, \"x\": 2}"},
        {L"{\"token\":\"\"}", L"{\"token\":\"\"}"},
        {L"text \"{\\\"token\\\":\\\"abcdef\\\"}\"", L"text \"{\\\"token\\\":\\\"ab***\\\"}\""},
        {L"RefreshToken: sent", L"RefreshToken: sent"},
        {L"ModifyPassword: code=0", L"ModifyPassword: code=0"},
        {L"signature = abcdefgh;rest", L"signature = ab***;rest"},
        {L"no secrets here: key=value", L"no secrets here: key=value"},
        {L"mytokens", L"mytokens"},
        {L"token=", L"token="},
        {L"{\"token\":\"unterminated", L"{\"token\":\"un***"},
        {L"proxy_password=Sesame-0pen proxy_user=alice", L"proxy_password=Se*** proxy_user=alice"},
        {L"Proxy-Authorization: Basic YWxpY2U6U2VzYW1l\r\nHost: x", L"Proxy-Authorization: Basic ***\r\nHost: x"},
        {L"{\"Authorization\":\"Bearer abcdef\",\"n\":1}", L"{\"Authorization\":\"Bearer ***\",\"n\":1}"},
        {L"authorization=abcdef", L"authorization=***"},
        {L"via http://alice:Sesame-0pen@proxy:3128/ and ws://h/x?a=b@c",
         L"via http://alice:***@proxy:3128/ and ws://h/x?a=b@c"},
        {L"socks5h://alice@[::1]:1080", L"socks5h://alice@[::1]:1080"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::Log::MaskSecrets(c.input), c.expected) << "case " << (&c - cases);
}

// Lines from many threads arrive whole: none is interleaved with another.
TEST_F(LogTest, ThreadedWritersProduceWholeLines)
{
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Util::Log::Info(L"Worker", L"thread %d line %d end", t, i);
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            Util::Log::SetLevel(Util::Log::LevelInfo);
            Util::Log::Change(nullptr, 0);
        }
    });
    for (auto& thread : threads)
        thread.join();
    const auto lines = ReadLines(LogFile());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        std::string level, rest;
        ASSERT_TRUE(ParseLine(line, level, rest)) << line;
        EXPECT_EQ(level, "INFO");
        ASSERT_EQ(rest.rfind("Worker: thread ", 0), 0u) << line;
        ASSERT_EQ(rest.substr(rest.size() - 4), " end") << line;
    }
}

}  // namespace
