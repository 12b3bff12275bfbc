// The capture sequence: find the module, configure it, FFC / start / FFC, grab the palm and the
// background into two capture files, stop. Owns the library context and the device handle for
// the whole run and lends the handle to every exchange and capture.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "standard_streams.h"
#endif

#include "capture_file.h"
#include "printable.h"
#include "usb_ffc.h"

#ifndef USB_FFC_OUTPUT_DIR
#error "USB_FFC_OUTPUT_DIR (the folder of the capture files) must be set at build time"
#endif
#ifndef USB_FFC_VERSION
#error "USB_FFC_VERSION (the project's version) must be set at build time"
#endif
// 1: the build writes the captures into the folder the tool is started in, which the report
// lines then name in full (the Debian package's choice: each user's captures in a folder of
// that user's, as capture programs of the system do); 0: into USB_FFC_OUTPUT_DIR.
#ifndef USB_FFC_OUTPUT_IN_CURRENT_DIR
#define USB_FFC_OUTPUT_IN_CURRENT_DIR 0
#endif

namespace {

// Room for the name of the folder the tool runs in, less a slash and the longer capture name,
// so that a capture's path is never shortened into another file's.
constexpr std::size_t FOLDER_LEN = CAPTURE_PATH_LEN - sizeof "/f2_hand.bin";

// The folder of the capture files: the build's; in a build for the current folder, the folder
// the tool runs in as the system names it (kept in here), or "." when the system cannot name it
// in the room there is (a folder since removed, a name too long): the captures still go where
// the tool runs, and the report names them "./NAME".
const char* output_folder(char (&here)[FOLDER_LEN])
{
#if USB_FFC_OUTPUT_IN_CURRENT_DIR && !defined(_WIN32)
    if (::getcwd(here, sizeof here) == nullptr) {
        return ".";
    }
    // "/" itself: the paths are "/NAME", not "//NAME".
    return std::strcmp(here, "/") == 0 ? "" : here;
#else
    here[0] = '\0';
    return USB_FFC_OUTPUT_DIR;
#endif
}

// The capture folder held open for the run: in a build for the current folder, the folder the
// tool was started in, so that the captures go there even if it is renamed (and another made
// under its name) while the tool waits at the palm prompt; FOLDER_BY_PATH otherwise, or when
// that folder cannot be opened (each save then says why).
int hold_capture_folder()
{
#if USB_FFC_OUTPUT_IN_CURRENT_DIR && !defined(_WIN32)
    return ::open(".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
#else
    return FOLDER_BY_PATH;
#endif
}

void release_folder(int folder)
{
#ifndef _WIN32
    if (folder >= 0) {
        ::close(folder);
    }
#else
    (void)folder;
#endif
}

// What --help prints: the usage, then the two capture files of this build, then the rest.
constexpr const char* USAGE =
    "Usage: usb_ffc [--help | --version]\n"
    "\n"
    "Takes the USB camera module (vendor ID 833c) through one capture sequence: FFC,\n"
    "start, FFC, one frame of a palm held in front of the lens when Enter is pressed\n"
    "after the palm prompt, one frame of the background 3 seconds later, stop. Prints\n"
    "each step and its outcome. A run takes no arguments and reads no settings.\n"
    "\n"
#if USB_FFC_OUTPUT_IN_CURRENT_DIR
    "Capture files (in the folder usb_ffc is started in, here):\n";
#else
    "Capture files (the output folder of this build):\n";
#endif
constexpr const char* USAGE_END =
    "\n"
    "  -h, --help     print this text and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status: 0 after a run on the module, 1 when no module could be used, 2 an\n"
    "argument other than these.\n"
    "\n"
#ifdef _WIN32
    // The zip for Windows carries the guide beside the exe; there is no man there.
    "More: WINDOWS-GUIDE.txt, beside usb_ffc.exe\n";
#else
    "More: man usb_ffc\n";
#endif

// Writes text made printable: a path can hold anything, a line feed among it.
void put_printable(const char* text, std::FILE* stream)
{
    char shown[printable_room(CAPTURE_PATH_LEN)];
    make_printable(text, std::strlen(text), shown, sizeof shown);
    std::fputs(shown, stream);
}

// Whether standard output took all that was written to it: 0, or 1 after a short line on
// standard error that says why (a full disk, a closed pipe), so that a script that asked for the
// usage knows it was not written. errno is cleared before the text is written, so that it holds
// the reason of the first write that failed, in whichever line's flush that was.
int flushed_status()
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return 0;
    }
    const int error = errno;
    std::fprintf(stderr, "usb_ffc: cannot write to standard output: %s\n",
                 error != 0 ? std::strerror(error) : "write error");
    return 1;
}

