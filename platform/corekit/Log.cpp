#include "pelbo/corekit/Log.h"

#if defined(_WIN32)
#include <share.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "pelbo/corekit/FsPath.h"
#include "pelbo/compat/TextConvert.h"
#include "pelbo/compat/WideFormat.h"
#include "pelbo/corekit/Path.h"

namespace fs = std::filesystem;

namespace Util {
namespace Log {
namespace {

constexpr wchar_t kDefaultName[] = L"Service";
constexpr size_t kDefaultMaxBytes = 5u << 20;
constexpr int kDefaultKeepFiles = 3;
// A line holds at most this many characters of text. One runaway text (a
// whole server answer quoted) would otherwise fill the file by itself and
// rotate the older lines out.
constexpr size_t kMaxTextChars = 4096;
// After the file could not be opened, lines are dropped for this long before
// the next attempt, so a broken disk costs a caller next to nothing.
constexpr std::chrono::seconds kReopenPause(1);

struct LogState {
    std::atomic<int> level{LevelInfo};
    std::mutex lock;
    std::wstring name = kDefaultName;
    bool echo = false;
    size_t maxBytes = kDefaultMaxBytes;
    int keepFiles = kDefaultKeepFiles;
    std::FILE* file = nullptr;
    fs::path filePath;
    size_t size = 0;
    std::chrono::steady_clock::time_point nextOpenAttempt{};
};

LogState& State()
{
    static LogState state;
    return state;
}

fs::path FilePathFor(const std::wstring& folder, const std::wstring& name, int generation)
{
    std::wstring file = name;
    if (generation > 0)
        file += L"." + std::to_wstring(generation);
    file += L".log";
    // Joined with "/" as every other path of the library is, on Windows too
    // (where path's "/" operator would put "\\" here).
    return Corekit::ToFsPath(folder + L"/" + file);
}

void CloseLocked(LogState& state)
{
    if (state.file != nullptr)
        std::fclose(state.file);
    state.file = nullptr;
    state.size = 0;
}

// Logs tell who signed in where and when: a new log file is the user's
// alone, and one an older version left readable by others is closed up. On
// Windows the per-user profile folder that holds the logs keeps others out.
std::FILE* OpenPrivate(const fs::path& path)
{
#if defined(_WIN32)
    return ::_wfsopen(path.c_str(), L"ab", _SH_DENYNO);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 07700);
    std::FILE* file = ::fdopen(fd, "ab");
    if (file == nullptr)
        ::close(fd);
    return file;
#endif
}

long long CurrentThreadId()
{
#if defined(_WIN32)
    return static_cast<long long>(::GetCurrentThreadId());
#else
    return static_cast<long long>(gettid());
#endif
}

bool OpenLocked(LogState& state)
{
    if (state.file != nullptr)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < state.nextOpenAttempt)
        return false;
    const CStringW folder = Util::Path::GetLogFolder();
    state.filePath = FilePathFor(folder.str(), state.name, 0);
    state.file = OpenPrivate(state.filePath);
    if (state.file == nullptr) {
        state.nextOpenAttempt = now + kReopenPause;
        return false;
    }
    std::error_code ec;
    const auto existing = fs::file_size(state.filePath, ec);
    state.size = ec ? 0 : static_cast<size_t>(existing);
    return true;
}

// name.log becomes name.1.log, name.1.log name.2.log and so on; the oldest
// kept generation is dropped. Failures leave files where they are: a log
// that grows past its limit is better than a lost one.
void RotateLocked(LogState& state)
{
    const fs::path current = state.filePath;
    CloseLocked(state);
    const std::wstring folder = Corekit::FromFsPath(current.parent_path());
    std::error_code ec;
    if (state.keepFiles <= 0) {
        fs::remove(current, ec);
    } else {
        fs::remove(FilePathFor(folder, state.name, state.keepFiles), ec);
        for (int generation = state.keepFiles - 1; generation >= 1; --generation) {
            const fs::path from = FilePathFor(folder, state.name, generation);
            if (fs::exists(from, ec))
                fs::rename(from, FilePathFor(folder, state.name, generation + 1), ec);
        }
        fs::rename(current, FilePathFor(folder, state.name, 1), ec);
    }
    OpenLocked(state);
}

const char* LevelName(int level)
{
    switch (level) {
    case LevelTrace:
        return "TRACE";
    case LevelDebug:
        return "DEBUG";
    case LevelInfo:
        return "INFO";
    case LevelWarn:
        return "WARN";
    default:
        return "ERROR";
    }
}

// Cut before masking, which then sees only what is kept: a secret value
// that runs into the cut is masked up to it. The mark tells the reader that
// the line goes on and how long it was.
std::wstring CutAndMask(std::wstring text)
{
    if (text.size() <= kMaxTextChars)
        return MaskSecrets(text);
    const size_t total = text.size();
    size_t kept = kMaxTextChars;
    // Never half a UTF-16 surrogate pair (where wide characters are 16-bit).
    if (text[kept - 1] >= 0xD800 && text[kept - 1] <= 0xDBFF)
        --kept;
    text.resize(kept);
    return MaskSecrets(text) + L" [line cut: " + std::to_wstring(kept) + L" of " + std::to_wstring(total) +
           L" characters]";
}

std::string TimeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void Write(int level, const wchar_t* tag, const wchar_t* format, va_list args)
{
    LogState& state = State();
    if (level < state.level.load(std::memory_order_relaxed))
        return;
    try {
        const std::wstring text = CutAndMask(Compat::FormatWideV(format, args));
        std::string line = TimeStamp();
        line += " [";
        line += LevelName(level);
        line += "] [";
        line += std::to_string(CurrentThreadId());
        line += "] ";
        line += ToMultiByte(tag, CP_UTF8);
        line += ": ";
        line += ToMultiByte(text.c_str(), CP_UTF8);
        line += '\n';

        std::lock_guard<std::mutex> lock(state.lock);
        if (state.echo)
            std::fwrite(line.data(), 1, line.size(), stderr);
        if (!OpenLocked(state))
            return;
        if (state.size > 0 && state.size + line.size() > state.maxBytes)
            RotateLocked(state);
        if (state.file == nullptr)
            return;
        // Flushed line by line: the last lines before a crash are the ones
        // that matter.
        const size_t written = std::fwrite(line.data(), 1, line.size(), state.file);
        std::fflush(state.file);
        state.size += written;
    } catch (...) {
        // A line that cannot be built or written is dropped; the caller goes on.
    }
}

bool IsSafeName(const std::wstring& name)
{
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           name.find(L'\\') == std::wstring::npos;
}

// ---- masking ----

const wchar_t* const kSecretWords[] = {L"token",     L"secret",     L"password", L"passwd",
                                       L"access_key", L"accesskey", L"credential", L"signature"};

bool IsNameChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
           c == L'-' || c == L'.';
}

