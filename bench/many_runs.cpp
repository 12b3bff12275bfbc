// ffc_bench_many_runs RECORD COUNT OUT [KEEP]: a usbmon capture of COUNT runs, one after the
// other, made of the packets of one run's record (ffc_emu --record), each copy a second after the
// one before. With KEEP, each packet holds at most KEEP bytes of its data, as usbmon keeps less
// than the transfer moved when its buffer is short: the transfers' lengths stay, and a capture
// of a million packets stays a small file. The benchmark times tshark on it, with and without the
// Wireshark dissector, and takes its peak memory.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "usbmon.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: ffc_bench_many_runs RECORD COUNT OUT [KEEP]\n");
        return 2;
    }
    const emu::UsbmonCapture one = emu::read_usbmon(argv[1]);
    if (!one.error.empty() || one.packets.empty()) {
        std::fprintf(stderr, "ffc_bench_many_runs: %s\n",
                     one.error.empty() ? "the record holds no packet" : one.error.c_str());
        return 1;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    if (count < 1 || count > 100000) {
        std::fprintf(stderr, "ffc_bench_many_runs: COUNT from 1 to 100000, got %s\n", argv[2]);
        return 2;
    }
    const long keep = argc == 5 ? std::strtol(argv[4], nullptr, 10) : -1;
    if (argc == 5 && (keep < 0 || keep > 65536)) {
        std::fprintf(stderr, "ffc_bench_many_runs: KEEP from 0 to 65536, got %s\n", argv[4]);
        return 2;
    }
    const std::int64_t span = one.packets.back().ts_sec - one.packets.front().ts_sec + 1;
    std::vector<emu::UsbmonPacket> many;
    many.reserve(one.packets.size() * static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        for (emu::UsbmonPacket p : one.packets) {
            p.ts_sec += i * span;
            if (keep >= 0 && p.data.size() > static_cast<std::size_t>(keep)) {
                p.data.resize(static_cast<std::size_t>(keep));
            }
            many.push_back(std::move(p));
        }
    }
    const std::string error = emu::write_usbmon(argv[3], many);
    if (!error.empty()) {
        std::fprintf(stderr, "ffc_bench_many_runs: %s\n", error.c_str());
        return 1;
    }
    std::printf("%zu packets, %zu transfers\n", many.size(), many.size() / 2);
    return 0;
}
