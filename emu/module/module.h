// An emulated camera module, described as data: what each transfer on each endpoint gets, how
// the frame stream runs, and which faults the module throws. A test or the launcher fills one
// Module per emulated device; make_behaviour (behaviour.h) brings it to life, and a transport (the
// umockdev Testbed of testbed.h, the USB/IP server of usbip_server.h, the gadget of
// gadget_device.h) puts it on a bus.
#ifndef EMU_MODULE_H
#define EMU_MODULE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<std::uint8_t>;

// Device interface of the module.
constexpr std::uint16_t MODULE_VID = 0x833C;
constexpr std::uint16_t MODULE_PID = 0x0001;
constexpr std::uint8_t EP_CMD = 0x03;    // bulk OUT: command words
constexpr std::uint8_t EP_REPLY = 0x82;  // bulk IN: command replies
constexpr std::uint8_t EP_FRAME = 0x81;  // bulk IN: frame stream
constexpr int MAX_PACKET = 512;          // wMaxPacketSize of each bulk endpoint (high speed)

// Command words the module acts on.
constexpr std::uint32_t WORD_FFC = 0x6BB6B672;
constexpr std::uint32_t WORD_START = 0x6BB6B673;
constexpr std::uint32_t WORD_STOP = 0x6BB6B674;

// Frame stream layout.
constexpr std::uint8_t FRAME_MAGIC[4] = {0x1B, 0xB1, 0xB1, 0x1B};
constexpr std::size_t FRAME_HEADER_LEN = 28;
constexpr std::size_t FRAME_SAVE_LEN = 38428;

// How one transfer completes.
struct Completion {
    enum class Kind {
        Data,   // completes after delay_ms with bytes (IN) or takes the data (OUT); status 0
        Never,  // never completes: the host times out; bytes already moved show at the discard
        Stall,  // completes after delay_ms with -EPIPE and halts the endpoint until CLEAR_HALT
        Error,  // completes after delay_ms with status (a negative errno) and bytes moved so far
    };
    Kind kind = Kind::Data;
    Bytes bytes;
    // IN: bytes of 0 after bytes, made only when the transfer completes (a replayed capture cut
    // by its snap length moved more than it holds), so that a capture's claims cost no memory.
    std::size_t zeros = 0;
    int delay_ms = 0;
    int status = 0;
    int accept_len = -1;  // OUT only: bytes the module reports taken (-1: all of them)
};

Completion data(Bytes bytes, int delay_ms = 0);
Completion never(Bytes partial = {});
Completion stall(int delay_ms = 0);
Completion error(int status, Bytes partial = {}, int delay_ms = 0);

// Reply bytes of the reference module: the command word echoed, then a status word, 0 = done.
Bytes reference_reply(std::uint32_t word);

// The frame stream on EP_FRAME: each read takes the next item of the stream, whole.
struct FrameStream {
    bool needs_start = true;  // streams only between the start and the stop command
    // Reads served first, in order, before the generated frames (gaps, bad headers, ...).
    std::vector<Completion> script;
    // After the script: frames of a header read then a body read each, while generate holds.
    bool generate = true;
    int max_frames = -1;              // generated frames before the stream dries up (-1: endless)
    std::uint32_t first_counter = 1;  // frame counter of the first generated frame
    std::size_t header_len = FRAME_HEADER_LEN;
    std::size_t body_len = FRAME_SAVE_LEN;
    int palm_frames = 1;     // generated frames whose body shows the operator's palm
    std::uint64_t seed = 1;  // makes header tails and bodies deterministic
    int frame_delay_ms = 0;  // delay of every generated read
};

// Header read of generated frame index (0-based): marker, counter, 20 seeded bytes, then padding
// to header_len.
Bytes frame_header(const FrameStream& stream, std::uint32_t index);
// Body read of generated frame index: body_len bytes of the synthetic picture (frames.cpp).
Bytes frame_body(const FrameStream& stream, std::uint32_t index);

struct Module {
    std::string name = "module";  // the product string
    // The serial number string; "" for none, as a module without one (the device descriptor then
    // names no serial string).
    std::string serial;
    std::uint16_t vid = MODULE_VID;
    std::uint16_t pid = MODULE_PID;
    bool deny_open = false;  // the device node refuses to open (mode 000)
    // The device node's permission bits under umockdev, as a system gives them before udev's
    // rules have run (a test then opens it up as the rules would).
    unsigned node_mode = 0666;
    // A claim of an interface through usbfs is refused with this errno (0: none), as when the
    // module goes between the open and the claim (ENODEV). The umockdev transport only: over
    // USB/IP and through a gadget the claim stays in the host's kernel.
    int claim_errno = 0;

    // Writes on EP_CMD, by position in the run (0-based), else write_default.
    std::vector<Completion> write_script;
    Completion write_default = data({});

    // Reply queued on EP_REPLY for each command word taken: by position of the command in the
    // run, else by word, else reply_default; an empty optional-like Kind::Never means no reply.
    std::vector<Completion> reply_script;
    std::map<std::uint32_t, Completion> reply_by_word;
    bool reply_reference = true;  // reply_default is reference_reply(word) at once
    Completion reply_default = never();

    FrameStream frames;

    // Replay of a recorded module: the scripts are the whole truth. Each URB takes, when it is
    // submitted, the next completion of its endpoint's script (write_script on EP_CMD,
    // reply_script on EP_REPLY, frames.script on EP_FRAME), whatever was written before it and
    // whether or not the endpoint is halted, and it must be the URB that expected lists at its
    // position (when expected is not empty). The first URB that no script or expected covers is
    // logged as a Departure event; it and every URB after it get never().
    struct Expected {
        std::uint8_t endpoint = 0;
        int length = 0;  // bytes requested or offered
    };
    bool scripted = false;
    std::vector<Expected> expected;

    // Unplug once this many URBs have been submitted (the last of them is taken, then fails
    // with -ESHUTDOWN after disconnect_delay_ms); -1: never.
    int disconnect_after_urbs = -1;
    int disconnect_delay_ms = 0;
};

// The healthy module that the demo and most tests use.
Module reference_module();

}  // namespace emu

#endif
