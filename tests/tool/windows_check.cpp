// What the Windows build does differently from Linux, checked under Windows (or Wine) without a
// module: the capture file, written through the tool's own save_capture(), and the console
// lines of say(), which must reach a pipe or a file as the same UTF-8 bytes as on Linux, each as
// soon as it is said. scripts/windows runs it; it prints one line per check and ends with
// "N passed, N failed", with status 0 when all passed.
//
//   windows_check.exe [REPORT] all checks, the report on standard output or into REPORT
//   windows_check.exe --say    (the child of the console checks) says two lines, the second
//                              after a line of standard input
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file.h"
#include "usb_ffc.h"
#include "windows_check.h"

namespace {

using namespace windows_check;

// A capture of known bytes: every byte value, the line feed (0x0A), carriage return (0x0D) and
// the old end-of-file mark (0x1A) among them, in runs and next to each other, which a text-mode
// write would turn into something else.
struct KnownCapture {
    unsigned char header[FRAME_HEADER_LEN];
    unsigned char frame[FRAME_SAVE_LEN];

    std::string bytes() const
    {
        std::string all(reinterpret_cast<const char*>(header), FRAME_HEADER_LEN);
        all.append(reinterpret_cast<const char*>(frame), FRAME_SAVE_LEN);
        return all;
    }
};

KnownCapture known_capture(unsigned char seed)
{
    KnownCapture c{};
    for (int i = 0; i < FRAME_HEADER_LEN; ++i) {
        c.header[i] = static_cast<unsigned char>(i < 4 ? FRAME_MAGIC[i] : 0x0A + i * seed);
    }
    for (int i = 0; i < FRAME_SAVE_LEN; ++i) {
        c.frame[i] = static_cast<unsigned char>((i + seed) % 256);
    }
    const unsigned char tricky[] = {0x0A, 0x0A, 0x0D, 0x0A, 0x1A, 0x1A, 0x0D, 0x0D, 0x0A, 0x1A};
    std::memcpy(c.frame + 1000, tricky, sizeof tricky);
    std::memcpy(c.frame + FRAME_SAVE_LEN - sizeof tricky, tricky, sizeof tricky);
    return c;
}

// Saves c at path through the tool's code; the report line as grab() prints it.
std::string save(const std::string& path, const KnownCapture& c, bool* ok)
{
    char reason[512];
    *ok = save_capture(path.c_str(), FOLDER_BY_PATH, c.header, c.frame, reason, sizeof reason);
    return *ok ? "saved " + path : "save " + path + " failed: " + reason;
}

void check_captures(const std::string& folder)
{
    const std::string path = folder + "/f2_hand.bin";
    bool ok = false;

    // A new file in an existing folder, byte for byte.
    const KnownCapture first = known_capture(1);
    std::string line = save(path, first, &ok);
    result(ok && read_all(path) == first.bytes(), "new capture, every byte value", line);

    // Onto an existing file (the earlier capture), longer than a capture: replaced whole.
    write_all(path, std::string(100000, 'x'));
    const KnownCapture second = known_capture(7);
    line = save(path, second, &ok);
    result(ok && read_all(path) == second.bytes(), "onto an existing file", line);

    // Into a missing folder: the failure line with the system's reason; nothing is created.
    const std::string missing = folder + "/missing/f2_hand.bin";
    line = save(missing, first, &ok);
    const std::string expected_missing =
        "save " + missing + " failed: " + system_words(ERROR_PATH_NOT_FOUND);
    result(!ok && line == expected_missing &&
               GetFileAttributesW(wide(folder + "/missing").c_str()) == INVALID_FILE_ATTRIBUTES,
           "into a missing folder", line);

    // Onto a read-only file: Windows does not let it be replaced; it stays as it was.
    const std::string locked = folder + "/f2_bg.bin";
    write_all(locked, "earlier");
    SetFileAttributesW(wide(locked).c_str(), FILE_ATTRIBUTE_READONLY);
    line = save(locked, first, &ok);
    const std::string expected_locked =
        "save " + locked + " failed: " + system_words(ERROR_ACCESS_DENIED);
    const std::string kept = read_all(locked);
    result(!ok && line == expected_locked && kept == "earlier", "onto a read-only file", line);
    SetFileAttributesW(wide(locked).c_str(), FILE_ATTRIBUTE_NORMAL);

    // Nothing but the two captures is left in the folder: no new file of a failed save.
    const std::string names = entries(folder);
    result(names == "f2_bg.bin f2_hand.bin", "no temporary file left", names);
}

// A build that sets no output folder writes into the user's temporary folder, named with forward
// slashes like every other path of the tool, and without a slash of its own at the end.
void check_temp_folder()
{
    wchar_t before[MAX_PATH + 1] = {};
    const DWORD had = GetEnvironmentVariableW(L"TMP", before, MAX_PATH + 1);
    SetEnvironmentVariableW(L"TMP", L"C:\\users\\Public\\Temp\\");
    char path[CAPTURE_PATH_LEN];
    capture_path(path, "", "f2_hand.bin");
    SetEnvironmentVariableW(L"TMP", had > 0 && had <= MAX_PATH ? before : nullptr);
    result(std::string(path) == "C:/users/Public/Temp/f2_hand.bin",
           "capture path in a temporary folder of backslashes", path);
}

// The lines that the child says: the palm prompt, then, after a line of input, a report line.
constexpr const char* PROMPT = ">>> 手掌放镜头前,回车抓帧\n";
constexpr const char* REPORT = "saved C:/captures/f2_hand.bin (cnt=4294967295)\n";
// The same, as the bytes that Linux writes.
const unsigned char PROMPT_BYTES[] = {0x3E, 0x3E, 0x3E, 0x20, 0xE6, 0x89, 0x8B, 0xE6, 0x8E,
                                      0x8C, 0xE6, 0x94, 0xBE, 0xE9, 0x95, 0x9C, 0xE5, 0xA4,
                                      0xB4, 0xE5, 0x89, 0x8D, 0x2C, 0xE5, 0x9B, 0x9E, 0xE8,
                                      0xBD, 0xA6, 0xE6, 0x8A, 0x93, 0xE5, 0xB8, 0xA7, 0x0A};

int say_child()
{
    start_console();
    // Fully buffered, as a C runtime may make a pipe or a file by default: say() must still get
    // each line out as it is said.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    say("%s", PROMPT);
    std::getchar();
    say("saved %s (cnt=%u)\n", "C:/captures/f2_hand.bin", 4294967295U);
    // Then waits for the end of its input, as the tool waits three seconds after its step-away
    // prompt: read past the C runtime, whose reads may flush its output, so that the line must
    // be out on its own.
    char rest = 0;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &rest, 1, &n, nullptr) != 0 && n > 0) {
    }
    return 0;
}

