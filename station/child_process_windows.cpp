#include "child_process_windows.h"

#include "printable_text.h"

namespace station {

namespace {

// What the pipe holds before the child's next write waits for the station to read.
constexpr DWORD PIPE_BUFFER = 64 * 1024;

// The UTF-8 text as the UTF-16 the system's calls take; false when it is no UTF-8.
bool widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty()) {
        return true;
    }
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                          static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(units));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        &wide[0], units);
    return true;
}

// One argument as the C runtime splits a command line back into arguments.
std::wstring command_argument(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are taken as escapes, elsewhere as they are.
        q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        q.push_back(c);
        backslashes = 0;
    }
    q.append(backslashes * 2, L'\\');
    q.push_back(L'"');
    return q;
}

// An environment variable of the station's own set for the time a child is started (which
// takes the environment as it stands), then as it was again.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name)
    {
        std::vector<wchar_t> was(32768);
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(name, was.data(), static_cast<DWORD>(was.size()));
        had_ = n < was.size() && (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND);
        if (had_) {
            was_.assign(was.data(), n);
        }
        SetEnvironmentVariableW(name, value.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { SetEnvironmentVariableW(name_, had_ ? was_.c_str() : nullptr); }

private:
    const wchar_t* name_;
    bool had_ = false;
    std::wstring was_;
};

// A handle of the station's own as one the child inherits: a copy, which the list of the
// handles it inherits names. A console handle of Windows 7 and earlier is no real handle (its
// two low bits are set) and cannot be listed; every program on the console has it: passed as
// it is.
struct Handed {
    HANDLE h = nullptr;
    bool listed = false;
    explicit Handed(HANDLE handle)
    {
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            return;
        }
        if ((reinterpret_cast<ULONG_PTR>(handle) & 3) == 3) {
            h = handle;
            return;
        }
        listed = DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &h, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS) != 0;
        h = listed ? h : nullptr;
    }
    Handed(const Handed&) = delete;
    Handed& operator=(const Handed&) = delete;
    ~Handed()
    {
        if (listed) {
            CloseHandle(h);
        }
    }
};

}  // namespace

// The system's own words for an error, in UTF-8, without the line end it puts after them.
std::string system_words(DWORD error)
{
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, 512, nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' ||
                     text[n - 1] == L'.')) {
        --n;
    }
    char bytes[2048];
    const int length = n == 0 ? 0
                              : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), bytes,
                                                    sizeof bytes, nullptr, nullptr);
    if (length <= 0) {
        return "system error " + std::to_string(error);
    }
    return std::string(bytes, static_cast<std::size_t>(length));
}

bool OutputPipe::open(std::string& error)
{
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const std::wstring name = L"\\\\.\\pipe\\ffc_station-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++serial) + L"-" + std::to_wstring(now.QuadPart);
        // The first of its name, so that a pipe another program made first is never taken.
        read.reset(CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
            PIPE_BUFFER, 0, nullptr));
        if (read.h == nullptr) {
            if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_PIPE_BUSY) {
                continue;  // the name is taken
            }
            break;
        }
        write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (write.h == nullptr) {
            break;
        }
        return true;
    }
    error = system_words(GetLastError());
    return false;
}

bool start_child(const std::string& program_path, const std::vector<std::string>& args,
                 const std::string& folder, HANDLE in, HANDLE out, PROCESS_INFORMATION& process,
                 std::string& error)
{
    std::wstring program, where;
    if (!widen(program_path, program) || !widen(folder, where)) {
        error = "not a UTF-8 path";
        return false;
    }
    // The folder as the child's temporary folder: whole, as the system names it.
    wchar_t full[32768];
    const DWORD length = GetFullPathNameW(where.c_str(), 32768, full, nullptr);
    if (length == 0 || length >= 32768) {
        error = printable(folder) + ": " + system_words(GetLastError());
        return false;
    }
    // The program's own name, quoted whole (a path holds no quote), then the arguments.
    std::wstring command = L"\"" + program + L"\"";
    for (const std::string& a : args) {
        std::wstring wide;
        if (!widen(a, wide)) {
            error = "not a UTF-8 argument";
            return false;
        }
        command += L" " + command_argument(wide);
    }
    const Handed input(in);
    const Handed output(out);
    const Handed errors(GetStdHandle(STD_ERROR_HANDLE));
    HANDLE handed[3];
    DWORD count = 0;
    for (const Handed* h : {&input, &output, &errors}) {
        if (h->listed) {
            handed[count++] = h->h;
        }
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list_room(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_room.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
        error = system_words(GetLastError());
        return false;
    }
    const bool listed =
        count == 0 || UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                                count * sizeof(HANDLE), nullptr, nullptr) != 0;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.h;
    startup.StartupInfo.hStdOutput = output.h;
    startup.StartupInfo.hStdError = errors.h;
    startup.lpAttributeList = list;
    bool started = false;
    DWORD failure = listed ? 0 : GetLastError();
    if (listed) {
        ScopedVariable tmp(L"TMP", full);
        ScopedVariable temp(L"TEMP", full);
        // No flags that part it from the console: it is a program on the station's console.
        started = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, count > 0,
                                 EXTENDED_STARTUPINFO_PRESENT, nullptr, full, &startup.StartupInfo,
                                 &process) != 0;
        failure = GetLastError();  // before the variables are set back
    }
    DeleteProcThreadAttributeList(list);
    if (!started) {
        error = system_words(failure);
        return false;
    }
    return true;
}

void PipeReader::ask()
{
    if (reading || ended) {
        return;
    }
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done.h;
    ResetEvent(done.h);
    if (ReadFile(pipe, block, sizeof block, nullptr, &overlapped) != 0 ||
        GetLastError() == ERROR_IO_PENDING) {
        reading = true;
    } else {
        ended = true;
    }
}

std::size_t PipeReader::take()
{
    DWORD got = 0;
    if (!reading || WaitForSingleObject(done.h, 0) != WAIT_OBJECT_0) {
        return 0;
    }
    reading = false;
    // The end of the pipe is a failed read; an empty write of the child's an empty one.
    if (GetOverlappedResult(pipe, &overlapped, &got, FALSE) == 0) {
        ended = true;
        return 0;
    }
    return got;
}

PipeReader::~PipeReader()
{
    if (reading) {
        DWORD got = 0;
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &got, TRUE);
    }
}

}  // namespace station
