-- Wireshark dissector for the camera module's USB protocol, as usb_ffc speaks it.
--
-- The module has three bulk endpoints: 4-byte command words go out on 0x03, replies come back on
-- 0x82, and the frame stream is read on 0x81 (28-byte frame headers that begin with the marker
-- 1b b1 b1 1b, then frame reads of 38428 bytes). This file decodes them from any capture that
-- Wireshark's USB dissector reads (Linux usbmon, link types 220 and 189, pcap and pcapng;
-- USBPcap, link type 249), and tells which step of the tool's sequence each transfer belongs to.
--
-- A device is the module when its device descriptor in the capture gives vendor ID 0x833c (the
-- "usb.product" table), or, when the capture holds no descriptors, when its traffic looks like
-- the module's (a heuristic on "usb.bulk"): a write of exactly 4 bytes on 0x03 that holds a
-- known command word, or a read on 0x81 that begins with the frame marker. A device whose
-- descriptor names another vendor is never taken for the module, nor is a frame that the USB
-- dissector did not take for a USB transfer.
--
-- The USB dissector hands sub-dissectors only the transfers that carry data, and builds its
-- fields only when a tree is wanted. So the payload dissector ("ffc_usb") claims the module's
-- payloads, and the post-dissector "ffc" follows every transfer of the module (the submits of
-- reads, the completions of writes and failed transfers among them) from the capture's own
-- packet headers, and writes the "ffc" tree, the columns and the expert infos.
--
-- Install into Wireshark's global or personal Lua plugin folder (tshark -G folders), or load it
-- with tshark -X lua_script:ffc.lua. Links to later frames (a command's reply, a command that got
-- no reply, a capture that ends before stop) need two passes: tshark -2, or the GUI.

-- Loaded once: an installed copy and one given with -X would register the protocol twice; the
-- first loaded is the one used.
local registered, ffc = pcall(Proto, "ffc", "USB camera module protocol")
if not registered then return end

-- The module's protocol.
local VENDOR_ID = 0x833c
local EP_CMD_OUT = 0x03
local EP_REPLY_IN = 0x82
local EP_FRAME_IN = 0x81
local CMD_FFC = 0x6bb6b672
local CMD_START = 0x6bb6b673
local CMD_STOP = 0x6bb6b674
local FRAME_MAGIC = "\27\177\177\27"  -- 1b b1 b1 1b
local FRAME_HEADER_LEN = 28
local HEADER_READ_LEN = 64
local HEADER_TRIES = 20
local FRAME_READ_LEN = 40000
local FRAME_SAVE_LEN = 38428

local COMMAND_NAMES = { [CMD_FFC] = "FFC", [CMD_START] = "start", [CMD_STOP] = "stop" }

-- USB transfer statuses, as usbmon (negative errno) and USBPcap (USBD_STATUS) give them.
local USBMON_STATUS = {
    [-2] = "time-out (URB unlinked)",
    [-104] = "time-out (URB unlinked)",
    [-32] = "stall",
    [-19] = "device gone",
    [-108] = "device gone",
    [-71] = "protocol error",
    [-62] = "no answer",
    [-75] = "overflow",
    [-121] = "short transfer",
}
local USBD_STATUS = {
    [0xC0000004] = "stall",
    [0xC0010000] = "time-out (IRP cancelled)",
    [0xC0007000] = "device gone",
    [0xC0000005] = "no answer",
    [0xC0000001] = "CRC error",
    [0xC000000C] = "overflow",
    [0xC0000012] = "short transfer",
}
local USBD_STALL_PID = 0xC0000004
local EPIPE = -32

