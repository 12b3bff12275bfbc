/*
 * Reads the command line into Options and answers the options that only print something.
 * parse_options() walks the words once from left to right, and the first word that ends the walk
 * decides the result: a printed text, or a usage error reported through usage_error(). Numbers go
 * through whole_number(), which holds each to its own range. The result is an exit status, or -1
 * when the station is to go on with the options as filled in.
 */
#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "measures.h"
#include "printable_text.h"

namespace station {

namespace {

// The defaults and ranges are written out by hand here, so a change to them in the code needs the
// same change in this text.
constexpr const char* USAGE =
    "Usage: ffc_station [OPTIONS] FOLDER\n"
    "\n"
    "Tests camera modules (vendor ID 833c) one after another: waits for one module,\n"
    "runs usb_ffc on it in a folder of its own under FOLDER, gives the verdict (PASS,\n"
    "FAIL, ABORTED, ERROR) with its reasons, keeps the run's records, asks for the\n"
    "module to be unplugged and waits for the next. Ctrl-C ends.\n"
    "\n"
    "  --limits FILE     judge each run by the limits in FILE (MEASURE MIN MAX a line)\n"
    "  --measures        list the measures a limits file may name, and exit\n"
    "  --tool PATH       the usb_ffc to run (default: the one beside ffc_station, else\n"
    "                    on the PATH); it must write into the folder it is started in\n"
    "  --name NAME       the station's name in the records (default: the host name)\n"
    "  --runs N          end after N modules (default: until Ctrl-C)\n"
    "  --palm-wait S     seconds the operator may take at the palm prompt (default 600)\n"
    "  --access-wait S   seconds a run waits for udev to give this user the module's\n"
    "                    device node, else it is an ERROR (default 10; Linux)\n"
    "  --poll            look for modules every 100 ms instead of taking hotplug events\n"
    "  -h, --help        print this text and exit\n"
    "  -V, --version     print the version and exit\n"
    "\n"
    "Records: FOLDER/DATE/TIME-MODULE/ (captures, transcript.txt, page.html,\n"
    "record.json), FOLDER/station.jsonl and station.csv (a line per run),\n"
    "FOLDER/index.html.\n"
    "\n"
    "Exit status: 0 ended between modules (Ctrl-C, --runs), 1 the station could not\n"
    "go on (its folder, the tool, a record not written), 2 a usage error or a bad\n"
    "limits file, 130 ended by Ctrl-C during a run (recorded ABORTED).\n"
    "\n"
#ifdef _WIN32
    // The zip carries the station's guide beside the exe; there is no man there.
    "More: STATION-GUIDE.txt, beside ffc_station.exe\n";
#else
    "More: man ffc_station\n";
#endif

// True only when the whole text is a decimal number within low and high: "10s", "+5", " 5" and ""
// are refused, as is a number too big for a long. out may be written even when the result is
// false: "5000" against 1 to 3600 leaves 5000 in it, so a caller must not use it then.
bool whole_number(const char* text, long low, long high, long& out)
{
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end && end != text && out >= low && out <= high;
}

// Returns the exit status for a usage error, so that a caller can report and leave in one
// statement.
int usage_error(const std::string& what)
{
    cli::error_line("ffc_station: " + printable(what) + " (ffc_station --help)\n");
    return 2;
}

}  // namespace

// Returns -1 to go on, else the status to exit with; o may be partly filled by then. An option
// given twice keeps its last value. Since words are taken in order, "--help" before a bad option
// prints the text, and after it is never reached.
int parse_options(int argc, char** argv, Options& o)
{
    // The words as UTF-8 (on Windows argv holds them in the ANSI code page, where most names
    // have no form).
    const std::vector<std::string> words = cli::detail::arguments(argc, argv);
    const int count = static_cast<int>(words.size());
    bool folder_given = false;
    for (int i = 1; i < count; ++i) {
        const std::string arg = words[static_cast<std::size_t>(i)];
        // Takes the next word whatever it looks like: "--limits --poll" names a file "--poll".
        // Moving i on keeps the loop from reading the value again as a folder. The pointer handed
        // out points into words, which stays unchanged until the function returns.
        const auto value = [&](const char*& out) {
            if (i + 1 >= count) {
                return false;
            }
            out = words[static_cast<std::size_t>(++i)].c_str();
            return true;
        };
        const char* v = nullptr;
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            // Output may sit in the buffer until here, so a full disk or a closed pipe can show
            // only at the flush; it then gives status 1.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "-V" || arg == "--version") {
            std::fputs("ffc_station " USB_FFC_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "--measures") {
            for (const MeasureKind& k : measure_kinds()) {
                std::printf("%-22s %s\n", k.name, k.description);
            }
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (arg == "--poll") {
            o.poll = true;
        } else if (arg == "--limits" || arg == "--tool" || arg == "--name" || arg == "--runs" ||
                   arg == "--palm-wait" || arg == "--access-wait") {
            if (!value(v)) {
                return usage_error(arg + " needs a value");
            }
            if (arg == "--limits") {
                o.limits = v;
            } else if (arg == "--tool") {
                o.tool = v;
            } else if (arg == "--name") {
                o.name = v;
            } else if (arg == "--runs") {
                // The upper bound fits a long of 32 bits too, as on Windows.
                if (!whole_number(v, 1, 1000000000L, o.runs)) {
                    return usage_error("--runs takes a whole number from 1, not \"" +
                                       std::string(v) + "\"");
                }
            } else if (arg == "--access-wait") {
                long seconds = 0;
                if (!whole_number(v, 1, 3600, seconds)) {
                    return usage_error("--access-wait takes seconds from 1 to 3600, not \"" +
                                       std::string(v) + "\"");
                }
                o.access_wait_s = static_cast<int>(seconds);
            } else {
                // Only --palm-wait is left of the names let in above. A further option with a
                // value needs a branch of its own before this one, or it would be read as the palm
                // wait.
                long seconds = 0;
                if (!whole_number(v, 1, 86400, seconds)) {
                    return usage_error("--palm-wait takes seconds from 1 to 86400, not \"" +
                                       std::string(v) + "\"");
                }
                o.palm_wait_s = static_cast<int>(seconds);
            }
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            // Names are compared whole, so "--runs=5" ends here too. A lone "-" does not: it is
            // taken as the folder.
            return usage_error("unknown option \"" + arg + "\"");
        } else if (folder_given) {
            return usage_error("one station folder only, got \"" + o.folder + "\" and \"" + arg +
                               "\"");
        } else {
            o.folder = arg;
            folder_given = true;
        }
    }
    // An empty word counts as a folder given in the loop, so the text itself is tested as well.
    if (!folder_given || o.folder.empty()) {
        return usage_error("no station folder given");
    }
    return -1;
}

}  // namespace station
