#include "scenarios.h"

#include <cerrno>

namespace emu {

namespace {

Module with_seed(Module m, std::uint64_t seed)
{
    m.frames.seed = seed;
    return m;
}

}  // namespace

std::vector<Scenario> scenarios(std::uint64_t seed)
{
    const Module reference = with_seed(reference_module(), seed);
    std::vector<Scenario> all;

    all.push_back({"reference",
                   "one healthy module: replies at once, streams frames after start",
                   {reference},
                   false});
    all.push_back({"none", "no USB device at all", {}, false});

    Module other = reference;
    other.vid = 0x1234;
    other.pid = 0x5678;
    other.name = "other vendor";
    all.push_back({"other-vendor", "one device of another vendor only", {other}, false});

    Module denied = reference;
    denied.deny_open = true;
    denied.name = "denied";
    all.push_back({"denied-first",
                   "two modules; the one listed first cannot be opened (runs the program without "
                   "CAP_DAC_OVERRIDE)",
                   {reference, denied},
                   true});

    Module second = reference;
    second.name = "second";
    all.push_back({"two",
                   "two healthy modules; only the one listed first should be used",
                   {second, reference},
                   false});

    Module silent = reference;
    silent.write_default = never();
    silent.frames.generate = false;
    all.push_back({"silent",
                   "takes no command (every write times out) and streams nothing",
                   {silent},
                   false});

    Module mute = reference;
    mute.reply_reference = false;
    mute.reply_default = never();
    all.push_back(
        {"no-reply", "takes every command, never replies; streams frames", {mute}, false});

    Module headless = reference;
    headless.frames.generate = false;
    headless.frames.script.assign(64, data(Bytes(64, 0x5A)));
    all.push_back(
        {"no-header", "streams reads that never begin with a frame header", {headless}, false});

    Module stalls = reference;
    stalls.reply_script = {stall()};
    all.push_back({"stall-reply",
                   "stalls the first reply read; the endpoint stays halted until CLEAR_HALT",
                   {stalls},
                   false});

    Module unplugged = reference;
    unplugged.disconnect_after_urbs = 7;  // the first header read of the hand capture
    unplugged.disconnect_delay_ms = 200;
    all.push_back({"unplug", "unplugged 200 ms into the hand capture", {unplugged}, false});

    return all;
}

const Scenario* find_scenario(const std::vector<Scenario>& all, const std::string& name)
{
    for (const Scenario& s : all) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace emu
