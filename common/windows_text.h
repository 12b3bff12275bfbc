// Text between the programs and Windows's W calls (Windows only): the programs keep paths and
// messages as UTF-8, as on Linux, and widen them to UTF-16 for the system's file calls and its
// console; the system's own words for an error come back as UTF-8, in the user's language,
// without the line end the system puts after them.
#ifndef COMMON_WINDOWS_TEXT_H
#define COMMON_WINDOWS_TEXT_H

#include <string>

namespace windows_text {

// The UTF-16 form of UTF-8 text; false (and wide left empty) when text is not well-formed
// UTF-8 or holds a NUL, which no path of the system's can.
bool widen(const std::string& text, std::wstring& wide);

// The UTF-8 form of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string narrow(const std::wstring& wide);

// The system's words for an error code (GetLastError()'s), e.g. "Access denied."; "system error
// N" when it has none.
std::string system_words(unsigned long error);

// Whether path lies in the system's device space (\\.\PIPE\x, \\.\COM1, \\?\pipe\x), where no
// regular file stands and to open a name is to connect to a pipe or a device; or among a host's
// pipes or mailslots (\\HOST\pipe\x, \\?\UNC\HOST\pipe\x, localhost's too), which are the same.
// \\?\C:\... and \\?\UNC\... are long forms of ordinary paths and are not in it.
bool in_device_space(const std::string& path);

// Whether handle (a HANDLE) is a console, which shows bytes in its own code page and must be
// given text as UTF-16 to show it as its characters.
bool is_console(void* handle);

// Writes UTF-8 text on a console (a HANDLE) as UTF-16, whatever the console's code page, which
// is left as it is. carry holds the start of a character that the text before ended in, and
// keeps the start of one that this text ends in, for the next; a byte that is no UTF-8 shows as
// the replacement character. False, with the system's error set, when the console refused a
// write.
bool write_console(void* console, std::string& carry, const std::string& text);

}  // namespace windows_text

#endif
