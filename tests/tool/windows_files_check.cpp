// The programs beside the tool on Windows, checked under Windows (or Wine): the whole-file writer
// of common/ (a file put in place whole or not at all, and only over a regular file) and the
// inspector's reading of capture files (bounded, refusing a folder, a device or a pipe before a
// read could wait on it, with the file's time and identity as the system gives them), and a PNG
// through the cross-built libpng and zlib. Every path is UTF-8, as the programs keep it; this
// check looks at the results through the W calls of its own. scripts/windows runs it; it prints
// one line per check and ends with "N passed, N failed", with status 0 when all passed.
//
//   windows_files_check.exe [REPORT [TIME [WORD...]]]
//       the report on standard output or into REPORT; TIME: the local time text of 2026-12-29
//       20:35:46.123 UTC ("2026-12-30 02:05:46.123 +0530"); the WORDs: COMMAND_WORDS below, as
//       the command line's words must come to the programs (scripts/windows gives them)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "capture.h"
#include "command_line.h"
#include "output_file.h"
#include "page.h"
#include "picture.h"
#include "printable.h"
#include "whole_file.h"
#include "windows_check.h"
#include "windows_text.h"

namespace {

using namespace windows_check;

// Every byte value, and the line ends and end-of-file mark a text-mode write would change.
std::string every_byte()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes + "\r\n\n\x1a\r\r\n";
}

std::string refusal(const std::string& path, const std::string& what)
{
    return path + ": " + what + " stands there, and only a regular file is replaced";
}

// ---- the whole-file writer ---------------------------------------------------------------------