// Starts this program with --say, its standard output on out and its standard input on in.
bool start_child(HANDLE in, HANDLE out, PROCESS_INFORMATION* process)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --say";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, process) != 0;
}

void check_pipe()
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    CreatePipe(&out_read, &out_write, &inherit, 0);
    CreatePipe(&in_read, &in_write, &inherit, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process = {};
    if (!start_child(in_read, out_write, &process)) {
        result(false, "prompt into a pipe", "the child did not start");
        return;
    }
    CloseHandle(out_write);
    CloseHandle(in_read);

    // The prompt must arrive while the child waits for its input: line by line, not at exit.
    std::string got;
    char chunk[256];
    DWORD n = 0;
    while (got.find('\n') == std::string::npos &&
           ReadFile(out_read, chunk, sizeof chunk, &n, nullptr) != 0 && n > 0) {
        got.append(chunk, n);
    }
    const std::string prompt(reinterpret_cast<const char*>(PROMPT_BYTES), sizeof PROMPT_BYTES);
    result(got == prompt, "prompt into a pipe, as the same UTF-8 bytes, before the input",
           std::to_string(got.size()) + " bytes");
    DWORD written = 0;
    WriteFile(in_write, "\n", 1, &written, nullptr);
    // The report line must come while the child waits for the end of its input (10 s at most),
    // not when it exits.
    got.clear();
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (got.find('\n') == std::string::npos && GetTickCount64() < deadline) {
        DWORD available = 0;
        if (PeekNamedPipe(out_read, nullptr, 0, nullptr, &available, nullptr) == 0) {
            break;
        }
        if (available == 0) {
            Sleep(10);
            continue;
        }
        if (ReadFile(out_read, chunk, available < sizeof chunk ? available : sizeof chunk, &n,
                     nullptr) == 0 ||
            n == 0) {
            break;
        }
        got.append(chunk, n);
    }
    CloseHandle(in_write);
    std::string after;
    while (ReadFile(out_read, chunk, sizeof chunk, &n, nullptr) != 0 && n > 0) {
        after.append(chunk, n);
    }
    CloseHandle(out_read);
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    result(got == REPORT && after.empty(),
           "report line into a pipe, line feed alone, before the child's input ends",
           std::to_string(got.size()) + " bytes, then " + std::to_string(after.size()));
}

void check_file(const std::string& folder)
{
    const std::string path = folder + "/said.txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION process = {};
    const bool started = start_child(in, out, &process);
    CloseHandle(out);
    CloseHandle(in);
    if (!started) {
        result(false, "lines into a file", "the child did not start");
        return;
    }
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const std::string got = read_all(path);
    std::string expected(reinterpret_cast<const char*>(PROMPT_BYTES), sizeof PROMPT_BYTES);
    expected += REPORT;
    result(got == expected, "lines into a file, as the same UTF-8 bytes",
           std::to_string(got.size()) + " bytes");
    DeleteFileW(wide(path).c_str());
}

// A console as the child's standard output: what it says must stand in the console's cells as
// the prompt's own characters, whatever the console's code page.
void check_console()
{
    // Fails when this program has a console already, and under Wine when it has no terminal.
    AllocConsole();
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE screen =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE) {
        result(false, "prompt on a console",
               "no console (run this on a console or terminal), error " +
                   std::to_string(GetLastError()));
        return;
    }
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION process = {};
    const bool started = start_child(in, screen, &process);
    CloseHandle(in);
    if (!started) {
        result(false, "prompt on a console", "the child did not start");
        return;
    }
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const std::wstring expected =
        L">>> \u624b\u638c\u653e\u955c\u5934\u524d,\u56de\u8f66\u6293\u5e27";
    wchar_t cells[64] = {};
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, cells, static_cast<DWORD>(expected.size()), COORD{0, 0},
                                &read);
    CloseHandle(screen);
    const std::wstring shown(cells, read);
    result(shown == expected, "prompt on a console, shown as its characters",
           "code page " + std::to_string(GetConsoleOutputCP()) + ", " + narrow(shown));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--say") == 0) {
        return say_child();
    }
    // This program's own report: into the file named, when one is, so that its standard output
    // may be a console.
    if (!report_on_stdout(argc > 1 ? argv[1] : nullptr)) {
        return 2;
    }
    const std::string folder = check_folder("usb_ffc_check");

    check_temp_folder();
    check_captures(folder);
    check_pipe();
    check_file(folder);
    check_console();

    DeleteFileW(wide(folder + "/f2_hand.bin").c_str());
    DeleteFileW(wide(folder + "/f2_bg.bin").c_str());
    RemoveDirectoryW(wide(folder).c_str());
    return finish();
}
