// The allocation tree is in callgrind's format: one cost line per call edge and per allocating
// function, costs "line curB curBk totB totBk totFdB totFdBk".
#include "heap.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

Heap parse_heap(const std::filesystem::path& path, const std::string& src_dir)
{
    Heap h;
    std::ifstream in(path);
    if (!in) {
        h.error = "no allocation tree at " + path.string();
        return h;
    }
    std::map<std::string, std::string> file_names;  // "(n)" -> name, per kind
    std::map<std::string, std::string> fn_names;
    std::map<std::string, std::string> fn_files;  // function id -> its file
    auto name_of = [](std::map<std::string, std::string>& table, const std::string& entry) {
        // "(n) name" defines n, "(n)" refers to it.
        const auto close = entry.find(')');
        if (entry.empty() || entry[0] != '(' || close == std::string::npos) {
            return entry;
        }
        const std::string id = entry.substr(0, close + 1);
        if (close + 1 < entry.size()) {
            table[id] = entry.substr(close + 2);
        }
        return table[id];
    };
    const std::string folder = src_dir + "/";
    auto in_src = [&](const std::string& file) { return file.rfind(folder, 0) == 0; };

    std::string file;
    std::string fn;
    std::string callee_file;
    std::string callee;
    bool edge = false;
    bool main_seen = false;
    Tally main_in;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fl=", 0) == 0) {
            file = name_of(file_names, line.substr(3));
        } else if (line.rfind("fn=", 0) == 0) {
            fn = name_of(fn_names, line.substr(3));
            fn_files.emplace(fn, file);
            callee_file = file;  // a callee without cfi= sits in the caller's file
            edge = false;
        } else if (line.rfind("cfi=", 0) == 0 || line.rfind("cfl=", 0) == 0) {
            callee_file = name_of(file_names, line.substr(4));
        } else if (line.rfind("cfn=", 0) == 0) {
            callee = name_of(fn_names, line.substr(4));
            fn_files.emplace(callee, callee_file);
        } else if (line.rfind("calls=", 0) == 0) {
            edge = true;
        } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0) {
            std::istringstream costs(line);
            double position = 0;
            double cur_bytes = 0;
            double cur_blocks = 0;
            Tally t;
            costs >> position >> cur_bytes >> cur_blocks >> t.bytes >> t.blocks;
            const bool from_src = in_src(fn_files[fn]);
            // valgrind starts the tool's stacks at main: all under main is main's own cost and
            // the costs of the calls that main makes.
            if (fn == "main" && from_src) {
                main_in.add(t);
                main_seen = true;
            }
            if (!edge) {
                h.total.add(t);
                if (from_src) {
                    h.own.add(t);
                }
            } else if (from_src && !in_src(fn_files[callee])) {
                (callee.rfind("libusb_", 0) == 0 ? h.libusb : h.libc).add(t);
                h.by_entry[callee].add(t);
            }
            edge = false;
            callee_file = file;
        }
    }
    if (!main_seen && h.total.blocks > 0) {
        h.error = "main is not in the allocation tree (built without debug information?)";
    }
    h.outside.blocks = h.total.blocks - main_in.blocks;
    h.outside.bytes = h.total.bytes - main_in.bytes;
    if (h.error.empty() &&
        std::fabs(main_in.blocks - (h.own.blocks + h.libusb.blocks + h.libc.blocks)) > 0.5) {
        h.error = "allocation tree does not add up under main";
    }
    return h;
}