local pf = {
    transfer = ProtoField.string("ffc.transfer", "Transfer"),
    step = ProtoField.string("ffc.step", "Step"),
    command = ProtoField.uint32("ffc.command", "Command word", base.HEX, COMMAND_NAMES),
    command_name = ProtoField.string("ffc.command.name", "Command"),
    reply = ProtoField.uint32("ffc.reply", "Reply word", base.HEX),
    reply_echo = ProtoField.bool("ffc.reply.echo", "Reply echoes the command"),
    reply_length = ProtoField.uint32("ffc.reply.length", "Reply length", base.DEC),
    reply_rest = ProtoField.bytes("ffc.reply.rest", "Further reply bytes"),
    request_length = ProtoField.uint32("ffc.request.length", "Bytes requested", base.DEC),
    header_marker = ProtoField.bytes("ffc.header.marker", "Frame marker"),
    header_counter = ProtoField.uint32("ffc.header.counter", "Frame counter", base.DEC),
    header_rest = ProtoField.bytes("ffc.header.rest", "Rest of the header"),
    header_try = ProtoField.uint32("ffc.header.try", "Read of the header search", base.DEC),
    header_length = ProtoField.uint32("ffc.header.length", "Header read length", base.DEC),
    frame_length = ProtoField.uint32("ffc.frame.length", "Frame read length", base.DEC),
    frame_data = ProtoField.bytes("ffc.frame.data", "Frame data"),
    status = ProtoField.string("ffc.status", "Transfer failed"),
    request_in = ProtoField.framenum("ffc.request_in", "Command in", base.NONE, frametype.REQUEST),
    reply_in = ProtoField.framenum("ffc.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
    time = ProtoField.relative_time("ffc.time", "Time from command"),
    search_read = ProtoField.framenum("ffc.header.search_read", "Read of the search in",
        base.NONE, frametype.NONE),
    expert = ProtoField.string("ffc.expert", "Fault"),
    module_by = ProtoField.string("ffc.module", "Module found by"),
}
ffc.fields = pf

local ex = {
    ["reply-mismatch"] = ProtoExpert.new("ffc.expert.reply_mismatch",
        "Reply word does not echo the command", expert.group.PROTOCOL, expert.severity.WARN),
    ["no-reply"] = ProtoExpert.new("ffc.expert.no_reply",
        "Command got no reply before the next", expert.group.SEQUENCE, expert.severity.WARN),
    ["stall"] = ProtoExpert.new("ffc.expert.stall",
        "Endpoint stalled", expert.group.RESPONSE_CODE, expert.severity.WARN),
    ["failed"] = ProtoExpert.new("ffc.expert.failed",
        "Transfer failed", expert.group.RESPONSE_CODE, expert.severity.WARN),
    -- A read of the search without the marker is no fault by itself (the search reads past
    -- gaps in the stream): a note, the same words on each, so that the expert infos group
    -- them. The fault is the search that ends without a header.
    ["no-marker"] = ProtoExpert.new("ffc.expert.no_marker",
        "Header read without the frame marker", expert.group.PROTOCOL, expert.severity.NOTE),
    ["no-header"] = ProtoExpert.new("ffc.expert.no_header",
        "No frame header in the reads of the header search", expert.group.SEQUENCE,
        expert.severity.WARN),
    ["short-frame"] = ProtoExpert.new("ffc.expert.short_frame",
        "Frame read shorter than a frame", expert.group.PROTOCOL, expert.severity.WARN),
    ["counter-repeat"] = ProtoExpert.new("ffc.expert.counter_repeat",
        "Frame counter seen twice", expert.group.SEQUENCE, expert.severity.WARN),
    ["ends-before-stop"] = ProtoExpert.new("ffc.expert.ends_before_stop",
        "Capture ends before the stop command", expert.group.SEQUENCE, expert.severity.NOTE),
}
ffc.experts = { ex["reply-mismatch"], ex["no-reply"], ex["stall"], ex["failed"],
    ex["no-marker"], ex["no-header"], ex["short-frame"], ex["counter-repeat"],
    ex["ends-before-stop"] }

-- A new run of the tool begins with its SET_CONFIGURATION requests; where a capture does not
-- hold them, an FFC command this long after the device's previous transfer begins one too (in
-- the tool's sequence an FFC command comes at most 500 ms after the transfer before it).
local NEW_RUN_GAP = 1.5
local SET_CONFIGURATION = 0x09

-- What each transfer of the module is, as the frame's mark keeps it (below).
local KINDS = { "command", "command done", "reply request", "reply", "header request", "header",
    "frame request", "frame" }
local K_COMMAND, K_COMMAND_DONE, K_REPLY_REQUEST, K_REPLY = 1, 2, 3, 4
local K_HEADER_REQUEST, K_HEADER, K_FRAME_REQUEST, K_FRAME = 5, 6, 7, 8
local STEPS = { "ffc-pre", "start", "ffc-post", "hand", "background", "stop" }
local S_NONE, S_FFC_PRE, S_START, S_FFC_POST, S_HAND, S_BACKGROUND, S_STOP = 0, 1, 2, 3, 4, 5, 6

-- State of one dissection of the capture, rebuilt on each new one (init). It is kept per device
-- and run, per command, and per fault found; per frame only one number, its mark, so that a
-- capture of millions of packets costs a few tens of bytes of Lua memory per packet. Everything
-- a frame shows is worked out again, on each visit (the second pass, a redisplay), from its own
-- bytes, its mark and these.
local devices   -- per device (bus * 65536 + address): the run it is in
local vendors   -- per device: the vendor ID of its device descriptor
local marks     -- per frame of the module: mark() of what the sequence made of it
local commands  -- how many commands the capture has shown so far; then per command (1 to it):
local cmd_frame, cmd_time  -- its frame and time
local cmd_what    -- its word, step and whether its write was seen to fail, as one number (below)
local cmd_reply   -- the frame of its first reply, or false
local unanswered  -- per command that had no reply by the next command: the next one's frame
local repeats   -- per frame whose counter its run showed before: the frame of first sight
local searches  -- per frame that ends a header search without a header: the search's reads

local function reset()
    devices, vendors, marks = {}, {}, {}
    commands = 0
    cmd_frame, cmd_time, cmd_what, cmd_reply, unanswered = {}, {}, {}, {}, {}
    repeats, searches = {}, {}
end
reset()
ffc.init = reset

-- A command's word (false: none), step and failed write, kept as one number.
local function what(word, step, failed)
    return ((word or -1) + 1) * 16 + step * 2 + (failed and 1 or 0)
end

local function cmd_word(c)
    local word = math.floor(cmd_what[c] / 16) - 1
    return word >= 0 and word
end

local function cmd_step(c)
    return math.floor(cmd_what[c] / 2) % 8
end

local function cmd_failed(c)
    return cmd_what[c] % 2 == 1
end

-- A frame's mark: its transfer kind, its step, whether the module was known by its vendor ID,
-- and a number: the command a command or reply transfer belongs to, or which read of the
-- header search a header read is.
local function mark(kind, step, by_vendor, number)
    return kind + 16 * step + (by_vendor and 128 or 0) + 256 * number
end

local function unmark(m)
    return m % 16, math.floor(m / 16) % 8, math.floor(m / 128) % 2 == 1, math.floor(m / 256)
end

-- The USB event of a frame, read from the capture's own packet header, in one form for both
-- formats: usbmon (the 64-byte header, or the older 48-byte one, as a little-endian host writes
-- them) and USBPcap. nil when the frame is neither. Read here rather than taken from the USB
-- dissector's fields, which Wireshark builds only when it wants a tree (not on tshark's first
-- pass of two). One table, filled again for each frame: the event is used before the next.
local function u16(h, at)
    local b0, b1 = h:byte(at + 1, at + 2)
    return b0 + b1 * 0x100
