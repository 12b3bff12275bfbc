// Fuzz target: a capture file as the launcher's --replay takes it, read through libpcap (pcap or
// pcapng, the link type and every usbmon header checked) and, when it reads, turned into the
// scripts of a replayed module.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "replay.h"
#include "usbmon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;  // fmemopen takes no empty buffer
    }
    std::FILE* file = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return 0;
    }
    const emu::UsbmonCapture capture = emu::read_usbmon(file, "input");
    if (!capture.error.empty()) {
        return 0;
    }
    for (const bool fast : {false, true}) {
        emu::ReplayOptions options;
        options.fast = fast;
        bool picked = false;
        {
            const emu::Replay replay = emu::replay_module(capture.packets, options, "input");
            picked = replay.error.empty();
            options.busnum = replay.busnum;
            options.devnum = replay.devnum;
        }
        if (picked) {
            // The device it picked, named: the same module.
            (void)emu::replay_module(capture.packets, options, "input");
        }
    }
    return 0;
}