void check_writer(const std::string& work)
{
    const std::string path = work + "/picture.png";
    std::string error;

    // Where nothing was, and over an earlier file longer than the new one: the new bytes, whole,
    // and no other name left in the folder.
    for (const bool earlier : {false, true}) {
        if (earlier) {
            write_all(path, std::string(100000, 'x'));
        }
        whole_file::NewFile file;
        const bool ok = file.open(path, error) && file.write(every_byte().data(), 100) &&
                        file.write(every_byte().data() + 100, every_byte().size() - 100) &&
                        file.commit(error);
        result(ok && read_all(path) == every_byte() && entries(work) == "picture.png",
               earlier ? "writer: over an earlier file, replaced whole"
                       : "writer: a new file where nothing was, every byte value",
               ok ? entries(work) : error);
    }

    // Never committed: the earlier file as it was, and the new file gone with the writer.
    write_all(path, "earlier");
    {
        whole_file::NewFile file;
        const bool opened = file.open(path, error) && file.write("new", 3);
        const std::string during = entries(work);
        const bool beside = during.find(".picture.png.") != std::string::npos;
        result(opened && beside, "writer: the new file stands beside the path until the commit",
               during);
    }
    result(read_all(path) == "earlier" && entries(work) == "picture.png",
           "writer: never committed, the earlier file stays and the new one goes", entries(work));

    // A read-only file: not replaced (as Windows itself refuses), the new file removed.
    SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY);
    {
        whole_file::NewFile file;
        const bool ok = file.open(path, error) && file.write("new", 3) && file.commit(error);
        result(!ok && error == path + ": " + system_words(ERROR_ACCESS_DENIED) &&
                   read_all(path) == "earlier" && entries(work) == "picture.png",
               "writer: a read-only file is left as it was", error);
    }
    SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);

    // What comes to stand at the path between open and commit is looked at again: a folder
    // made there is neither replaced nor written into.
    {
        whole_file::NewFile file;
        const bool opened = file.open(path, error) && file.write("new", 3);
        DeleteFileW(wide(path).c_str());
        CreateDirectoryW(wide(path).c_str(), nullptr);
        const bool committed = file.commit(error);
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        result(opened && !committed && error == refusal(path, "a folder") &&
                   attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && entries(work) == "picture.png",
               "writer: a folder made at the path before the commit is refused", error);
        RemoveDirectoryW(wide(path).c_str());
    }

    // What open() refuses, and that it leaves nothing behind.
    const std::string pipe_name = "\\\\.\\pipe\\ffc_files_check_writer";
    CreateDirectoryW(wide(work + "/folder").c_str(), nullptr);
    struct Refused {
        const char* what;
        std::string path;
        std::string error;
    };
    const Refused refused[] = {
        {"a folder", work + "/folder", refusal(work + "/folder", "a folder")},
        {"the NUL device", "NUL", refusal("NUL", "a device")},
        {"a named pipe", pipe_name, refusal(pipe_name, "a device or a pipe")},
        {"a missing folder", work + "/missing/x.png",
         work + "/missing/x.png: " + system_words(ERROR_PATH_NOT_FOUND)},
        {"a name ending in a separator", work + "/missing/",
         work + "/missing/: names a folder, not a file"},
        {"a name that is not UTF-8", work + "/\xff.png",
         work + "/\xff.png: not a name Windows can take (not UTF-8, or a NUL in it)"},
    };
    for (const Refused& r : refused) {
        whole_file::NewFile file;
        const bool opened = file.open(r.path, error);
        result(!opened && error == r.error && entries(work) == "folder",
               std::string("writer: refuses ") + r.what, opened ? "opened" : error);
    }
    RemoveDirectoryW(wide(work + "/folder").c_str());

    // A symbolic link is refused, not replaced nor followed, where the system makes one (Wine
    // makes none: its CreateSymbolicLinkW makes nothing, and a Unix link reads as a file).
    const std::string target = work + "/target.png";
    const std::string link = work + "/link.png";
    write_all(target, "target");
    CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), 0);
    const DWORD link_attributes = GetFileAttributesW(wide(link).c_str());
    if (link_attributes != INVALID_FILE_ATTRIBUTES &&
        (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        whole_file::NewFile file;
        const bool opened = file.open(link, error);
        result(!opened && error == refusal(link, "a reparse point (a symbolic link, a junction)") &&
                   read_all(target) == "target",
               "writer: refuses a symbolic link", error);
        DeleteFileW(wide(link).c_str());
    } else {
        report_line(
            "note this system made no symbolic link: the writer's refusal of one is not "
            "checked here");
    }
    DeleteFileW(wide(target).c_str());

    // A name in another script, as the W calls see it.
    const std::string unicode = work + "/手掌 ü.png";
    {
        whole_file::NewFile file;
        const bool ok = file.open(unicode, error) && file.write("png", 3) && file.commit(error);
        result(ok && read_all(unicode) == "png" && entries(work) == "手掌 ü.png",
               "writer: a UTF-8 name reaches the system as its characters", entries(work));
        DeleteFileW(wide(unicode).c_str());
    }

    // A PNG through the cross-built libpng and zlib, into the writer.
    {
        inspect::Image image;
        image.width = 3;
        image.height = 2;
        image.pixels = {0, 128, 255, 10, 20, 30};
        inspect::FileSink sink;
        const bool ok = sink.open(path, error) && inspect::write_png(sink, image, 2, error) &&
                        sink.commit(error);
        const std::string png = read_all(path);
        const bool signature = png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
        const bool ended = png.size() > 20 && png.find("IEND") == png.size() - 8;
        result(ok && signature && ended && png.find("IDAT") != std::string::npos,
               "writer: a PNG through libpng and zlib",
               ok ? std::to_string(png.size()) + " bytes" : error);
    }
    DeleteFileW(wide(path).c_str());

    // The folder a path names its file in, with either separator and a drive's root.
    struct Folder {
        const char* path;
        const char* folder;
    };
    const Folder folders[] = {
        {"x.png", "."},
        {"a/x.png", "a"},
        {"a\\b\\x.png", "a\\b"},
        {"C:\\x.png", "C:\\"},
        {"C:/d/x.png", "C:/d"},
        {"\\x.png", "\\"},
        {"//server/share/x.png", "//server/share"},
    };
    std::string wrong;
    for (const Folder& f : folders) {
        if (whole_file::folder_of(f.path) != f.folder) {
            wrong += std::string(wrong.empty() ? "" : ", ") + f.path + " gives " +
                     whole_file::folder_of(f.path);
        }
    }
    result(wrong.empty(), "writer: the folder of a path, either separator, a drive's root", wrong);
}