end

local function u32(h, at)
    local b0, b1, b2, b3 = h:byte(at + 1, at + 4)
    return b0 + b1 * 0x100 + b2 * 0x10000 + b3 * 0x1000000
end

local function s32(h, at)
    local v = u32(h, at)
    if v >= 0x80000000 then return v - 0x100000000 end
    return v
end

local ev = {}

local function completion(e, status, actual, stall, text)
    e.status, e.actual, e.stall, e.status_text = status, actual, stall, text
end

-- The event's payload: its length, and no more than its first 64 bytes (a frame read's 38428
-- need not be copied).
local function payload(e, n, h)
    e.n, e.captured = n, n - e.hdr
    e.data = h:sub(e.hdr + 1, e.hdr + math.min(n - e.hdr, HEADER_READ_LEN))
end

local function usb_event(tvb, pinfo)
    local n = tvb:len()
    if n < 27 then return nil end
    -- One copy of the header's bytes and the payload's first bytes: far cheaper than a range
    -- per field.
    local h = tvb:raw(0, math.min(n, 64 + HEADER_READ_LEN))
    local reported = pinfo.len
    local e = ev
    if n >= 48 then
        local t, transfer = h:byte(9, 10)
        if (t == 0x53 or t == 0x43 or t == 0x45) and transfer <= 3 then
            local len_cap = u32(h, 36)
            local hdr
            if n >= 64 and 64 + len_cap == reported then
                hdr = 64
            elseif 48 + len_cap == reported then
                hdr = 48
            end
            if hdr ~= nil then
                local bus, address = u16(h, 12), h:byte(12)
                e.transfer, e.ep, e.hdr, e.bus, e.address = transfer, h:byte(11), hdr, bus, address
                e.key, e.submit, e.id = bus * 65536 + address, t == 0x53, h:sub(1, 8)
                local len = u32(h, 32)
                e.requested = nil
                if e.submit then
                    completion(e, 0, nil, false, nil)
                    e.requested = len
                else
                    -- 'C', or 'E': a submit that failed, with its error.
                    local status = s32(h, 28)
                    completion(e, status, len, status == EPIPE, status ~= 0 and
                        (USBMON_STATUS[status] or "error") .. string.format(" (%d)", status))
                end
                -- A control submit's setup packet, when the header holds it.
                e.set_configuration = transfer == 2 and e.submit and h:byte(15) == 0 and
                    h:byte(41) == 0 and h:byte(42) == SET_CONFIGURATION
                payload(e, n, h)
                return e
            end
        end
    end
    local hdr = u16(h, 0)
    local info, transfer = h:byte(17), h:byte(23)
    if hdr >= 27 and hdr <= n and info <= 1 and transfer <= 3 and hdr + u32(h, 23) == reported then
        -- FDO to PDO is the submit, PDO to FDO the completion. USBPcap does not carry the
        -- length that a read asks for.
        local bus, address = u16(h, 17), u16(h, 19)
        e.transfer, e.ep, e.hdr, e.bus, e.address = transfer, h:byte(22), hdr, bus, address
        e.key, e.submit, e.id, e.requested = bus * 65536 + address, info == 0, h:sub(3, 10), nil
        if e.submit then
            completion(e, 0, nil, false, nil)
        else
            local status = u32(h, 10)
            completion(e, status, u32(h, 23), status == USBD_STALL_PID, status ~= 0 and
                (USBD_STATUS[status] or "error") .. string.format(" (0x%08x)", status))
        end
        -- A control transfer's setup stage (stage 0) carries its setup packet as its data.
        e.set_configuration = transfer == 2 and e.submit and hdr == 28 and n >= 30 and
            h:byte(28) == 0 and h:byte(29) == 0 and h:byte(30) == SET_CONFIGURATION
        payload(e, n, h)
        return e
    end
    return nil
