// Fuzz target: the USB/IP message parsers, fed a stream as a peer would send it. The first byte
// picks the parser (the emulator's side: operations and commands; a host's side: the replies);
// the rest is parsed message after message, as the server does with what has arrived. Each
// whole command is encoded again and must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "usbip_pdu.h"

namespace {

using emu::usbip::Outcome;

// What every parse must keep to, whatever the bytes: a whole message consumes some of them and
// no more than there are; the others consume none.
void check(Outcome outcome, std::size_t consumed, std::size_t size)
{
    if (outcome == Outcome::Done ? consumed == 0 || consumed > size : consumed != 0) {
        std::abort();
    }
}

void command_round_trip(const emu::usbip::Command& c)
{
    if (c.command != emu::usbip::CMD_SUBMIT) {
        return;
    }
    const emu::Bytes again =
        emu::usbip::encode_submit(c.seqnum, c.devid, c.direction, c.ep, c.length, c.setup, c.data);
    const emu::usbip::CommandParse back = emu::usbip::parse_command(again.data(), again.size());
    if (back.outcome != Outcome::Done || back.consumed != again.size() ||
        back.command.seqnum != c.seqnum || back.command.length != c.length ||
        back.command.endpoint() != c.endpoint() || back.command.data != c.data ||
        std::memcmp(back.command.setup, c.setup, sizeof c.setup) != 0) {
        std::abort();
    }
}

// One message at the front of bytes; how many bytes it took (0: no whole message there).
std::size_t parse_one(std::uint8_t which, const std::uint8_t* bytes, std::size_t size)
{
    switch (which % 5) {
        case 0: {
            const auto p = emu::usbip::parse_op_request(bytes, size);
            check(p.outcome, p.consumed, size);
            return p.outcome == Outcome::Done ? p.consumed : 0;
        }
        case 1: {
            const auto p = emu::usbip::parse_command(bytes, size);
            check(p.outcome, p.consumed, size);
            if (p.outcome == Outcome::Done) {
                command_round_trip(p.command);
            }
            return p.outcome == Outcome::Done ? p.consumed : 0;
        }
        case 2: {
            const auto p = emu::usbip::parse_devlist_reply(bytes, size);
            check(p.outcome, p.consumed, size);
            return p.outcome == Outcome::Done ? p.consumed : 0;
        }
        case 3: {
            const auto p = emu::usbip::parse_import_reply(bytes, size);
            check(p.outcome, p.consumed, size);
            return p.outcome == Outcome::Done ? p.consumed : 0;
        }
        default: {
            // Odd sequence numbers were IN transfers.
            const auto p = emu::usbip::parse_reply(
                bytes, size, [](std::uint32_t seqnum) { return (seqnum & 1U) != 0; });
            check(p.outcome, p.consumed, size);
            return p.outcome == Outcome::Done ? p.consumed : 0;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t which = data[0];
    std::size_t at = 1;
    while (at < size) {
        const std::size_t took = parse_one(which, data + at, size - at);
        if (took == 0) {
            break;
        }
        at += took;
    }
    return 0;
}