// The names of the two capture files, hand first.
constexpr const char* CAPTURE_NAMES[2] = {"f2_hand.bin", "f2_bg.bin"};

// The full paths of the two capture files, as this build names them.
void capture_paths(char (&hand)[CAPTURE_PATH_LEN], char (&background)[CAPTURE_PATH_LEN])
{
    char here[FOLDER_LEN];
    const char* folder = output_folder(here);
    capture_path(hand, folder, CAPTURE_NAMES[0]);
    capture_path(background, folder, CAPTURE_NAMES[1]);
}

// The usage text, with the capture files of this build as the run would name them.
int print_usage()
{
    char hand_path[CAPTURE_PATH_LEN];
    char background_path[CAPTURE_PATH_LEN];
    capture_paths(hand_path, background_path);
    std::fputs(USAGE, stdout);
    std::fputs("  ", stdout);
    put_printable(hand_path, stdout);
    std::fputs("\n  ", stdout);
    put_printable(background_path, stdout);
    std::fputs("\n", stdout);
    std::fputs(USAGE_END, stdout);
    return flushed_status();
}

// Answers --help and --version, and refuses every other argument, before libusb is started or
// any file touched. Returns the exit status, or -1 when there are no arguments and the run goes
// on.
int answer_arguments(int argc, char** argv)
{
    if (argc <= 1) {
        return -1;
    }
    const char* first = argv[1];
    errno = 0;
    if (argc == 2 && (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)) {
        return print_usage();
    }
    if (argc == 2 && (std::strcmp(first, "--version") == 0 || std::strcmp(first, "-V") == 0)) {
        std::fputs("usb_ffc " USB_FFC_VERSION "\n", stdout);
        return flushed_status();
    }
    // The one that makes the command line wrong: the first, or the one after --help or
    // --version.
    const bool known = std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0 ||
                       std::strcmp(first, "--version") == 0 || std::strcmp(first, "-V") == 0;
    const char* refused = known ? argv[2] : first;
    char shown[printable_room(CAPTURE_PATH_LEN)];
    make_printable(refused, std::strlen(refused), shown, sizeof shown);
    std::fprintf(stderr,
                 "usb_ffc: unexpected argument \"%s\": a run takes none (usb_ffc --help, "
                 "usb_ffc --version)\n",
                 shown);
    return 2;
}

// Whatever the operator typed before the palm prompt is dropped, so that only an Enter pressed
// after it takes the hand frame. Only a terminal (a console on Windows) is flushed: from a pipe
// or a file the next character is read as it stands.
void discard_typed_ahead()
{
#ifdef _WIN32
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0) {
        FlushConsoleInputBuffer(in);
    }
#else
    if (::isatty(STDIN_FILENO) == 1) {
        // A terminal that refuses the flush keeps its input: the read then goes on as before.
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    }
#endif
}

