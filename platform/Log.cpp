// The product log, vorlund.log.
//
// The file is shared with the product's other processes, so every line goes
// out with exactly one write(2) on an O_APPEND descriptor: the kernel puts
// each line whole at the current end of the file, whatever other threads and
// processes write at the same time. No lock is taken anywhere; the line is
// built on the caller's stack.
//
// Once a second (for the whole process) the path is compared with the open
// descriptor (st_dev, st_ino). When an outside tool deleted, moved or replaced
// the file, the path is opened again; the layer itself never rotates or
// truncates anything.
//
// The descriptor number is published once and then kept: a re-opened file is
// put under that same number with dup3(). Closing and publishing a new number
// instead would let a thread that had just loaded the old number write its line
// into whatever file the process opened next under the reused number.

#include "platform/Log.h"

#include "platform/PosixPaths.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

int LogVerbosity = 1;

namespace {

constexpr size_t kLineBufferSize = 4096;
constexpr char kLogFileName[] = "vorlund.log";
constexpr char kDefaultLogDirectory[] = "/var/log";

struct PathText {
    char text[1024];
};

// "%s/%s" into out. A directory that is empty or too long leaves out empty
// (unusable): a cut path would name some other file.
void FormatPath(PathText &out, const char *directory, const char *fileName)
{
    out.text[0] = '\0';
    if (!directory || !*directory)
        return;
    const int n = snprintf(out.text, sizeof out.text, "%s/%s", directory, fileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out.text)
        out.text[0] = '\0';
}

// VORLUND_LOG_DIR or /var/log, read once. The directory is created (one level)
// when missing; when it cannot be had, the default path stays empty and the
// first open goes straight to the user's folder.
const PathText &DefaultLogPath()
{
    static const PathText path = [] {
        PathText result;
        const char *directory = getenv("VORLUND_LOG_DIR");
        if (!directory || !*directory)
            directory = kDefaultLogDirectory;
        mkdir(directory, 0755);
        struct stat info;
        if (stat(directory, &info) == 0 && S_ISDIR(info.st_mode))
            FormatPath(result, directory, kLogFileName);
        else
            result.text[0] = '\0';
        return result;
    }();
    return path;
}

struct UserLocation {
    PathText directory;
    PathText path;
};

// The XDG data home ($XDG_DATA_HOME, else $HOME/.local/share), computed once.
const UserLocation &UserLogLocation()
{
    static const UserLocation location = [] {
        UserLocation result;
        result.directory.text[0] = '\0';
        const char *dataHome = getenv("XDG_DATA_HOME");
        if (dataHome && dataHome[0] == '/') {
            snprintf(result.directory.text, sizeof result.directory.text, "%s", dataHome);
        } else {
            const char *home = getenv("HOME");
            struct passwd entry, *found = nullptr;
            char buffer[4096];
            if ((!home || home[0] != '/') &&
                getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
                home = found->pw_dir;
            if (home && home[0] == '/')
                FormatPath(result.directory, home, ".local/share");
        }
        FormatPath(result.path, result.directory.text, kLogFileName);
        return result;
    }();
    return location;
}

// Paths set with LogSetLocation. A small ring, so that a thread still reading
// the previous path never sees it overwritten by the next call.
PathText g_explicitPaths[4];
std::atomic<unsigned> g_explicitNext{0};

std::atomic<const char *> g_path{nullptr};
std::atomic<int> g_fd{-1};
std::atomic<int64_t> g_lastCheck{0};

int64_t CurrentSecond()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

const char *CurrentPath()
{
    const char *path = g_path.load(std::memory_order_acquire);
    if (path)
        return path;
    const char *initial = DefaultLogPath().text;
    if (g_path.compare_exchange_strong(path, initial, std::memory_order_acq_rel))
        return initial;
    return path;
}

bool PathNamesOpenFile(const char *path, int fd)
{
    struct stat byPath, byFd;
    return stat(path, &byPath) == 0 && fstat(fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
           byPath.st_ino == byFd.st_ino;
}

// Only a regular file is a log: O_NONBLOCK lets the open of a FIFO planted
// at the log's name return at once instead of waiting for a reader, and the
// check refuses it (and a device). Writes to the log then block as usual.
int RegularOrClosed(int fd)
{
    struct stat st;
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) == 0)
        return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

// Opens the log for appending, creating it when missing. A new file is made
// readable and writable by everyone explicitly, whatever the umask: the
// product's processes of every user append to the same file.
int OpenLogFile(const char *path)
{
    if (!*path)
        return -1;
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path, flags);
        if (fd >= 0 || errno != ENOENT)
            return RegularOrClosed(fd);
        fd = open(path, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            return RegularOrClosed(fd);
        }
        if (errno != EEXIST) // EEXIST: another process created it just now
            return -1;
    }
    return -1;
}

