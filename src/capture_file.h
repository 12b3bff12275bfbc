// The capture file on the disk: each save written whole into a new file of its own beside the
// capture and only then moved onto it, so that what stands at the capture's path is replaced
// whole or left as it was; and, on Linux, the new files of saves that a power cut interrupted,
// removed by a later run. One implementation per system (os/), as the system's file calls differ.
#ifndef CAPTURE_FILE_H
#define CAPTURE_FILE_H

#include <cstddef>

#include "usb_ffc.h"

// Bytes of a capture file: the frame header, then the kept frame bytes.
constexpr std::size_t CAPTURE_BYTES = FRAME_HEADER_LEN + FRAME_SAVE_LEN;

// The capture file at path: header's first FRAME_HEADER_LEN bytes, then frame's first
// FRAME_SAVE_LEN bytes, written whole into a new file beside it and only then moved onto it;
// true only once the new file and its name have reached the disk. folder as for grab (on
// Linux a descriptor open for reading; Windows always goes by path). Returns true, or false with
// the reason in words in reason (of reason_size bytes, always terminated); the one failure that
// comes after the move, of the flush that makes it last, leaves the new capture at path.
bool save_capture(const char* path, int folder, const unsigned char* header,
                  const unsigned char* frame, char* reason, std::size_t reason_size);

#ifndef _WIN32
// Removes from the folder the new files of saves of the named captures (names[0, count)) that a
// power cut, or a run killed in a save, left in a boot of this machine that has ended: only
// entries of exactly the names those saves give, each a plain file of this user's with one link
// and no longer than a capture. A file of this boot (another run's save in progress among them)
// is never removed, whatever the clocks say. Looks at no more than a bounded number of entries,
// so that a folder of any size costs a bounded time; reports nothing. folder as for
// save_capture, with folder_path the folder's own path (for FOLDER_BY_PATH).
void remove_leftovers(const char* folder_path, int folder, const char* const* names,
                      std::size_t count);
#endif

#endif