bool IsSecretName(const std::wstring& text, size_t begin, size_t end)
{
    std::wstring lower = text.substr(begin, end - begin);
    for (auto& c : lower) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    for (const wchar_t* word : kSecretWords) {
        if (lower.find(word) != std::wstring::npos)
            return true;
    }
    return false;
}

size_t SkipSpaces(const std::wstring& text, size_t i)
{
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t'))
        ++i;
    return i;
}

bool IsEscapedQuoteAt(const std::wstring& text, size_t i)
{
    return i + 1 < text.size() && text[i] == L'\\' && text[i + 1] == L'"';
}

// Where a quoted value's content ends: at the closing quote (a plain one,
// or an escaped one when the whole JSON is itself quoted inside a string).
size_t QuotedValueEnd(const std::wstring& text, size_t i, bool escapedQuotes)
{
    while (i < text.size()) {
        if (escapedQuotes) {
            if (IsEscapedQuoteAt(text, i))
                return i;
            ++i;
        } else if (text[i] == L'\\') {
            i += 2;
        } else if (text[i] == L'"') {
            return i;
        } else {
            ++i;
        }
    }
    return text.size();
}

size_t BareValueEnd(const std::wstring& text, size_t i)
{
    while (i < text.size() && std::wstring(L"&,;}] \t\r\n\"'<>").find(text[i]) == std::wstring::npos)
        ++i;
    return i;
}

// Values too short to keep a prefix without giving most of them away are
// hidden whole.
std::wstring MaskValue(const std::wstring& value)
{
    if (value.empty())
        return value;
    return (value.size() > 4 ? value.substr(0, 2) : std::wstring()) + L"***";
}

// "Authorization" and "Proxy-Authorization", as header or member names.
bool IsAuthorizationName(const std::wstring& text, size_t begin, size_t end)
{
    static const std::wstring kName = L"authorization";
    if (end - begin < kName.size())
        return false;
    for (size_t i = 0; i < kName.size(); ++i) {
        wchar_t c = text[end - kName.size() + i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != kName[i])
            return false;
    }
    return true;
}

// An authorization value keeps its scheme word ("Basic", "Bearer"); the
// credentials after it are hidden whole, as even their start may be a user
// name.
std::wstring MaskCredentials(const std::wstring& value)
{
    size_t word = 0;
    while (word < value.size() && ((value[word] >= L'a' && value[word] <= L'z') ||
                                   (value[word] >= L'A' && value[word] <= L'Z')))
        ++word;
    if (word == 0 || word >= value.size() || value[word] != L' ')
        return value.empty() ? value : L"***";
    const size_t rest = SkipSpaces(value, word);
    return rest < value.size() ? value.substr(0, rest) + L"***" : value;
}