void wait_ms(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The first device in list order that has the module's vendor ID and opens; nullptr if none.
// Matching devices that fail to open are passed over silently.
libusb_device_handle* open_module(libusb_context* context)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor descriptor = {};
        // Never fails on Linux; a zeroed descriptor would simply not match.
        libusb_get_device_descriptor(list[i], &descriptor);
        if (descriptor.idVendor == DEVICE_VID) {
            // Only the handle counts: a failed open leaves it null and the search goes on.
            libusb_open(list[i], &handle);
        }
    }
    if (count >= 0) {
        // The open handle holds a reference of its own to its device.
        libusb_free_device_list(list, 1);
    }
    return handle;
}

}  // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    // Before anything is opened: libusb's event descriptor must never become standard input
    // (the palm prompt's read would take its counter) or standard output (the transcript).
    open_closed_standard_streams();
#endif
    // Each line leaves the process as it is printed, even into a pipe or a file: the palm
    // prompt must be seen before the tool waits for Enter. A line feed is one byte everywhere,
    // in the answer to --help too.
    start_console();
    const int answered = answer_arguments(argc, argv);
    if (answered >= 0) {
        return answered;
    }
    const int folder = hold_capture_folder();

    libusb_context* context = nullptr;
    const int init_result = libusb_init(&context);
    if (init_result != 0) {
        say("libusb init failed: %s\n", libusb_error_name(init_result));
        release_folder(folder);
        return 1;
    }

    libusb_device_handle* handle = open_module(context);
    if (handle == nullptr) {
        say("no device\n");
        libusb_exit(context);
        release_folder(folder);
        return 1;
    }

    char hand_path[CAPTURE_PATH_LEN];
    char background_path[CAPTURE_PATH_LEN];
    capture_paths(hand_path, background_path);

    // The module runs in configuration 1 and is put through configuration 2 first. Their
    // results are not examined: a module that refuses a configuration still gets its commands.
    libusb_set_configuration(handle, CONFIG_FIRST);
    libusb_set_configuration(handle, CONFIG_FINAL);
    // An interface that another program holds (LIBUSB_ERROR_BUSY) would take no command, and
    // the run would overwrite that program's capture files with empty frames: stop here,
    // before any command word or capture file.
    const int claim_result = libusb_claim_interface(handle, INTERFACE_NUM);
    if (claim_result != 0) {
        say("claim interface 0 failed: %s\n", libusb_error_name(claim_result));
        libusb_close(handle);
        libusb_exit(context);
        release_folder(folder);
        return 1;
    }
    // From here no result stops the run: each step reports its own outcome.
#ifndef _WIN32
    // Before the first command, where no wait of the sequence can be stretched by it, and before
    // either save, which could leave a file the pass would then take for a leftover with one
    // link fewer: the new files that saves interrupted in an earlier boot left in the folder.
    char here[FOLDER_LEN];
    const char* const names[] = {CAPTURE_NAMES[0], CAPTURE_NAMES[1]};
    remove_leftovers(output_folder(here), folder, names, 2);
#endif

    say("== FFC before start ==\n");
    send4(handle, CMD_FFC, "ffc-pre");
    wait_ms(WAIT_AFTER_FFC_PRE_MS);

    say("== start ==\n");
    send4(handle, CMD_START, "start");
    wait_ms(WAIT_AFTER_START_MS);

    say("== FFC after start ==\n");
    send4(handle, CMD_FFC, "ffc-post");
    wait_ms(WAIT_AFTER_FFC_POST_MS);

    say(">>> 手掌放镜头前,回车抓帧\n");
    discard_typed_ahead();
    // Returns on Enter, or at once at end of input; what it returns does not matter.
    std::getchar();
    grab(handle, hand_path, folder);

    say(">>> 移开,3 秒后抓背景\n");
    wait_ms(WAIT_BEFORE_BACKGROUND_MS);
    grab(handle, background_path, folder);

    say("== stop ==\n");
    // Clears a stall that a failed exchange may have left, so that the stop command gets through.
    libusb_clear_halt(handle, EP_CMD_OUT);
    libusb_clear_halt(handle, EP_REPLY_IN);
    wait_ms(WAIT_BEFORE_STOP_MS);
    send4(handle, CMD_STOP, "stop");

    // The claimed interface goes with the handle.
    libusb_close(handle);
    libusb_exit(context);
    release_folder(folder);
    return 0;
}