end

-- Whether the frame is a USB transfer as Wireshark's USB dissector took it: a submit comes from
-- the host, a completion goes to it. A frame of another link type whose bytes happen to look
-- like a USB packet header has other addresses (Ethernet's, IP's).
local function from_usb(pinfo, e)
    return tostring(e.submit and pinfo.src or pinfo.dst) == "host"
end

local function le32(bytes, at)
    return bytes:byte(at + 1) + bytes:byte(at + 2) * 0x100 + bytes:byte(at + 3) * 0x10000
        + bytes:byte(at + 4) * 0x1000000
end

local function has_marker(data)
    return data:sub(1, 4) == FRAME_MAGIC
end

-- A device of the module: its run. fresh: a SET_CONFIGURATION came since its last command;
-- open: a run has begun and not come to its stop command; pending_*: the frame-stream read in
-- flight (its URB, whether it is a frame read); reads, found: the current header search's reads,
-- and whether it found a header.
local function new_device(by)
    return { by = by, started = false, stopped = false, grab = 0, tries = 0, want_frame = false,
        counters = {}, cmd = 0, fresh = false, open = false, last_time = nil, last_frame = nil,
        pending_id = nil, pending_kind = nil, reads = nil, found = false }
end

-- A run begins: the sequence is followed from its start again.
local function new_run(dev)
    dev.started, dev.stopped, dev.grab, dev.tries = false, false, 0, 0
    dev.want_frame, dev.counters, dev.fresh = false, {}, false
end

-- Command words on 0x03: the first visit of a frame follows the sequence. Returns the mark's
-- kind, step and number.
local function command_event(dev, e, frame, t, data)
    if not e.submit then
        local c = dev.cmd
        if c == 0 then return K_COMMAND_DONE, S_NONE, 0 end
        if e.status ~= 0 and not cmd_failed(c) then cmd_what[c] = cmd_what[c] + 1 end
        return K_COMMAND_DONE, cmd_step(c), c
    end
    local word = #data >= 4 and le32(data, 0) or nil
    local step = S_NONE
    if word == CMD_FFC then
        if dev.fresh or dev.stopped or dev.cmd == 0 or t - dev.last_time > NEW_RUN_GAP then
            new_run(dev)
        end
        step = dev.started and S_FFC_POST or S_FFC_PRE
    elseif word == CMD_START then
        dev.started, dev.stopped = true, false
        step = S_START
    elseif word == CMD_STOP then
        dev.started, dev.stopped = false, true
        step = S_STOP
    end
    dev.open = word ~= CMD_STOP
    local prev = dev.cmd
    if prev ~= 0 and not cmd_reply[prev] and not cmd_failed(prev) then unanswered[prev] = frame end
    commands = commands + 1
    local c = commands
    cmd_frame[c], cmd_time[c], cmd_what[c], cmd_reply[c] = frame, t, what(word, step, false), false
    dev.cmd = c
    return K_COMMAND, step, c
end

