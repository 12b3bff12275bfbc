// The programs beside the tool on a Windows console, checked under Windows (or Wine): the
// inspector's report, its error lines and its command line's refusals, and the station's line
// that refuses its folder, must stand in the console's cells as their own characters, Chinese
// among them, on a console whose code page has none of them (437), which they leave as it is.
// scripts/windows runs it on a terminal of its own (script's), so that Wine gives it a console,
// with the exes from the zip and the folder of the captures it made; it prints one line per check
// and ends with "N passed, N failed", with status 0 when all passed.
//
//   windows_console_check.exe REPORT FFC_INSPECT FFC_STATION FOLDER
//       REPORT: the file the report goes into; FFC_INSPECT, FFC_STATION: the exes under check;
//       FOLDER: where "手掌 ü.bin" stands, a capture, and "缺.bin" and "记录" do not
#include <string>
#include <vector>

#include <windows.h>

#include "windows_check.h"

namespace {

using namespace windows_check;

constexpr UINT CONSOLE_CODE_PAGE = 437;  // no Chinese letter, no 'ü' where UTF-8 has it
constexpr DWORD RUN_BOUND_MS = 60000;

// Runs program in folder with words, its standard output or error (as on_error says) on a
// console screen of its own, the other on NUL; the screen's first rows as they stand, each
// without the blanks at its end, and the exit status (-1 when it did not start or end).
struct Shown {
    std::vector<std::wstring> rows;
    long status = -1;
};

Shown run_on_console(const std::string& program, const std::string& folder,
                     const std::string& words, bool on_error)
{
    Shown shown;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE screen =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr);
    HANDLE none =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE || none == INVALID_HANDLE_VALUE) {
        return shown;
    }
    std::wstring command = L"\"" + wide(program) + L"\" " + wide(words);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = none;
    startup.hStdOutput = on_error ? none : screen;
    startup.hStdError = on_error ? screen : none;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                       wide(folder).c_str(), &startup, &process) != 0) {
        if (WaitForSingleObject(process.hProcess, RUN_BOUND_MS) == WAIT_OBJECT_0) {
            DWORD status = 0;
            GetExitCodeProcess(process.hProcess, &status);
            shown.status = static_cast<long>(status);
        } else {
            TerminateProcess(process.hProcess, 1);
        }
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    GetConsoleScreenBufferInfo(screen, &info);
    const SHORT width = info.dwSize.X > 0 ? info.dwSize.X : 80;
    for (SHORT row = 0; row < 3; ++row) {
        std::wstring cells(static_cast<std::size_t>(width), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, &cells[0], static_cast<DWORD>(width), COORD{0, row},
                                    &read);
        cells.resize(read);
        cells.erase(cells.find_last_not_of(L' ') + 1);
        shown.rows.push_back(cells);
    }
    CloseHandle(none);
    CloseHandle(screen);
    return shown;
}

std::string rows_text(const Shown& shown)
{
    std::string text = "status " + std::to_string(shown.status) + ", code page " +
                       std::to_string(GetConsoleOutputCP());
    for (const std::wstring& row : shown.rows) {
        text += " | " + narrow(row);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || !report_on_stdout(argv[1])) {
        return 2;
    }
    const std::string inspect = argv[2];
    const std::string station = argv[3];
    const std::string folder = argv[4];
    // Fails when this program has a console already, and under Wine when it has no terminal.
    AllocConsole();
    SetConsoleOutputCP(CONSOLE_CODE_PAGE);

    const Shown report = run_on_console(inspect, folder, "\"手掌 ü.bin\"", false);
    result(report.status == 0 && report.rows.size() == 3 && report.rows[0] == L"手掌 ü.bin" &&
               report.rows[1].rfind(L"  size        38456 bytes", 0) == 0 &&
               GetConsoleOutputCP() == CONSOLE_CODE_PAGE,
           "the report on a console of code page 437, its name in Chinese as its characters, "
           "the code page kept",
           rows_text(report));

    const Shown refused = run_on_console(inspect, folder, "缺.bin", true);
    const std::wstring line =
        wide("ffc_inspect: cannot open 缺.bin: " + system_words(ERROR_FILE_NOT_FOUND));
    result(refused.status == 1 && !refused.rows.empty() && refused.rows[0] == line,
           "an error line on a console, its name in Chinese as its characters", rows_text(refused));

    // Refused by the command line's own parse, which says so in the same way.
    const Shown usage = run_on_console(inspect, folder, "--palette 灰", true);
    result(usage.status == 2 && !usage.rows.empty() &&
               usage.rows[0] == wide("ffc_inspect: --palette 灰: not one of gray, inferno"),
           "a refused option on a console, its word in Chinese as its characters",
           rows_text(usage));

    // The station's line when its folder cannot be made: a file of this check's own stands
    // there.
    const std::string file = folder + "/记录";
    const bool made = write_all(file, "kept");
    const Shown stands = run_on_console(station, folder, "记录", true);
    result(made && stands.status == 1 && !stands.rows.empty() &&
               stands.rows[0] == wide("ffc_station: 记录: stands there and is not a folder") &&
               read_all(file) == "kept",
           "the station's refusal of its folder on a console, the name in Chinese as its "
           "characters",
           rows_text(stands));
    DeleteFileW(wide(file).c_str());
    return finish();
}