// Opens path; when that fails, moves the log to the user's folder for good
// and tries there once.
int OpenLog(const char *path)
{
    int fd = OpenLogFile(path);
    if (fd >= 0)
        return fd;

    const UserLocation &user = UserLogLocation();
    const char *fallback = user.path.text[0] ? user.path.text : DefaultLogPath().text;
    if (!*fallback || strcmp(fallback, path) == 0)
        return -1;
    g_path.store(fallback, std::memory_order_release);
    if (fallback == user.path.text)
        MakeDirectoryPath(user.directory.text, 0700);
    return OpenLogFile(fallback);
}

int PublishLogFd(int newFd)
{
    int published = -1;
    if (g_fd.compare_exchange_strong(published, newFd, std::memory_order_acq_rel))
        return newFd;
    // Already published: keep the number, change the file behind it.
    const int result = dup3(newFd, published, O_CLOEXEC) >= 0 ? published : -1;
    close(newFd);
    return result;
}

int ObtainLogFd()
{
    const int64_t now = CurrentSecond();
    const int fd = g_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        if (g_lastCheck.load(std::memory_order_relaxed) == now)
            return fd;
        if (g_lastCheck.exchange(now, std::memory_order_acq_rel) == now)
            return fd; // another thread is checking this second
    }

    const char *path = CurrentPath();
    if (fd >= 0 && PathNamesOpenFile(path, fd))
        return fd;

    const int newFd = OpenLog(path);
    if (newFd < 0)
        return -1;
    return PublishLogFd(newFd);
}

// Writes format into the line buffer after what is there, never past its end.
class LineBuilder {
public:
    size_t length() const { return m_used; }
    char *data() { return m_line; }

    void append(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        appendV(format, args);
        va_end(args);
    }

    // The message and the line feed; a message that does not fit is cut at a
    // UTF-8 character boundary.
    void appendMessageLine(const char *format, va_list args)
    {
        const size_t start = m_used;
        if (appendV(format, args))
            m_used = start + Utf8Boundary(m_line + start, m_used - start);
        m_line[m_used++] = '\n';
    }

private:
    // Returns true when the text had to be cut. The longest line is
    // sizeof m_line - 1 bytes including its line feed; vsnprintf needs one
    // byte more for its NUL, which the line feed replaces. So text may fill
    // the buffer up to sizeof m_line - 2 bytes.
    bool appendV(const char *format, va_list args)
    {
        const size_t room = sizeof m_line - 1 - m_used;
        if (room <= 1)
            return true;
        const int n = vsnprintf(m_line + m_used, room, format, args);
        if (n < 0)
            return false;
        const bool cut = static_cast<size_t>(n) >= room;
        m_used += cut ? room - 1 : static_cast<size_t>(n);
        return cut;
    }

    // Length of text without a trailing incomplete UTF-8 sequence.
    static size_t Utf8Boundary(const char *text, size_t length)
    {
        size_t start = length;
        while (start > 0 && length - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start == 0)
            return length;
        const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return length - (start - 1) < need ? start - 1 : length;
    }

    char m_line[kLineBufferSize];
    size_t m_used = 0;
};

void AppendLevel(LineBuilder &line, int level)
{
    static const char *const letters[] = {"F ", "W ", "I ", "D ", "T "};
    if (level >= LOG_LEVEL_FATAL && level <= LOG_LEVEL_TRACE)
        line.append("%s", letters[level]);
    else
        line.append("O(%u) ", static_cast<unsigned>(level));
}

} // namespace

void LogMessage(const char *prefix, const char *component, int level, const char *format, ...)
{
    const int savedErrno = errno;

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);

    LineBuilder line;
    line.append("%02d-%02d %02d:%02d:%02d.%03d ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    AppendLevel(line, level);
    if (prefix && *prefix)
        line.append("%s ", prefix);
    line.append("/%s:%u:%x/ ", component ? component : "", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(gettid()));

    va_list args;
    va_start(args, format);
    line.appendMessageLine(format, args);
    va_end(args);

    LogWriteRaw(line.data(), line.length());
    errno = savedErrno;
}