-- Replies on 0x82.
local function reply_event(dev, e, frame)
    local c = dev.cmd
    local step = c ~= 0 and cmd_step(c) or S_NONE
    if e.submit then return K_REPLY_REQUEST, step, c end
    if e.status == 0 and c ~= 0 and not cmd_reply[c] then cmd_reply[c] = frame end
    return K_REPLY, step, c
end

local function grab_step(dev)
    if dev.grab == 0 then return S_HAND end
    if dev.grab == 1 then return S_BACKGROUND end
    return S_NONE
end

-- The frame stream on 0x81: the header search (reads of 64 bytes until one begins with a whole
-- frame header, at most 20), then one frame read.
local function frame_event(dev, e, frame, data)
    local step = grab_step(dev)
    if dev.cmd == 0 then dev.open = true end  -- a capture that begins in the middle of a run
    if e.submit then
        local frame_read
        if e.requested == HEADER_READ_LEN then frame_read = false
        elseif e.requested == FRAME_READ_LEN then frame_read = true
        else frame_read = dev.want_frame end
        dev.pending_id, dev.pending_kind = e.id, frame_read
        return frame_read and K_FRAME_REQUEST or K_HEADER_REQUEST, step, 0
    end
    local frame_read
    if dev.pending_id ~= nil and dev.pending_id == e.id then frame_read = dev.pending_kind end
    dev.pending_id, dev.pending_kind = nil, nil
    if frame_read == nil then frame_read = dev.want_frame end
    if frame_read then
        dev.grab, dev.tries, dev.want_frame = dev.grab + 1, 0, false
        return K_FRAME, step, 0
    end
    dev.tries = dev.tries + 1
    local try = dev.tries
    -- The reads of this search, kept only until it ends, for the fault of a search that finds
    -- no header.
    if try == 1 then dev.reads, dev.found = {}, false end
    if try <= HEADER_TRIES then dev.reads[try] = frame end
    local actual = e.actual
    local marker = #data >= 4 and has_marker(data)
    if #data < 8 and #data < actual then
        -- The capture's snap length cut the read before its counter: nothing to tell.
        dev.want_frame = (marker and actual >= FRAME_HEADER_LEN) or try >= HEADER_TRIES
        if marker and actual >= FRAME_HEADER_LEN then dev.found = true end
    elseif marker and actual >= FRAME_HEADER_LEN then
        local counter = le32(data, 4)
        local seen = dev.counters[counter]
        if seen ~= nil then
            repeats[frame] = seen
        else
            dev.counters[counter] = frame
        end
        dev.want_frame, dev.found = true, true
    else
        if try >= HEADER_TRIES then dev.want_frame = true end
        if try == HEADER_TRIES and not dev.found then searches[frame] = dev.reads end
    end
    return K_HEADER, step, try
end

-- First visit of a frame: follows the device's sequence, and gives the frame's mark.
local function decode(pinfo, e, dev, data)
    local frame = e.frame
    local t = pinfo.rel_ts  -- seconds since the first frame: small enough for a double's nanoseconds
    local kind, step, number
    if e.ep == EP_CMD_OUT then
        kind, step, number = command_event(dev, e, frame, t, data)
    elseif e.ep == EP_REPLY_IN then
        kind, step, number = reply_event(dev, e, frame)
    else
        kind, step, number = frame_event(dev, e, frame, data)
    end
    dev.last_time, dev.last_frame = t, frame
    return mark(kind, step, dev.by == "vendor ID", number)
end

local function nstime(seconds)
    local s = math.floor(seconds)
    return NSTime.new(s, math.floor((seconds - s) * 1e9 + 0.5))
end

-- A command's name in the words of the transcript: "FFC (ffc-pre)", "start"; "reply" for none.
local function label(c)
    if c == 0 then return "reply" end
    local word = cmd_word(c)
    local name = word and COMMAND_NAMES[word] or "unknown"
    local step = STEPS[cmd_step(c)]
    if step ~= nil and step ~= name then return name .. " (" .. step .. ")" end
    return name
end

local function command_name(c)
    local word = cmd_word(c)
    return word and COMMAND_NAMES[word] or "unknown"
end

local function step_suffix(step)
    if step == S_NONE then return "" end
    return " (" .. STEPS[step] .. ")"
end

local function requested_suffix(e)
    return e.requested and string.format(" (%d bytes)", e.requested) or ""
end

