// Reading a line of modules: bounded, step by step, every fault named with its line.
#include "line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scenarios.h"

namespace emu {

namespace {

constexpr std::size_t MAX_FILE_BYTES = 64U << 10U;  // a bench's day of modules, and then some
constexpr std::size_t MAX_STEPS = 10000;
constexpr std::size_t MAX_NAME = 32;
// A string descriptor holds 126 characters; sysfs shows what the device sent.
constexpr std::size_t MAX_STRING = 126;
constexpr int MAX_PORT = 15;  // the ports of a root hub

struct Fault {
    std::string why;
};

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Serial and product strings: the characters a module's strings are made of, with no space
// (a step's words are split at spaces) and nothing a sysfs attribute or a shell would quote.
bool string_char(char c)
{
    return name_char(c) || c == ':' || c == '+';
}

bool all_of(const std::string& text, bool (*ok)(char))
{
    for (const char c : text) {
        if (!ok(c)) {
            return false;
        }
    }
    return true;
}

std::string checked_name(const std::string& word)
{
    if (word.empty() || word.size() > MAX_NAME || !all_of(word, name_char)) {
        throw Fault{"module name \"" + word + "\": 1 to " + std::to_string(MAX_NAME) +
                    " letters, digits, '_', '-' or '.'"};
    }
    return word;
}

// SECONDS: digits, optionally a point and up to three more (milliseconds), at most an hour.
std::chrono::milliseconds seconds_of(const std::string& word)
{
    const std::size_t point = word.find('.');
    const std::string whole = word.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : word.substr(point + 1);
    auto digits = [](const std::string& s) {
        return s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (whole.empty() || whole.size() > 4 || !digits(whole) || !digits(fraction) ||
        fraction.size() > 3 || (point != std::string::npos && fraction.empty())) {
        throw Fault{"\"" + word + "\" is no number of seconds (e.g. 2 or 0.5)"};
    }
    long ms = std::stol(whole) * 1000;
    if (!fraction.empty()) {
        ms += std::stol(fraction + std::string(3 - fraction.size(), '0'));
    }
    if (ms > std::chrono::duration_cast<std::chrono::milliseconds>(MAX_LINE_WAIT).count()) {
        throw Fault{"\"" + word + "\" seconds: a step waits an hour at most"};
    }
    return std::chrono::milliseconds(ms);
}

// A node's permission bits: three or four octal digits, at most 0777 (as chmod takes them).
unsigned mode_of(const std::string& word)
{
    if (word.size() < 3 || word.size() > 4 ||
        word.find_first_not_of("01234567") != std::string::npos ||
        std::stoul(word, nullptr, 8) > 0777) {
        throw Fault{"mode \"" + word + "\": permission bits in octal, 000 to 0777"};
    }
    return static_cast<unsigned>(std::stoul(word, nullptr, 8));
}

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// What the steps so far have plugged: name -> port.
using Plugged = std::map<std::string, int>;

void plug_settings(LineStep& step, const std::vector<std::string>& words, std::uint64_t seed,
                   const Plugged& plugged)
{
    std::string scenario = "reference";
    std::optional<std::string> serial;
    std::optional<std::string> product;
    std::optional<unsigned> mode;
    std::set<std::string> seen;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        const std::size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        if (eq == std::string::npos || (key != "scenario" && key != "serial" && key != "product" &&
                                        key != "port" && key != "mode")) {
            throw Fault{"\"" + w +
                        "\": a plug takes scenario=, serial=, product=, port= and mode="};
        }
        if (!seen.insert(key).second) {
            throw Fault{key + "= given twice"};
        }
        const std::string value = w.substr(eq + 1);
        if (key == "scenario") {
            scenario = value;
        } else if (key == "mode") {
            mode = mode_of(value);
        } else if (key == "port") {
            if (value.empty() || value.size() > 2 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) < 1 || std::stoi(value) > MAX_PORT) {
                throw Fault{"port=" + value + ": a port from 1 to " + std::to_string(MAX_PORT)};
            }
            step.port = std::stoi(value);
        } else {
            if (value.empty() || value.size() > MAX_STRING || !all_of(value, string_char)) {
                throw Fault{key + "=" + value + ": 1 to " + std::to_string(MAX_STRING) +
                            " letters, digits, '_', '-', '.', ':' or '+'"};
            }
            (key == "serial" ? serial : product) = value;
        }
    }
    const auto all = scenarios(seed);
    const Scenario* found = find_scenario(all, scenario);
    if (found == nullptr) {
        throw Fault{"no scenario \"" + scenario + "\" (see --list)"};
    }
    if (found->modules.size() != 1 || found->drop_dac) {
        throw Fault{"scenario \"" + scenario + "\" is not one module a plug can bring"};
    }
    step.module = found->modules.front();
    if (serial) {
        step.module.serial = *serial;
    }
    if (product) {
        step.module.name = *product;
    }
    if (mode) {
        step.module.node_mode = *mode;
    }
    std::set<int> taken;
    for (const auto& [name, port] : plugged) {
        taken.insert(port);
    }
    if (step.port == 0) {
        for (int p = 1; p <= MAX_PORT && step.port == 0; ++p) {
            if (taken.count(p) == 0) {
                step.port = p;
            }
        }
        if (step.port == 0) {
            throw Fault{"every port is taken"};
        }
    } else if (taken.count(step.port) != 0) {
        throw Fault{"port " + std::to_string(step.port) + " holds another module"};
    }
}

LineStep step_of(const std::vector<std::string>& words, std::uint64_t seed, Plugged& plugged)
{
    LineStep step;
    const std::string& verb = words.front();
    auto arguments = [&](std::size_t least, std::size_t most) {
        if (words.size() - 1 < least || words.size() - 1 > most) {
            throw Fault{verb + " takes " +
                        (least == most ? std::to_string(least)
                                       : std::to_string(least) + " to " + std::to_string(most)) +
                        " argument" + (most == 1 ? "" : "s")};
        }
    };
    auto named_plugged = [&]() {
        step.name = checked_name(words[1]);
        if (plugged.count(step.name) == 0) {
            throw Fault{"no module \"" + step.name + "\" is plugged here"};
        }
    };
    if (verb == "plug") {
        if (words.size() < 2) {
            throw Fault{"plug takes a module name"};
        }
        step.kind = LineStep::Kind::Plug;
        step.name = checked_name(words[1]);
        if (plugged.count(step.name) != 0) {
            throw Fault{"\"" + step.name + "\" is plugged already"};
        }
        plug_settings(step, words, seed, plugged);
        plugged[step.name] = step.port;
    } else if (verb == "unplug") {
        arguments(1, 1);
        step.kind = LineStep::Kind::Unplug;
        named_plugged();
        plugged.erase(step.name);
    } else if (verb == "wait") {
        arguments(1, 1);
        step.kind = LineStep::Kind::Wait;
        step.time = seconds_of(words[1]);
    } else if (verb == "wait-closed" || verb == "wait-opened") {
        arguments(1, 2);
        step.kind = verb == "wait-closed" ? LineStep::Kind::WaitClosed : LineStep::Kind::WaitOpened;
        named_plugged();
        step.time = words.size() > 2 ? seconds_of(words[2])
                                     : std::chrono::milliseconds(DEFAULT_CLOSED_WAIT);
    } else if (verb == "end") {
        arguments(0, 0);
        step.kind = LineStep::Kind::End;
    } else {
        throw Fault{"unknown step \"" + verb +
                    "\" (plug, unplug, wait, wait-closed, wait-opened, end)"};
    }
    return step;
}

}  // namespace