long LogWriteRaw(const char *bytes, size_t length)
{
    const int savedErrno = errno;
    long result = -1;
    const int fd = ObtainLogFd();
    if (fd >= 0) {
        ssize_t written;
        do
            written = write(fd, bytes, length);
        while (written < 0 && errno == EINTR);
        result = written >= 0 && static_cast<size_t>(written) == length ? 1 : 0;
    }
    errno = savedErrno;
    return result;
}

void LogSetLocation(const char *directory, const char *fileName)
{
    PathText &slot = g_explicitPaths[g_explicitNext.fetch_add(1) % 4];
    FormatPath(slot, directory, fileName && *fileName ? fileName : kLogFileName);
    g_path.store(slot.text, std::memory_order_release);
    // The next line compares the new path with the open file and re-opens.
    g_lastCheck.store(0, std::memory_order_release);
}

const char *LogCurrentPath()
{
    const char *path = g_path.load(std::memory_order_acquire);
    return path ? path : "";
}

namespace {

bool IsIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool EndsWithWord(const char *text, size_t end, const char *word)
{
    const size_t length = strlen(word);
    return end >= length && memcmp(text + end - length, word, length) == 0 &&
           (end == length || !IsIdentifierChar(text[end - length - 1]));
}

// True when text[begin, end) holds nothing but what may follow a member
// function's parameter list.
bool OnlyQualifiers(const char *text, size_t begin, size_t end)
{
    static const char *const qualifiers[] = {"const", "volatile", "&", "&&"};
    while (begin < end) {
        if (text[begin] == ' ') {
            ++begin;
            continue;
        }
        size_t wordEnd = begin;
        while (wordEnd < end && text[wordEnd] != ' ')
            ++wordEnd;
        bool known = false;
        for (const char *qualifier : qualifiers)
            known = known || (strlen(qualifier) == wordEnd - begin && memcmp(text + begin, qualifier, wordEnd - begin) == 0);
        if (!known)
            return false;
        begin = wordEnd;
    }
    return true;
}

// Start of the name that ends at end: back to the blank that follows the
// return type, skipping blanks inside <...> and (...) such as those of
// "(anonymous namespace)" or "pair<int, int>".
size_t StartOfName(const char *text, size_t end)
{
    int depth = 0;
    size_t start = end;
    for (; start > 0; --start) {
        const char c = text[start - 1];
        if (c == '>' || c == ')')
            ++depth;
        else if ((c == '<' || c == '(') && depth > 0)
            --depth;
        else if (c == ' ' && depth == 0)
            break;
    }
    return start;
}

// [begin, end) of the qualified name in text[0, end), or false.
bool FindQualifiedName(const char *text, size_t end, size_t &nameBegin, size_t &nameEnd)
{
    // The parameter list closes at the last ")" that only qualifiers follow.
    size_t close = end;
    while (close > 0 && text[close - 1] != ')')
        --close;
    if (close == 0 || !OnlyQualifiers(text, close, end))
        return false;
    int depth = 0;
    size_t open = close;
    do {
        --open;
        if (text[open] == ')')
            ++depth;
        else if (text[open] == '(')
            --depth;
    } while (depth > 0 && open > 0);
    if (depth != 0)
        return false;

    nameEnd = open;
    // "operator()", "operator<" and the like: the symbols belong to the name.
    size_t symbols = nameEnd;
    while (symbols > 0 && !IsIdentifierChar(text[symbols - 1]) && text[symbols - 1] != ' ' &&
           text[symbols - 1] != ':')
        --symbols;
    const size_t scanFrom = symbols < nameEnd && EndsWithWord(text, symbols, "operator") ? symbols - 8 : nameEnd;
    nameBegin = StartOfName(text, scanFrom);
    // A conversion operator: "operator bool" is one name.
    if (nameBegin > 0 && EndsWithWord(text, nameBegin - 1, "operator"))
        nameBegin = StartOfName(text, nameBegin - 1 - 8);
    return nameBegin < nameEnd;
}

} // namespace

const char *LogQualifiedFunctionName(const char *prettyFunction, char *buffer, size_t size)
{
    if (size == 0)
        return "";
    const char *text = prettyFunction ? prettyFunction : "";
    size_t end = strlen(text);
    // Template arguments come last: "void Foo<T>::bar() [with T = int]".
    if (const char *with = strstr(text, " [with "))
        end = static_cast<size_t>(with - text);
    size_t begin = 0;
    if (!FindQualifiedName(text, end, begin, end)) {
        begin = 0;
        end = strlen(text);
    }
    const size_t length = end - begin < size - 1 ? end - begin : size - 1;
    memcpy(buffer, text + begin, length);
    buffer[length] = '\0';
    return buffer;
}