-- What a frame of the module shows: its info text and its faults (each { kind, text }), from its
-- event, the first bytes of its payload and its mark.
local function failure(faults, e)
    if e.status == 0 then return end
    if e.stall then
        faults[#faults + 1] = { "stall", string.format("Endpoint 0x%02x stalled", e.ep) }
    else
        faults[#faults + 1] = { "failed",
            string.format("Transfer on 0x%02x failed: %s", e.ep, e.status_text) }
    end
end

local function command_words(c)
    local word = c ~= 0 and cmd_word(c)
    return word and string.format("%08x", word) or nil
end

local function explain(pinfo, e, data, kind, step, number, faults)
    local c = number
    if kind == K_COMMAND then
        local info = label(c) .. " cmd " .. (command_words(c) or "(no word)")
        if e.captured ~= 4 then info = info .. string.format(" (%d bytes)", e.captured) end
        if unanswered[c] then
            faults[#faults + 1] = { "no-reply", string.format(
                "%s got no reply before the next command (frame %d)", label(c), unanswered[c]) }
        elseif e.visited and not cmd_reply[c] and not cmd_failed(c) then
            -- Once the whole capture has been read, a command still without a reply and without
            -- a next command got none before the capture ended.
            faults[#faults + 1] = { "no-reply",
                label(c) .. " got no reply before the end of the capture" }
        end
        return info
    elseif kind == K_COMMAND_DONE then
        local words = command_words(c) or "?"
        failure(faults, e)
        if e.status ~= 0 then return label(c) .. " WRITE " .. words .. " failed: " .. e.status_text end
        return label(c) .. " cmd " .. words .. " written"
    elseif kind == K_REPLY_REQUEST then
        return label(c) .. " reply read" .. requested_suffix(e)
    elseif kind == K_REPLY then
        local after = command_words(c) or "?"
        if e.status ~= 0 then
            failure(faults, e)
            return label(c) .. " READ after " .. after .. ": " .. e.status_text
        end
        if #data >= 4 then
            local reply = le32(data, 0)
            if c ~= 0 and cmd_word(c) ~= reply then
                faults[#faults + 1] = { "reply-mismatch", string.format(
                    "Reply word %08x does not echo %s %s", reply, command_name(c), after) }
            end
            return label(c) .. string.format(" -> %08x (%d bytes)", reply, e.actual)
        end
        -- A reply the capture cut short (its snap length) may hold a word all the same.
        if c ~= 0 and e.actual < 4 then
            faults[#faults + 1] = { "reply-mismatch", string.format(
                "Reply of %d bytes holds no reply word to echo %s %s", e.actual, command_name(c),
                after) }
        end
        return label(c) .. string.format(" -> (%d bytes)", e.actual)
    elseif kind == K_HEADER_REQUEST then
        return "header read" .. requested_suffix(e) .. step_suffix(step)
    elseif kind == K_FRAME_REQUEST then
        return "frame read" .. requested_suffix(e) .. step_suffix(step)
    elseif kind == K_FRAME then
        local actual = e.actual
        local info = string.format("frame %d bytes", actual) .. step_suffix(step)
        if e.status ~= 0 then info = info .. ", " .. e.status_text end
        if actual < FRAME_SAVE_LEN then
            faults[#faults + 1] = { "short-frame", string.format(
                "Frame read of %d bytes, shorter than a frame (%d)", actual, FRAME_SAVE_LEN) }
        end
        failure(faults, e)
        return info
    end
    -- A header read.
    local actual = e.actual
    local marker = #data >= 4 and has_marker(data)
    local info
    if #data < 8 and #data < actual then
        info = string.format("header read %d bytes, %d captured", actual, #data) ..
            step_suffix(step)
    elseif marker and actual >= FRAME_HEADER_LEN then
        local counter = le32(data, 4)
        info = string.format("frame header cnt=%u", counter) .. step_suffix(step)
        local seen = repeats[e.frame]
        if seen ~= nil then
            faults[#faults + 1] = { "counter-repeat", string.format(
                "Frame counter %u seen twice (first in frame %d)", counter, seen) }
        end
    else
        if marker then
            info = string.format("header read %d bytes, short of a header", actual)
        elseif actual > 0 then
            info = string.format("header read %d bytes, no marker", actual)
            faults[#faults + 1] = { "no-marker" }
        else
            info = "header read, no data"
        end
        info = info .. step_suffix(step)
        if e.status ~= 0 then info = info .. ", " .. e.status_text end
        if searches[e.frame] ~= nil then
            faults[#faults + 1] = { "no-header", string.format(
                "No frame header in %d reads of the header search%s", HEADER_TRIES,
                step_suffix(step)), searches[e.frame] }
        end
    end
    failure(faults, e)
    return info
end

-- Writes a frame of the module into the tree and the columns. One list of faults, emptied for
-- each frame.
local faults = {}