std::optional<ModuleLine> parse_line(const std::string& path, const std::string& text,
                                     std::uint64_t seed)
{
    ModuleLine line;
    line.path = path;
    Plugged plugged;
    bool ended = false;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        std::string row =
            text.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
        at = newline == std::string::npos ? text.size() : newline + 1;
        ++number;
        if (const std::size_t hash = row.find('#'); hash != std::string::npos) {
            row.erase(hash);
        }
        try {
            for (const char c : row) {
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') ||
                    static_cast<unsigned char>(c) >= 0x7F) {
                    throw Fault{"a character that is not printable ASCII"};
                }
            }
            const std::vector<std::string> words = words_of(row);
            if (words.empty()) {
                continue;
            }
            if (ended) {
                throw Fault{"nothing comes after end"};
            }
            if (line.steps.size() >= MAX_STEPS) {
                throw Fault{"more than " + std::to_string(MAX_STEPS) + " steps"};
            }
            LineStep step = step_of(words, seed, plugged);
            step.line_number = number;
            ended = step.kind == LineStep::Kind::End;
            line.steps.push_back(std::move(step));
        } catch (const Fault& f) {
            std::fprintf(stderr, "ffc_emu: --line %s:%d: %s\n", path.c_str(), number,
                         f.why.c_str());
            return std::nullopt;
        }
    }
    if (line.steps.empty()) {
        std::fprintf(stderr, "ffc_emu: --line %s: no steps\n", path.c_str());
        return std::nullopt;
    }
    return line;
}

std::optional<ModuleLine> read_line(const std::string& path, std::uint64_t seed)
{
    // Never waits on a FIFO or a device: opened without blocking, and only a regular file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "ffc_emu: --line %s: %s\n", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    std::string why;
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        char buffer[4096];
        while (why.empty()) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                why = std::strerror(errno);
            } else if (n == 0) {
                break;
            } else if (text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) {
                why = "longer than " + std::to_string(MAX_FILE_BYTES / 1024) + " KiB";
            } else {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    if (!why.empty()) {
        std::fprintf(stderr, "ffc_emu: --line %s: %s\n", path.c_str(), why.c_str());
        return std::nullopt;
    }
    return parse_line(path, text, seed);
}

}  // namespace emu