// ---- capture files
// -------------------------------------------------------------------------------

// The time the time text is checked at: 2026-12-29 20:35:46.123 UTC.
constexpr std::int64_t TIME_CHECKED_NS = 1798576546123000000;

std::string known_capture()
{
    std::string bytes(inspect::CAPTURE_LEN, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i < 4 ? inspect::FRAME_MAGIC[i] : (i * 7 + 3) % 256);
    }
    bytes.replace(1000, 7, "\r\n\n\x1a\r\r\n");
    return bytes;
}

// The file's last write as the system gives it, in nanoseconds since 1970, and its identity,
// asked by name, apart from the code under check.
bool file_facts(const std::string& path, std::int64_t& modified_ns)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data) == 0) {
        return false;
    }
    const std::int64_t ticks =
        static_cast<std::int64_t>(std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32U |
                                  data.ftLastWriteTime.dwLowDateTime);
    modified_ns = (ticks - 116444736000000000) * 100;
    return true;
}

void check_captures(const std::string& work, const std::string& expected_time)
{
    const std::string hand = work + "/f2_hand.bin";
    const std::string copy = work + "/f2_bg.bin";
    const std::string other_name = work + "/hand again.bin";
    const std::string bytes = known_capture();
    write_all(hand, bytes);
    std::string background = bytes;  // the same but for a patch of the picture
    background.replace(inspect::FRAME_HEADER_LEN + 4000, 200, std::string(200, '\x40'));
    write_all(copy, background);
    FILETIME set{};
    set.dwHighDateTime = 0x01DD5000;  // a time with a fraction of a second
    set.dwLowDateTime = 0x12345678;
    HANDLE h = CreateFileW(wide(hand).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    SetFileTime(h, nullptr, nullptr, &set);
    CloseHandle(h);
    const bool linked = CreateHardLinkW(wide(other_name).c_str(), wide(hand).c_str(), nullptr) != 0;

    std::string error;
    inspect::CaptureFile c;
    std::int64_t modified_ns = 0;
    const bool loaded = inspect::load(hand, c, error);
    result(loaded && c.path == hand && std::string(c.bytes.begin(), c.bytes.end()) == bytes &&
               file_facts(hand, modified_ns) && c.modified_ns && *c.modified_ns == modified_ns,
           "reading: a capture file whole, with its last write's time",
           loaded ? inspect::time_text(c.modified_ns.value_or(0)) : error);
    result(loaded && inspect::report(c).find("  modified    " + inspect::time_text(modified_ns) +
                                             "\n") != std::string::npos,
           "reading: the report gives the time of the file");

    inspect::CaptureFile same;
    inspect::CaptureFile other;
    const bool both =
        linked && inspect::load(other_name, same, error) && inspect::load(copy, other, error);
    result(both && c.identity && same.identity && other.identity && *c.identity == *same.identity &&
               !(*c.identity == *other.identity),
           "reading: two names of one file are one file, a copy is another",
           linked ? error : "no hard link made: " + system_words(GetLastError()));
    DeleteFileW(wide(other_name).c_str());

    // The page of the pair, its pictures as PNGs through libpng and zlib, written whole.
    {
        std::string html;
        const bool made =
            both && inspect::page(std::vector<inspect::CaptureFile>{c, other}, inspect::Layout{},
                                  inspect::ColourMap::Inferno, html, error);
        std::size_t pictures = 0;
        for (std::size_t at = html.find("data:image/png;base64,"); at != std::string::npos;
             at = html.find("data:image/png;base64,", at + 1)) {
            ++pictures;
        }
        const std::string page_path = work + "/page.html";
        inspect::FileSink sink;
        const bool written =
            made && sink.open(page_path, error) &&
            sink.write(reinterpret_cast<const std::uint8_t*>(html.data()), html.size()) &&
            sink.commit(error);
        result(written && html.compare(0, 15, "<!DOCTYPE html>") == 0 && pictures >= 3 &&
                   html.find(inspect::html_escaped(hand)) != std::string::npos &&
                   html.find(inspect::time_text(modified_ns)) != std::string::npos &&
                   read_all(page_path) == html,
               "reading: the page of a pair, its pictures and names, written whole",
               written ? std::to_string(html.size()) + " bytes, " + std::to_string(pictures) +
                             " pictures"
                       : error);
        DeleteFileW(wide(page_path).c_str());
    }
    DeleteFileW(wide(copy).c_str());

    // A pipe with a server waiting for its client: refused by its name (given with forward
    // slashes, which the system takes as well), never connected to.
    const std::string pipe_name = "//./pipe/ffc_files_check_reader";
    HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\ffc_files_check_reader", PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
    const std::string big = work + "/big.bin";
    const std::string small = work + "/small.bin";
    write_all(small, "0123456789");
    HANDLE grown =
        CreateFileW(wide(big).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(inspect::MAX_FILE_LEN) + 1;
    SetFilePointerEx(grown, end, nullptr, FILE_BEGIN);
    SetEndOfFile(grown);
    CloseHandle(grown);
    CreateDirectoryW(wide(work + "/folder").c_str(), nullptr);
    struct Refused {
        const char* what;
        std::string path;
        std::string error;
    };
    const Refused refused[] = {
        {"a folder", work + "/folder",
         "cannot read " + work + "/folder: a folder, not a regular file"},
        {"the NUL device", "NUL", "cannot read NUL: a device or console, not a regular file"},
        {"a named pipe", pipe_name,
         "cannot read " + pipe_name + ": a device or a pipe, not a regular file"},
        {"a missing file", work + "/missing.bin",
         "cannot open " + work + "/missing.bin: " + system_words(ERROR_FILE_NOT_FOUND)},
        {"a file larger than the bound, unread", big,
         big + ": 4194305 bytes, far more than a capture (38456 bytes) or any layout can use; "
               "the inspector reads at most 4194304"},
        {"a file shorter than a frame header", small,
         small + ": 10 bytes, shorter than the 28-byte frame header of a capture"},
    };
    for (const Refused& r : refused) {
        inspect::CaptureFile refused_capture;
        const bool read = inspect::load(r.path, refused_capture, error);
        result(!read && error == r.error, std::string("reading: refuses ") + r.what,
               read ? "read" : error);
    }
    // PIPE_NOWAIT: ConnectNamedPipe says at once whether a client came.
    const BOOL connected = ConnectNamedPipe(server, nullptr);
    const DWORD pipe_state = GetLastError();
    result(server != INVALID_HANDLE_VALUE && connected == 0 && pipe_state == ERROR_PIPE_LISTENING,
           "reading: the pipe's server saw no client", system_words(pipe_state));
    CloseHandle(server);
    RemoveDirectoryW(wide(work + "/folder").c_str());
    DeleteFileW(wide(big).c_str());
    DeleteFileW(wide(small).c_str());
    DeleteFileW(wide(hand).c_str());

    // A time as the system's time zone gives it, with its offset from UTC as digits ("+0530"),
    // not the zone's name (what the C library's %z gives here) nor an offset the C library made
    // of a TZ variable: the caller says what it must read, from a source of its own.
    const std::string text = inspect::time_text(TIME_CHECKED_NS);
    if (expected_time.empty()) {
        report_line("note no expected time given: " + text + " not checked");
    } else {
        result(text == expected_time, "reading: a time as the system's local time and offset",
               text + (text == expected_time ? "" : ", expected " + expected_time));
    }
}

// ---- the command line
// ----------------------------------------------------------------------------

// Words the command line's parse must give as they were typed: a name the ANSI code page has
// no characters for, with blanks and quotes in it; one whose ANSI form is ASCII question marks;
// a quoted folder that ends in a backslash; and backslashes that stand before no quote.
const char* const COMMAND_WORDS[] = {"手掌 \"q\" ü.bin", "页.html", "C:\\dir with space\\",
                                     "a\\\\b"};

void check_command_line(int argc, char** argv)
{
    constexpr int FIRST = 3;  // after the report and the time
    const std::vector<std::string> words = cli::detail::arguments(argc, argv);
    std::string wrong;
    for (std::size_t i = 0; i < sizeof COMMAND_WORDS / sizeof COMMAND_WORDS[0]; ++i) {
        const std::size_t at = FIRST + i;
        const std::string got = at < words.size() ? words[at] : "(none)";
        if (got != COMMAND_WORDS[i]) {
            wrong += (wrong.empty() ? "" : ", ") + got + " for " + COMMAND_WORDS[i];
        }
    }
    const bool argv_differs = argc > FIRST && std::strcmp(argv[FIRST], COMMAND_WORDS[0]) != 0;
    result(
        words.size() == static_cast<std::size_t>(argc) && wrong.empty(),
        "command line: the words as UTF-8, as they were given",
        wrong.empty() ? (argv_differs ? "argv's ANSI form differs" : "argv's is the same") : wrong);
}

// A path as the programs print it: a backslash, the separator of every Windows path, as it is;
// what could move the cursor or forge a line still escaped.
void check_printable()
{
    struct Case {
        const char* text;
        const char* printed;
    };
    const Case cases[] = {
        {"C:\\stations\\手掌 1\\", "C:\\stations\\手掌 1\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"C:\\a\nb\x1b[2J", "C:\\a\\nb\\x1b[2J"},
    };
    std::string wrong;
    for (const Case& c : cases) {
        char out[256];
        make_printable(c.text, std::strlen(c.text), out, sizeof out);
        if (std::strcmp(out, c.printed) != 0) {
            wrong += (wrong.empty() ? "" : ", ") + std::string(out) + " for " + c.printed;
        }
    }
    result(wrong.empty(), "printable: a path's backslashes as they are, control bytes escaped",
           wrong);
}

// The names at which a reader or writer must open nothing, since to open one is to connect to a
// pipe or a device: the device space, and a host's pipes and mailslots by a share's name (another
// machine's, or this one's through localhost); and the ordinary paths that only look alike.
void check_device_space()
{
    struct Case {
        const char* path;
        bool device;
    };
    const Case cases[] = {
        {"\\\\.\\COM1", true},
        {"//./pipe/x", true},
        {"\\\\?\\pipe\\x", true},
        {"\\\\server\\pipe\\x", true},
        {"//localhost/Pipe/x", true},
        {"\\\\server\\MAILSLOT\\x", true},
        {"\\\\?\\UNC\\server\\pipe\\x", true},
        {"\\\\server\\pipe", true},
        {"\\\\?\\C:\\x", false},
        {"\\\\?\\UNC\\server\\share\\x", false},
        {"\\\\server\\pipes\\x", false},
        {"\\\\server\\share\\pipe\\x", false},
        {"C:\\pipe\\x", false},
        {"\\\\server", false},
        {"pipe", false},
    };
    std::string wrong;
    for (const Case& c : cases) {
        if (windows_text::in_device_space(c.path) != c.device) {
            wrong += (wrong.empty() ? "" : ", ") + std::string(c.path);
        }
    }
    result(wrong.empty(),
           "device space: pipes and devices by any name, not the ordinary paths like them", wrong);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!report_on_stdout(argc > 1 ? argv[1] : nullptr)) {
        return 2;
    }
    const std::string work = check_folder("ffc_files_check");

    check_writer(work);
    check_captures(work, argc > 2 ? argv[2] : "");
    check_command_line(argc, argv);
    check_printable();
    check_device_space();

    const std::string left = entries(work);
    result(left.empty(), "nothing of the checks left in their folder", left);
    RemoveDirectoryW(wide(work).c_str());
    return finish();
}