local function show(tvb, pinfo, tree, e, m)
    local kind, step, by_vendor, number = unmark(m)
    local n = e.captured
    local data = e.data
    -- The payload: what the frame carries after the capture's packet header.
    local root = tree:add(ffc, tvb(e.hdr, n))
    local cols = pinfo.cols
    -- With no tree and no columns the faults still count (tshark -q -z expert).
    local has_tree = root.text ~= nil
    for i = #faults, 1, -1 do faults[i] = nil end
    local info = explain(pinfo, e, data, kind, step, number, faults)
    -- Once the whole capture has been read: the module's last transfer in a run that had not
    -- come to its stop command.
    if e.visited then
        local dev = devices[e.key]
        if dev ~= nil and dev.open and dev.last_frame == e.frame then
            faults[#faults + 1] = { "ends-before-stop" }
        end
    end
    -- Set through the columns' table: no column object made for each.
    cols.protocol = "FFC"
    cols.info = info
    -- No tree (tshark's summary lines): only the faults, for the expert infos.
    if has_tree then
        local function bytes(offset, length)
            return tvb(e.hdr + offset, length or (n - offset))
        end
        root:append_text(": " .. info)
        local function gen(field, v)
            local item = root:add(field, v)
            item:set_generated()
            return item
        end
        gen(pf.module_by, by_vendor and "vendor ID" or "heuristic")
        gen(pf.transfer, KINDS[kind])
        if step ~= S_NONE then gen(pf.step, STEPS[step]) end
        local c = kind <= K_REPLY and number or 0
        if kind == K_COMMAND and n >= 4 then
            root:add_le(pf.command, bytes(0, 4))
            gen(pf.command_name, command_name(c))
        elseif c ~= 0 and cmd_word(c) then
            gen(pf.command, cmd_word(c))
            gen(pf.command_name, command_name(c))
        end
        if kind == K_COMMAND and cmd_reply[c] then gen(pf.reply_in, cmd_reply[c]) end
        if e.requested ~= nil and (kind == K_REPLY_REQUEST or kind == K_HEADER_REQUEST or
            kind == K_FRAME_REQUEST) then
            gen(pf.request_length, e.requested)
        end
        if kind == K_REPLY and e.status == 0 then
            if c ~= 0 and cmd_reply[c] == e.frame then
                gen(pf.request_in, cmd_frame[c])
                gen(pf.time, nstime(pinfo.rel_ts - cmd_time[c]))
            end
            if #data >= 4 then
                root:add_le(pf.reply, bytes(0, 4))
                if c ~= 0 then gen(pf.reply_echo, cmd_word(c) == le32(data, 0)) end
            end
            gen(pf.reply_length, e.actual)
            if n > 4 then root:add(pf.reply_rest, bytes(4)) end
        end
        if kind == K_HEADER then
            gen(pf.header_try, number)
            gen(pf.header_length, e.actual)
            if n >= 4 then root:add(pf.header_marker, bytes(0, 4)) end
            if not (#data < 8 and #data < e.actual) and #data >= 4 and has_marker(data) and
                e.actual >= FRAME_HEADER_LEN then
                root:add_le(pf.header_counter, bytes(4, 4))
                local rest = math.min(n, FRAME_HEADER_LEN) - 8
                if rest > 0 then root:add(pf.header_rest, bytes(8, rest)) end
            end
        end
        if kind == K_FRAME then
            gen(pf.frame_length, e.actual)
            if n > 0 then root:add(pf.frame_data, bytes(0)) end
        end
        if e.status ~= 0 and not e.submit then gen(pf.status, e.status_text) end
        for _, f in ipairs(faults) do
            local item = gen(pf.expert, f[1])
            if f[2] then
                item:add_proto_expert_info(ex[f[1]], f[2])
            else
                item:add_proto_expert_info(ex[f[1]])
            end
            for _, read in ipairs(f[3] or {}) do
                item:add(pf.search_read, read):set_generated()
            end
        end
    else
        for _, f in ipairs(faults) do
            if f[2] then
                root:add_proto_expert_info(ex[f[1]], f[2])
            else
                root:add_proto_expert_info(ex[f[1]])
            end
        end
    end
end

local function is_module_endpoint(ep)
    return ep == EP_CMD_OUT or ep == EP_REPLY_IN or ep == EP_FRAME_IN
end

-- Whether one payload alone shows the module: a write on 0x03 of exactly 4 bytes that holds a
-- known command word, or a read on 0x81 that begins with the frame marker. A reply on 0x82
-- alone shows nothing (any device may answer eight bytes).
local function looks_like_module(ep, submit, data, length)
    if ep == EP_CMD_OUT and submit and length == 4 then
        return COMMAND_NAMES[le32(data, 0)] ~= nil
    end
    return ep == EP_FRAME_IN and not submit and #data >= 4 and has_marker(data)
end

-- The device descriptor in a control read's data (bLength 18, type 1): its vendor ID, which
-- tells whether the device at that address is the module, from here on.
local function descriptor(e, data)
    if e.transfer ~= 2 or e.submit or #data < 10 or data:byte(1) ~= 18 or data:byte(2) ~= 1 then
        return
    end
    local vid = data:byte(9) + data:byte(10) * 0x100
    vendors[e.key] = vid
    -- A device enumerated at this address: the module's sequence starts afresh, or another
    -- device took the address.
    devices[e.key] = vid == VENDOR_ID and new_device("vendor ID") or nil
end

-- The payload dissector, for the usb.product table (the module's vendor ID, from the
-- descriptors) and the usb.bulk heuristic: claims the payloads of the module; the
-- post-dissector below writes what they hold. The device comes from the addresses the USB
-- dissector gives ("bus.device.endpoint"), which it sets also when it builds no tree; each
-- address is parsed once (at most a few thousand kept).
local addresses, address_count = {}, 0

local function device_of(address)
    local known = addresses[address]
    if known == nil then
        local bus, dev, ep = address:match("^(%d+)%.(%d+)%.(%d+)$")
        known = bus and { tonumber(bus) * 65536 + tonumber(dev), tonumber(ep) } or false
        if address_count >= 4096 then addresses, address_count = {}, 0 end
        addresses[address], address_count = known, address_count + 1
    end
    return known
end

local function claims(tvb, pinfo, by_vendor)
    local src = tostring(pinfo.src)
    local submit = src == "host"
    local device = device_of(submit and tostring(pinfo.dst) or src)
    if not device then return false end
    local ep = device[2] + (submit and 0 or 0x80)
    if not is_module_endpoint(ep) then return false end
    local key = device[1]
    if by_vendor or devices[key] ~= nil then return true end
    local vendor = vendors[key]
    if vendor ~= nil and vendor ~= VENDOR_ID then return false end
    local n = tvb:len()
    return looks_like_module(ep, submit, tvb:raw(0, math.min(n, 4)), n)
end

-- The claim is a protocol of its own: "ffc" itself is the post-dissector, so that its faults
-- stand in Wireshark's expert statistics under its name.
local ffc_usb = Proto("ffc_usb", "USB camera module payloads")

function ffc_usb.dissector(tvb, pinfo, tree)
    if claims(tvb, pinfo, true) then
        pinfo.cols.protocol = "FFC"
        return tvb:len()
    end
    return 0
end

local function heuristic(tvb, pinfo, tree)
    if claims(tvb, pinfo, false) then
        pinfo.cols.protocol = "FFC"
        return true
    end
    return false
end

-- First visit of a frame: whether it is a transfer of the module, and what it was in the
-- sequence (its mark); nil for any other frame. Control transfers are read for what they tell
-- of the devices: a descriptor's vendor ID, a new run's SET_CONFIGURATION.
local function first_visit(pinfo, e, data)
    if e.transfer ~= 3 then
        descriptor(e, data)
        local dev = devices[e.key]
        if e.set_configuration and dev ~= nil then dev.fresh = true end
        return nil
    end
    if not is_module_endpoint(e.ep) then return nil end
    local dev = devices[e.key]
    if dev == nil then
        local vendor = vendors[e.key]
        if vendor ~= nil and vendor ~= VENDOR_ID then return nil end
        if not looks_like_module(e.ep, e.submit, data, e.captured) then return nil end
        dev = new_device("heuristic")
        devices[e.key] = dev
    end
    return decode(pinfo, e, dev, data)
end

-- Every transfer of the module, from the capture's packet headers.
function ffc.dissector(tvb, pinfo, tree)
    local frame, visited = pinfo.number, pinfo.visited
    local m = marks[frame]
    if m == nil and visited then return end
    local e = usb_event(tvb, pinfo)
    if e == nil then return end
    e.frame, e.visited = frame, visited
    if m == nil then
        if not from_usb(pinfo, e) then return end
        m = first_visit(pinfo, e, e.data)
        if m == nil then return end
        marks[frame] = m
    end
    show(tvb, pinfo, tree, e, m)
end

DissectorTable.get("usb.product"):add(
    string.format("0x%04x0000-0x%04xffff", VENDOR_ID, VENDOR_ID), ffc_usb)
ffc_usb:register_heuristic("usb.bulk", heuristic)
register_postdissector(ffc)
