// Names of a save's new file (temporary_name.h).
#include "temporary_name.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The widths fix the tag's layout: 32 boot digits, a hyphen, 16 host digits and the NUL fill
// BOOT_TAG_ROOM's 50 bytes exactly.
constexpr std::size_t BOOT_DIGITS = 32;
constexpr std::size_t HOST_DIGITS = 16;
constexpr std::size_t PID_DIGITS = 10;
constexpr std::size_t NONCE_DIGITS = 8;

bool is_hex(char c)
{
    // Upper case is refused because %x writes lower case and tags are compared byte for byte.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether text begins with exactly count lower-case hexadecimal digits, then end.
bool hex_then(const char* text, std::size_t count, char end)
{
    // A text that ends early fails at its NUL, which is no digit, so nothing past it is read.
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_hex(text[i])) {
            return false;
        }
    }
    return text[count] == end;
}

// The machine's name as a fixed-length text that any name allows (FNV-1a, 64 bits): the node
// name itself may hold any character, a slash included.
void host_hash(char (&out)[HOST_DIGITS + 1])
{
    utsname system = {};
    ::uname(&system);
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char* c = system.nodename; *c != '\0'; ++c) {
        // The cast keeps a byte above 127 from being sign-extended, so the hash is the same
        // whether char is signed or not.
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3ULL;
    }
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
}

}  // namespace

bool read_boot_tag(char (&tag)[BOOT_TAG_ROOM])
{
    tag[0] = '\0';
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\n", new at every boot.
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::size_t digits = 0;
    // A failed read gives -1: the loop is skipped and the digit count below refuses the tag.
    for (ssize_t i = 0; i < got && text[i] != '\n'; ++i) {
        if (text[i] == '-') {
            continue;
        }
        // The count is tested before the store, so a 33rd digit is refused instead of running into
        // the host's part.
        if (!is_hex(text[i]) || digits == BOOT_DIGITS) {
            return false;
        }
        tag[digits++] = text[i];
    }
    if (digits != BOOT_DIGITS) {
        tag[0] = '\0';
        return false;
    }
    tag[BOOT_DIGITS] = '-';
    char host[HOST_DIGITS + 1];
    host_hash(host);
    std::memcpy(tag + BOOT_DIGITS + 1, host, sizeof host);
    return true;
}

bool temporary_name(char* out, std::size_t out_size, const char* name, const char* tag, long pid,
                    unsigned int nonce)
{
    const int length =
        tag[0] == '\0' ? std::snprintf(out, out_size, ".%s.%ld-%08x.tmp", name, pid, nonce)
                       : std::snprintf(out, out_size, ".%s.%s-%ld-%08x.tmp", name, tag, pid, nonce);
    // snprintf returns the length the whole name needs, without its NUL, so a length equal to
    // out_size is already a cut name.
    return length >= 0 && static_cast<std::size_t>(length) < out_size;
}

bool names_ended_save(const char* entry, const char* name, const char (&this_tag)[BOOT_TAG_ROOM])
{
    const std::size_t name_length = std::strlen(name);
    if (entry[0] != '.' || std::strncmp(entry + 1, name, name_length) != 0 ||
        entry[1 + name_length] != '.') {
        return false;
    }
    // Skips both dots and the name: for "f2_bg.bin", 9 characters, the boot digits start at entry
    // + 11.
    const char* boot = entry + 2 + name_length;
    const char* host = boot + BOOT_DIGITS + 1;
    // A name without a tag fails here, as its PID's hyphen comes before the 32nd digit.
    if (!hex_then(boot, BOOT_DIGITS, '-') || !hex_then(host, HOST_DIGITS, '-')) {
        return false;
    }
    const char* pid = host + HOST_DIGITS + 1;
    const char* c = pid;
    while (*c >= '0' && *c <= '9') {
        ++c;
    }
    // The dot that ends the nonce is also the first character of ".tmp", and strcmp refuses
    // anything after it.
    if (c == pid || static_cast<std::size_t>(c - pid) > PID_DIGITS || *c != '-' ||
        !hex_then(c + 1, NONCE_DIGITS, '.') || std::strcmp(c + 1 + NONCE_DIGITS, ".tmp") != 0) {
        return false;
    }
    // Another boot of this machine: its saves ended with it.
    return std::strncmp(host, this_tag + BOOT_DIGITS + 1, HOST_DIGITS) == 0 &&
           std::strncmp(boot, this_tag, BOOT_DIGITS) != 0;
}