// The password of user info in an address ("scheme://user:password@host")
// becomes "***".
std::wstring MaskUserInfo(const std::wstring& text)
{
    std::wstring out;
    size_t copied = 0;
    size_t at = text.find(L"://");
    while (at != std::wstring::npos) {
        const size_t start = at + 3;
        size_t end = start;
        while (end < text.size() && std::wstring(L"/?#\"' \t\r\n<>").find(text[end]) == std::wstring::npos)
            ++end;
        const size_t lastAt = text.rfind(L'@', end - 1);
        if (lastAt != std::wstring::npos && lastAt >= start) {
            const size_t colon = text.find(L':', start);
            if (colon < lastAt && lastAt > colon + 1) {
                out.append(text, copied, colon + 1 - copied);
                out += L"***";
                copied = lastAt;
            }
        }
        at = text.find(L"://", end);
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

}  // namespace

int Init()
{
    try {
        LogState& state = State();
        std::lock_guard<std::mutex> lock(state.lock);
        state.nextOpenAttempt = {};
        return OpenLocked(state) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void SetLevel(int level)
{
    State().level.store(level, std::memory_order_relaxed);
}

int GetLevel()
{
    return State().level.load(std::memory_order_relaxed);
}

void Change(const wchar_t* name, int echo)
{
    try {
        LogState& state = State();
        std::lock_guard<std::mutex> lock(state.lock);
        // The name becomes a file name in the log folder; one that would
        // leave it is ignored.
        if (name != nullptr && IsSafeName(name)) {
            CloseLocked(state);
            state.name = name;
            state.nextOpenAttempt = {};
        }
        state.echo = echo != 0;
    } catch (...) {
        // The current settings stay.
    }
}

void SetRotation(size_t maxBytes, int keepFiles)
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.maxBytes = maxBytes > 0 ? maxBytes : kDefaultMaxBytes;
    state.keepFiles = keepFiles >= 0 ? keepFiles : kDefaultKeepFiles;
}

void Close()
{
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    CloseLocked(state);
    state.nextOpenAttempt = {};
}

std::wstring GetLogFilePath()
{
    try {
        std::wstring name;
        {
            LogState& state = State();
            std::lock_guard<std::mutex> lock(state.lock);
            if (state.file != nullptr)
                return Corekit::FromFsPath(state.filePath);
            name = state.name;
        }
        return Corekit::FromFsPath(FilePathFor(Util::Path::GetLogFolder().str(), name, 0));
    } catch (...) {
        return std::wstring();
    }
}

void Info(const wchar_t* tag, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LevelInfo, tag, format, args);
    va_end(args);
}

void Debug(const wchar_t* tag, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LevelDebug, tag, format, args);
    va_end(args);
}

void Warn(const wchar_t* tag, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LevelWarn, tag, format, args);
    va_end(args);
}

void Error(const wchar_t* tag, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(LevelError, tag, format, args);
    va_end(args);
}

std::wstring MaskSecrets(const std::wstring& original)
{
    try {
        const std::wstring text = MaskUserInfo(original);
        std::wstring out;
        out.reserve(text.size());
        size_t copied = 0;
        size_t i = 0;
        while (i < text.size()) {
            if (!IsNameChar(text[i]) || (i > 0 && IsNameChar(text[i - 1]))) {
                ++i;
                continue;
            }
            size_t nameEnd = i;
            while (nameEnd < text.size() && IsNameChar(text[nameEnd]))
                ++nameEnd;
            const size_t nameBegin = i;
            i = nameEnd;
            const bool authorization = IsAuthorizationName(text, nameBegin, nameEnd);
            if (!authorization && !IsSecretName(text, nameBegin, nameEnd))
                continue;

            // A JSON member name is quoted and followed by ':'; a query
            // parameter or setting is bare and followed by '='. A bare name
            // before ':' is ordinary prose ("RefreshToken: sent"), except
            // for an authorization header, whose value runs to the line's end.
            size_t k = nameEnd;
            const bool quotedName = nameBegin > 0 && text[nameBegin - 1] == L'"';
            if (quotedName) {
                if (k < text.size() && text[k] == L'"')
                    k += 1;
                else if (IsEscapedQuoteAt(text, k))
                    k += 2;
                else
                    continue;
            }
            k = SkipSpaces(text, k);
            const bool headerLike = authorization && !quotedName && k < text.size() && text[k] == L':';
            if (k >= text.size() || (text[k] != (quotedName ? L':' : L'=') && !headerLike))
                continue;
            k = SkipSpaces(text, k + 1);
            if (k >= text.size() || text[k] == L'{' || text[k] == L'[')
                continue;  // nested members are looked at one by one

            size_t valueBegin = k;
            size_t valueEnd;
            if (text[k] == L'"') {
                valueBegin = k + 1;
                valueEnd = QuotedValueEnd(text, valueBegin, false);
            } else if (IsEscapedQuoteAt(text, k)) {
                valueBegin = k + 2;
                valueEnd = QuotedValueEnd(text, valueBegin, true);
            } else if (authorization) {
                valueEnd = std::min(text.find_first_of(L"\r\n", k), text.size());
            } else {
                valueEnd = BareValueEnd(text, k);
            }
            out.append(text, copied, valueBegin - copied);
            const std::wstring value = text.substr(valueBegin, valueEnd - valueBegin);
            out += authorization ? MaskCredentials(value) : MaskValue(value);
            copied = valueEnd;
            i = valueEnd;
        }
        out.append(text, copied, std::wstring::npos);
        return out;
    } catch (...) {
        return std::wstring();
    }
}

}  // namespace Log
}  // namespace Util
