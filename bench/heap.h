// Heap allocations of one run, from valgrind's allocation tree (--xtree-memory=full): what the
// tool's own code allocated, what libusb and libc allocated inside the calls it made, and what
// was allocated before and after main.
#ifndef BENCH_HEAP_H
#define BENCH_HEAP_H

#include <filesystem>
#include <map>
#include <string>

struct Tally {
    double blocks = 0;
    double bytes = 0;
    void add(const Tally& t)
    {
        blocks += t.blocks;
        bytes += t.bytes;
    }
};

struct Heap {
    std::string error;
    Tally own;      // allocated directly by a function of the tool's sources
    Tally libusb;   // inside libusb calls made by the tool
    Tally libc;     // inside other library calls made by the tool (stdio, ...)
    Tally outside;  // before and after main: loader, preload library, C/C++ runtime
    Tally total;
    std::map<std::string, Tally> by_entry;  // libusb / libc part, by the function entered
};

// Reads the tree at path; src_dir is the folder of the tool's sources, whose functions are the
// tool's own.
Heap parse_heap(const std::filesystem::path& path, const std::string& src_dir);

#endif
