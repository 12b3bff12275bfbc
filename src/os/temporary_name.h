// The name of a save's new file beside its capture (Linux): ".NAME.BOOT-HOST-PID-NONCE.tmp".
// BOOT is the kernel's identity of the boot the save ran in (32 hexadecimal digits), HOST a hash
// of the machine's name (16), PID the saving process's in decimal, NONCE 8 random hexadecimal
// digits. The boot and the machine tell a later run whether the save can still be going on: a
// file of another boot of this machine cannot be, whatever any clock says; a file of another
// machine (a folder shared over the network) may be. Where the boot's identity cannot be read,
// the name is ".NAME.PID-NONCE.tmp", which no run ever takes for a leftover.
#ifndef OS_TEMPORARY_NAME_H
#define OS_TEMPORARY_NAME_H

#include <cstddef>

// Room for "BOOT-HOST" and its terminating NUL.
constexpr std::size_t BOOT_TAG_ROOM = 32 + 1 + 16 + 1;

// This boot's "BOOT-HOST" into tag; false when the kernel does not say which boot this is.
bool read_boot_tag(char (&tag)[BOOT_TAG_ROOM]);

// The new file's name for the capture name into out (out_size bytes), with tag ("" for none).
// Returns false when it does not fit.
bool temporary_name(char* out, std::size_t out_size, const char* name, const char* tag, long pid,
                    unsigned int nonce);

// Whether entry is, character for character, a name that temporary_name gives for the capture
// name with a tag, and that tag names another boot of this machine (this_tag's HOST, another
// BOOT): the new file of a save that can no longer be going on.
bool names_ended_save(const char* entry, const char* name, const char (&this_tag)[BOOT_TAG_ROOM]);

#endif
