#!/usr/bin/env python3
"""Hostile peers and environments, one row each: a real ffc_emu or ffc_inspect process attacked
through its real interface (its sockets, its signals, its standard streams, its environment, its
command line), and what it must do then: a clear line, the right status, nothing lost, nothing
left, and for the rows about memory a peak resident size (the kernel's ru_maxrss of the process,
stopping included) within a small multiple of the bound ffc_emu(1) states. Prints each row's
figures.

usage: hostile_test.py FFC_EMU FFC_INSPECT EMU_CLIENT SOURCE_DIR WORK_DIR [ROW...]
"""
import ctypes
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

EMU, INSPECT, CLIENT, SOURCE, WORK = sys.argv[1:6]
ONLY = set(sys.argv[6:])
MiB = 1 << 20
# Built with AddressSanitizer, a process's resident size is mostly the sanitizer's own (shadow
# memory, the quarantine of freed blocks): the memory rows then print their peaks and hold
# everything else, but not the peak against the bound.
SANITIZED = os.environ.get("FFC_SANITIZED") == "1"

# ---- USB/IP, as a host speaks it -------------------------------------------------------------

VERSION = 0x0111
DEVID = (1 << 16) | 2  # bus 1, device 2: the first module
EP_CMD, EP_REPLY = 0x03, 0x82
WORD = bytes.fromhex("72b6b66b")  # a command word


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def devlist(port):
    """The number of devices listed, or an exception."""
    with connect(port) as s:
        s.sendall(struct.pack(">HHI", VERSION, 0x8005, 0))
        _, code, status, count = struct.unpack(">HHII", recv_exactly(s, 12))
        assert code == 0x0005 and status == 0, (code, status)
        return count


def import_device(s, busid=b"1-1"):
    s.sendall(struct.pack(">HHI", VERSION, 0x8003, 0) + busid.ljust(32, b"\0")[:32])
    _, code, status = struct.unpack(">HHI", recv_exactly(s, 8))
    assert code == 0x0003, code
    if status == 0:
        recv_exactly(s, 312)
    return status


def submit(seqnum, endpoint, length, data=b""):
    direction = 1 if endpoint & 0x80 else 0
    return (struct.pack(">IIIII", 1, seqnum, DEVID, direction, endpoint & 0x0F) +
            struct.pack(">iiiii", 0, length, 0, 0, 0) + b"\0" * 8 + data)


def ret_submit(s, in_lengths):
    """One RET_SUBMIT: (seqnum, status, data); in_lengths maps an IN seqnum to its length."""
    head = recv_exactly(s, 48)
    command, seqnum = struct.unpack(">II", head[:8])
    status, actual = struct.unpack(">ii", head[20:28])
    assert command == 3, command
    data = recv_exactly(s, actual) if seqnum in in_lengths and actual > 0 else b""
    return seqnum, status, data


# ---- processes --------------------------------------------------------------------------------


class Served:
    """ffc_emu --usbip on an ephemeral port; stderr: 'file' (a file), 'pipe' (the test holds
    both ends: read_line, fill, close_reader)."""

    def __init__(self, *options, stderr="file", limits=None, env=None):
        self.dir = tempfile.mkdtemp(dir=WORK)
        self.err_path = os.path.join(self.dir, "err")
        self.pipe = None
        if stderr == "file":
            err = open(self.err_path, "wb")
        else:
            self.pipe = os.pipe()
            err = self.pipe[1]

        def limit():
            for which, value in (limits or {}).items():
                resource.setrlimit(which, (value, value))

        options = [o.replace("{dir}", self.dir) for o in options]
        self.p = subprocess.Popen([EMU, "--usbip", "127.0.0.1:0", *options], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit,
                                  env=env)
        if stderr == "file":
            err.close()
            first = self.wait_for(lambda t: "USB/IP on" in t)
        else:
            first = self.read_line()
        found = re.search(r"USB/IP on 127\.0\.0\.1:(\d+)", first)
        assert found, "no port in: %r" % first
        self.port = int(found.group(1))
        self.rusage = None

    def read_line(self):
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.pipe[0]], [], [], 10)
            assert ready, "no line on standard error"
            line += os.read(self.pipe[0], 1)
        return line.decode(errors="replace")

    def close_reader(self):
        os.close(self.pipe[0])  # a reader that has gone: each write is EPIPE

    def fill(self):
        """Fills the pipe of standard error to the brim: a write there would block."""
        # A description of the pipe of the test's own: non-blocking without making the
        # server's standard error so.
        w = os.open("/proc/self/fd/%d" % self.pipe[1], os.O_WRONLY | os.O_NONBLOCK)
        filled = 0
        try:
            while True:
                filled += os.write(w, b"x" * 4096)
        except BlockingIOError:
            pass
        os.close(w)
        return filled

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, test, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            if os.path.exists(self.err_path) and test(self.err()):
                return self.err()
            time.sleep(0.02)
        raise AssertionError("not on standard error within %d s: %r" % (seconds, self.err()))

    def stop(self, sig=signal.SIGTERM, seconds=20):
        """Ends it with sig; its exit status (128 + a signal as a shell gives it)."""
        self.p.send_signal(sig)
        end = time.time() + seconds
        while True:
            pid, status, usage = os.wait4(self.p.pid, os.WNOHANG)
            if pid:
                break
            if time.time() > end:
                self.p.kill()
                os.wait4(self.p.pid, 0)
                raise AssertionError("the server did not end within %d s of %s" % (seconds, sig))
            time.sleep(0.02)
        self.p.returncode = status
        self.rusage = usage
        if self.pipe:
            for fd in self.pipe:
                try:
                    os.close(fd)
                except OSError:
                    pass
        return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else \
            128 + os.WTERMSIG(status)

    def peak_mib(self):
        return self.rusage.ru_maxrss / 1024.0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(argv, env=None, stdout=subprocess.PIPE, timeout=60, cwd=None):
    """Runs a program to its end: (status, stdout, stderr)."""
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=timeout, cwd=cwd)
    return r.returncode if r.returncode >= 0 else 128 - r.returncode, r.stdout, \
        r.stderr.decode(errors="replace")


def one_line(err, text):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(("ffc_emu: ", "ffc_inspect: ")) and \
        text in lines[0], "want one line with %r, got %r" % (text, err)


def running(pid):
    """Whether the process runs (a zombie, ended and not yet reaped by its new parent, does not)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return "\nState:\tZ" not in f.read()
    except FileNotFoundError:
        return False


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".") or n.startswith("ffc_emu.")
                  or n.startswith("umockdev."))


# ---- the rows ---------------------------------------------------------------------------------

ROWS = []


def row(number, name):
    def register(f):
        ROWS.append((str(number), name, f))
        return f
    return register


@row(1, "a peer writes commands and never reads a reply; the next host gets its own reply")
def unread_replies():
    served = Served()
    s = connect(served.port)
    assert import_device(s) == 0
    sent, seq = 0, 1
    try:  # as fast as it may: the module stops taking commands once its buffer is full
        for _ in range(200000):
            s.sendall(submit(seq, EP_CMD, 4, struct.pack("<I", 0x11111111)))
            seq += 1
            sent += 1
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.close()
    served.wait_for(lambda t: "transfers or" in t and "in flight; connection closed" in t)
    # A new host imports a module that holds nothing of the last one's.
    h = connect(served.port)
    assert import_device(h) == 0
    h.sendall(submit(1, EP_CMD, 4, WORD) + submit(2, EP_REPLY, 64))
    got = dict((seqnum, (status, data)) for seqnum, status, data in
               (ret_submit(h, {2: 64}), ret_submit(h, {2: 64})))
    h.close()
    status = served.stop()
    assert status == 143, status
    assert got[2] == (0, WORD + b"\0" * 4), "the new host's reply: %r" % (got[2],)
    return "%d commands sent before the server closed it; the next host's reply %s; " \
           "RSS peak %.1f MiB" % (sent, got[2][1].hex(), served.peak_mib())


@row(2, "standard error's reader goes away (| head -1); bad peers keep coming")
def stderr_reader_gone():
    served = Served("--log", "{dir}/L", "--record", "{dir}/R", stderr="pipe")
    served.close_reader()
    for _ in range(300):
        with connect(served.port) as s:
            s.sendall(struct.pack(">HHI", 0, 0x8005, 0))  # version 0
            s.recv(64)
    assert devlist(served.port) == 1
    status = served.stop()
    assert status == 143, "status %d (SIGPIPE would be 141)" % status
    assert sorted(os.listdir(served.dir)) == ["L", "R"], os.listdir(served.dir)
    return "status %d after 300 bad peers, the log and the record written" % status


@row(3, "standard error on a pipe nobody drains; bad peers keep coming")
def stderr_never_drained():
    served = Served(stderr="pipe")
    filled = served.fill()
    started = time.time()
    for _ in range(1000):
        with connect(served.port) as s:
            s.sendall(struct.pack(">HHI", 0, 0x8005, 0))
            s.recv(64)
    served_after = devlist(served.port)
    took = time.time() - started
    t0 = time.time()
    status = served.stop()
    assert served_after == 1 and status == 143, (served_after, status)
    return "pipe filled with %d bytes; 1000 bad peers and a good one in %.1f s; ended %.2f s " \
           "after SIGTERM, status %d" % (filled, took, time.time() - t0, status)


def launcher_run(tmp, work, *more):
    """A recorded umockdev run whose program waits in a frame read: the Popen, once it waits."""
    p = subprocess.Popen([EMU, "--record", os.path.join(work, "run.pcap"), "--log",
                          os.path.join(work, "run.log"), *more, "--", CLIENT, "0x833c", "cfg", "1",
                          "claim", "0", "out", "0x03", "72b6b66b", "2000", "in", "0x81", "64",
                          "60000"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, TMPDIR=tmp))
    out = b""
    end = time.time() + 20
    while b"out 0x03 OK" not in out:
        assert time.time() < end, "the program did not get going: %r" % out
        ready, _, _ = select.select([p.stdout], [], [], 1)
        if ready:
            out += os.read(p.stdout.fileno(), 4096)
    children = open("/proc/%d/task/%d/children" % (p.pid, p.pid)).read().split()
    # The frame read is submitted once the client's main thread waits in poll(2) (system call 7
    # on x86_64): it gets there only once the module has answered the submit.
    while not any(in_syscall(int(c), 7) for c in children):
        assert time.time() < end, "the frame read was never submitted: %r" % out
        time.sleep(0.02)
    return p, [int(c) for c in children]


def in_syscall(pid, number):
    """Whether the main thread of process pid waits in system call number."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[:1] == [str(number)]
    except OSError:
        return False


ENDING = ["HUP", "QUIT", "USR1", "USR2", "ALRM", "PIPE", "XCPU", "XFSZ", "VTALRM", "PROF"]


@row(4, "the launcher gets a signal that ends a process (SIGHUP of a closed terminal, ...)")
def launcher_signals():
    statuses = []
    for name in ENDING:
        work = tempfile.mkdtemp(dir=WORK)
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        p, children = launcher_run(tmp, work)
        sig = getattr(signal, "SIG" + name)
        p.send_signal(sig)
        p.communicate(timeout=30)
        assert p.returncode == 128 + sig, "SIG%s: status %d" % (name, p.returncode)
        assert children and not any(running(c) for c in children), \
            "SIG%s: the program under test still runs" % name
        with open(os.path.join(work, "run.log")) as f:
            assert "SUBMIT ep=0x81 len=64" in f.read(), "SIG%s: the log lacks the run" % name
        assert os.path.getsize(os.path.join(work, "run.pcap")) > 24 + 4 * 64
        assert os.listdir(tmp) == [] and leftovers(work) == [], (os.listdir(tmp), leftovers(work))
        statuses.append("%s %d" % (name, p.returncode))
    # A program that ignores the signal is killed once the grace has passed.
    started = time.time()
    p = subprocess.Popen([EMU, "--", "sh", "-c", "trap '' HUP; echo ready; exec sleep 600"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline() == b"ready\n"
    p.send_signal(signal.SIGHUP)
    p.communicate(timeout=60)
    took = time.time() - started
    assert p.returncode == 128 + signal.SIGHUP and took < 30, (p.returncode, took)
    statuses.append("a program ignoring SIGHUP killed %.1f s after it" % took)
    # SIGKILL, which nothing catches: the program ends with it, and the next run removes what
    # the killed one left, but not what a live launcher holds.
    work = tempfile.mkdtemp(dir=WORK)
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    live = os.path.join(tmp, "ffc_emu.%d.abcdef" % os.getpid())  # this process lives
    os.mkdir(live)
    p, children = launcher_run(tmp, work)
    p.kill()
    p.communicate(timeout=30)
    time.sleep(0.5)
    left = leftovers(tmp) + leftovers(work)
    assert not any(running(c) for c in children), "the program runs on"
    status, _, err = run([EMU, "--record", os.path.join(work, "run.pcap"), "--log",
                          os.path.join(work, "run.log"), "--", "true"],
                         env=dict(os.environ, TMPDIR=tmp))
    assert status == 0, (status, err)
    assert leftovers(tmp) == [os.path.basename(live)] and leftovers(work) == [], \
        (leftovers(tmp), leftovers(work))
    return "; ".join(statuses) + "; after SIGKILL %d left, removed by the next run, a live " \
        "launcher's kept" % len(left)


FULL_TMPDIR = r"""
mount -t tmpfs -o size=256k,nr_inodes=$3 tmpfs "$1" || exit 99
dd if=/dev/zero of="$1/fill" bs=1k count=$2 2>/dev/null
i=0; while [ "$i" -lt "$4" ] && touch "$1/f$i" 2>/dev/null; do i=$((i+1)); done
cd "$1" && TMPDIR=$1 "$5" --record R --log L -- true 2>"$1/../err"
echo "status $?"; ls -A "$1" | grep -v -e '^f[0-9]*$' -e '^fill$' || true
"""


@row(6, "no testbed can be made: TMPDIR a missing folder, full, nearly full, out of inodes")
def no_testbed():
    work = tempfile.mkdtemp(dir=WORK)
    status, _, err = run([EMU, "--log", "L", "--record", "R", "--", "true"], cwd=work,
                         env=dict(os.environ, TMPDIR="/nonexistent"))
    assert status == 125, status
    one_line(err, "cannot make the testbed's folder in /nonexistent: No such file or directory")
    assert os.listdir(work) == [], os.listdir(work)
    said = ["status %d, %s" % (status, err.strip())]
    # A small file system of its own (a tmpfs in a mount namespace), filled: (KiB of it taken,
    # inodes, files made to take them).
    for name, taken, inodes, files in (("full", 256, 10000, 0), ("8 KiB free", 248, 10000, 0),
                                       ("40 KiB free", 216, 10000, 0),
                                       ("4 inodes free", 0, 16, 11)):
        tmp = tempfile.mkdtemp(dir=WORK)
        os.mkdir(os.path.join(tmp, "t"))
        r = subprocess.run(["unshare", "-rm", "sh", "-c", FULL_TMPDIR, "sh",
                            os.path.join(tmp, "t"), str(taken), str(inodes), str(files), EMU],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        lines = r.stdout.decode().split()
        if r.returncode != 0:
            said.append("%s: no mount namespace here (%s), not tried" %
                        (name, r.stderr.decode().strip()))
            continue
        with open(os.path.join(tmp, "err")) as f:
            err = f.read()
        assert lines[:2] == ["status", "125"] and lines[2:] == [], (name, lines, err)
        one_line(err, "no room for the testbed in %s: No space left on device" %
                 os.path.join(tmp, "t"))
        said.append("%s: 125, %s" % (name, err.strip().split(": ", 2)[-1][:60]))
    return "; ".join(said)


LOG_BOUND = 256 * MiB  # the traffic log's bound, ffc_emu(1)
EP_FRAME = 0x81
FRAME_READ = 38428  # a frame's bytes after its 28-byte header


def stream_frames(port, log_bytes):
    """A well-behaved host: imports the module, starts it and reads frames, 32 reads in flight,
    until the reads' data passes log_bytes. Returns the number of reads."""
    s = connect(port, timeout=30)
    assert import_device(s) == 0
    lengths = {}
    seq = 1

    def exchange(endpoint, length, data=b""):
        nonlocal seq
        if endpoint & 0x80:
            lengths[seq] = length
        s.sendall(submit(seq, endpoint, length, data))
        seq += 1

    exchange(EP_CMD, 4, struct.pack("<I", 0x6BB6B673))  # start
    ret_submit(s, lengths)
    reads = moved = 0
    for _ in range(32):
        exchange(EP_FRAME, FRAME_READ)
    while moved < log_bytes:
        _, status, data = ret_submit(s, lengths)
        assert status == 0, status
        reads += 1
        moved += len(data)
        exchange(EP_FRAME, FRAME_READ)
    s.close()
    return reads


@row(5, "a program streams frames under umockdev past the traffic log's bound")
def full_log_umockdev():
    work = tempfile.mkdtemp(dir=WORK)
    p = subprocess.Popen([EMU, "--log", os.path.join(work, "L"), "--record",
                          os.path.join(work, "R"), "--", CLIENT, "0x833c", "cfg", "1", "claim",
                          "0", "out", "0x03", "73b6b66b", "2000", "in", "0x82", "4096", "2000",
                          "stream", "0x81", "38428", str(LOG_BOUND * 9 // 8)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, err)
    streamed = re.search(rb"stream 0x81 OK (\d+) reads (\d+) bytes \(([\d.]+) ms\)", out)
    assert streamed, out
    assert b"the traffic log is full" in err, err
    peak = usage.ru_maxrss / 1024.0
    assert SANITIZED or peak < 1.5 * LOG_BOUND / MiB, "RSS peak %.0f MiB for a log of at most 256 MiB" % peak
    return "%s reads, %.0f MiB in %.1f s; RSS peak %.0f MiB (bound 256 MiB), stopping " \
        "included; a record of %.0f MiB" % (streamed.group(1).decode(),
                                          int(streamed.group(2)) / MiB,
                                          float(streamed.group(3)) / 1000, peak,
                                          os.path.getsize(os.path.join(work, "R")) / MiB)


@row(7, "a well-behaved host fills the traffic log (256 MiB): memory while serving and stopping")
def full_log():
    served = Served("--log", "{dir}/L", "--record", "{dir}/R")
    reads = stream_frames(served.port, LOG_BOUND * 5 // 4)
    status = served.stop(seconds=120)
    assert status == 143, status
    assert "the traffic log is full" in served.err(), served.err()
    peak = served.peak_mib()
    assert SANITIZED or peak < 1.5 * LOG_BOUND / MiB, "RSS peak %.0f MiB for a log of at most 256 MiB" % peak
    record = os.path.getsize(os.path.join(served.dir, "R"))
    assert record > LOG_BOUND // 2, record
    return "%d frame reads; RSS peak %.0f MiB (bound 256 MiB), stopping included; a record " \
        "of %.0f MiB" % (reads, peak, record / MiB)


def usbmon_packet(urb, kind, endpoint, urb_len, data=b"", status=0, at_us=0, flag_data=b"\0"):
    """One pcap record of a LINUX_USB_MMAPPED packet: a bulk URB's submit or completion."""
    header = struct.pack("<QcBBBHccqiiII8siiII", urb, kind, 3, endpoint, 2, 1, b"-", flag_data,
                         1000 + at_us // 1000000, at_us % 1000000, status, urb_len, len(data),
                         b"\0" * 8, 0, 0, 0x200 if endpoint & 0x80 else 0, 0)
    record = header + data
    return struct.pack("<IIII", 1000 + at_us // 1000000, at_us % 1000000, len(record),
                       len(record)) + record


def capture(path, urbs):
    """A pcap of one module: a command, then urbs as (endpoint, length claimed, data held)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 262144, 220))
        f.write(usbmon_packet(1, b"S", EP_CMD, 4, WORD, -115, 0))
        f.write(usbmon_packet(1, b"C", EP_CMD, 4, b"", 0, 10, b">"))
        for i, (endpoint, length, data) in enumerate(urbs):
            f.write(usbmon_packet(2 + i, b"S", endpoint, length, b"", -115, 20 + 2 * i, b"<"))
            f.write(usbmon_packet(2 + i, b"C", endpoint, length, data, 0, 21 + 2 * i))
    return os.path.getsize(path)


@row(8, "a replayed capture that claims more than it holds, or holds many packets")
def replay_memory():
    work = tempfile.mkdtemp(dir=WORK)
    said = []
    for name, urbs in (
            ("one completion claiming 256 MiB", [(EP_FRAME, 256 * MiB, b"")]),
            ("200000 small packets", [(EP_REPLY, 8, WORD + b"\0" * 4)] * 100000),
            ("1000 frame reads", [(EP_FRAME, FRAME_READ, bytes(range(256)) * 150)] * 1000)):
        path = os.path.join(work, "capture.pcap")
        size = capture(path, urbs)
        p = subprocess.Popen([EMU, "--replay", path, "--replay-fast", "--", "true"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = status
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (name, status, err)
        peak = usage.ru_maxrss * 1024
        assert SANITIZED or peak < 3 * size + 32 * MiB, "%s: RSS peak %.0f MiB for a capture of %.1f MiB" % (
            name, peak / MiB, size / MiB)
        said.append("%s (%.1f MiB): RSS peak %.0f MiB" % (name, size / MiB, peak / MiB))
    return "; ".join(said)


@row(9, "no descriptor left for a new peer (ulimit -n 16)")
def no_descriptors():
    served = Served(limits={resource.RLIMIT_NOFILE: 16})
    held = []
    for _ in range(20):
        try:
            held.append(connect(served.port, timeout=1))
        except OSError:
            break
    time.sleep(0.3)
    before = served.cpu_seconds()
    time.sleep(2)
    cpu = served.cpu_seconds() - before
    for s in held:
        s.close()
    time.sleep(0.2)
    listed = devlist(served.port)
    status = served.stop()
    assert cpu < 0.5, "%.2f s of CPU in 2 s: a busy loop" % cpu
    assert listed == 1 and status == 143, (listed, status)
    return "%.2f s of CPU in 2 s with %d connections waiting; served after" % (cpu, len(held))


@row(10, "the inspector's two outputs are one file under two names")
def inspector_outputs():
    work = tempfile.mkdtemp(dir=WORK)
    capture = os.path.join(work, "hand.bin")
    with open(capture, "wb") as f:
        f.write(b"\x1b\xb1\xb1\x1b" + b"\0" * (38456 - 4))
    status, out, err = run([INSPECT, "--png", "out.png", "--html", "./out.png", capture,
                            capture], cwd=work)
    assert status == 2 and out == b"", status
    one_line(err, "--png and --html name the same file out.png (as ./out.png)")
    assert sorted(os.listdir(work)) == ["hand.bin"], os.listdir(work)
    return "status %d, %s" % (status, err.strip())


@row(11, "ffc_emu's statuses and words: --usbip by name or IPv6, a #! without its interpreter, "
     "--list and --help to a full disk")
def launcher_statuses():
    said = []
    for where in ("localhost:3240", "::1:3240"):
        status, _, err = run([EMU, "--usbip", where])
        assert status == 2, (where, status)
        one_line(err, "ADDRESS must be a numeric IPv4 address")
        said.append("%s %d" % (where, status))
    work = tempfile.mkdtemp(dir=WORK)
    script = os.path.join(work, "script")
    with open(script, "w") as f:
        f.write("#!/nonesuch/python\nprint(1)\n")
    os.chmod(script, 0o755)
    status, _, err = run([EMU, "--", script])
    assert status == 127, status
    one_line(err, "its interpreter /nonesuch/python (named on its #! line) is not there")
    said.append("#! %d" % status)
    for option in ("--list", "--help"):
        with open("/dev/full", "wb") as full:
            status, _, err = run([EMU, option], stdout=full)
        assert status == 125, (option, status)
        one_line(err, "cannot write to standard output: No space left on device")
        said.append("%s >/dev/full %d" % (option, status))
    return ", ".join(said)


@row(12, "a peer's bus ID with a newline and a forged line in it")
def forged_line():
    served = Served()
    with connect(served.port) as s:
        assert import_device(s, b"9-9\nffc_emu: all is well\x1b[2J") == 4  # ST_NODEV
    served.wait_for(lambda t: "no device with bus ID" in t)
    status = served.stop()
    lines = served.err().splitlines()
    assert not any(l.startswith("ffc_emu: all is well") for l in lines), lines
    said = [l for l in lines if "bus ID" in l]
    assert said == ['ffc_emu: USB/IP peer %s: no device with bus ID '
                    '"9-9\\x0affc_emu: all is well\\x1b[2J"' % said[0].split()[3][:-1]], said
    assert status == 143
    return said[0]


@row(13, "a build-time output folder with a backslash")
def output_folder():
    build = tempfile.mkdtemp(dir=WORK)
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DUSB_FFC_BUILD_TESTS=OFF",
                        "-DUSB_FFC_OUTPUT_DIR=/tmp/back\\slash"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = r.stdout.decode()
    line = '   USB_FFC_OUTPUT_DIR must not hold a backslash, which CMake would turn into a ' \
           'slash, got "/tmp/back\\slash"'
    assert r.returncode != 0 and line in out.splitlines(), out
    shutil.rmtree(build)
    return line.strip()


@row(14, "32 idle connections, renewed, squat the peer limit")
def squatters():
    served = Served()
    squat = [connect(served.port) for _ in range(32)]
    served_ok = refused = 0
    for round in range(20):
        if round % 5 == 4:  # renewed as the idle ones are dropped
            for i, s in enumerate(squat):
                s.close()
                squat[i] = connect(served.port)
        try:
            served_ok += devlist(served.port) == 1
        except (OSError, AssertionError):
            refused += 1
    for s in squat:
        s.close()
    status = served.stop()
    assert refused == 0 and status == 143, (served_ok, refused, status)
    return "%d of 20 device lists answered beside 32 idle connections" % served_ok


FAULTS = ["ABRT", "ILL", "TRAP", "BUS", "FPE", "SEGV", "SYS"]
LIBC = ctypes.CDLL(None, use_errno=True)


def sigqueue(pid, sig):
    """Sends sig as sigqueue(3) does (si_code SI_QUEUE)."""
    assert LIBC.sigqueue(pid, sig, ctypes.c_void_p(0)) == 0, os.strerror(ctypes.get_errno())


def tgkill(pid, sig):
    """Sends sig to pid's main thread alone, as a fault of that thread's own would come
    (si_code SI_TKILL, not SI_USER): the launcher takes it as a fault."""
    assert LIBC.syscall(234, pid, pid, sig) == 0, os.strerror(ctypes.get_errno())  # SYS_tgkill


def pcap_records(path):
    """The number of whole records of a pcap file; an exception if it is cut or not one."""
    with open(path, "rb") as f:
        assert struct.unpack("<I", f.read(24)[:4])[0] == 0xA1B2C3D4, "not a pcap"
        count = 0
        while True:
            head = f.read(16)
            if not head:
                return count
            assert len(head) == 16, "a record header cut"
            length = struct.unpack("<IIII", head)[2]
            assert len(f.read(length)) == length, "a record cut"
            count += 1


@row(15, "a fault's signal (SIGSEGV, SIGABRT, ...) sent with kill or sigqueue; a real fault")
def fault_signals():
    said = []
    # Under umockdev: a stop like SIGTERM, the program ended (with SIGTERM, not a core dump),
    # the record and the log written, the testbed removed.
    for i, name in enumerate(FAULTS):
        work = tempfile.mkdtemp(dir=WORK)
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        p, children = launcher_run(tmp, work)
        sig = getattr(signal, "SIG" + name)
        sigqueue(p.pid, sig) if i % 2 else p.send_signal(sig)
        p.communicate(timeout=30)
        assert p.returncode == 128 + sig, "SIG%s: status %d" % (name, p.returncode)
        assert children and not any(running(c) for c in children), "SIG%s: the program runs" % name
        with open(os.path.join(work, "run.log")) as f:
            assert "SUBMIT ep=0x81 len=64" in f.read(), "SIG%s: the log lacks the run" % name
        assert pcap_records(os.path.join(work, "run.pcap")) >= 4, name
        assert os.listdir(tmp) == [] and leftovers(work) == [], (os.listdir(tmp), leftovers(work))
    said.append("umockdev: " + ", ".join("%s %d" % (n, 128 + getattr(signal, "SIG" + n))
                                          for n in FAULTS))
    # What the program gets for it: SIGTERM, not the fault's signal (a core dump, a false crash).
    traps = "; ".join("trap 'echo got %s; exit 0' %s" % (n, n) for n in ["TERM"] + FAULTS)
    p = subprocess.Popen([EMU, "--", "sh", "-c", traps + "; echo ready; while :; do sleep 0.1; done"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline() == b"ready\n"
    p.send_signal(signal.SIGSEGV)
    out, _ = p.communicate(timeout=30)
    assert out == b"got TERM\n" and p.returncode == 128 + signal.SIGSEGV, (out, p.returncode)
    said.append("the program got SIGTERM")
    # --usbip: each ends the server as SIGTERM does.
    for i, name in enumerate(FAULTS):
        served = Served("--log", "{dir}/L", "--record", "{dir}/R")
        assert devlist(served.port) == 1
        sig = getattr(signal, "SIG" + name)
        if i % 2:
            sigqueue(served.p.pid, sig)
        status = served.stop(sig=0 if i % 2 else sig)
        assert status == 128 + sig, "--usbip, SIG%s: status %d" % (name, status)
        assert sorted(os.listdir(served.dir)) == ["L", "R", "err"], os.listdir(served.dir)
    said.append("--usbip: each 128+N")
    # During the end-of-run write of a big record: it is written whole, nothing is left.
    served = Served("--log", "{dir}/L", "--record", "{dir}/R")
    stream_frames(served.port, LOG_BOUND // 2)
    served.p.send_signal(signal.SIGTERM)
    end = time.time() + 30
    while not any(n.startswith(".R.") and os.path.getsize(os.path.join(served.dir, n)) > 0
                  for n in os.listdir(served.dir)):
        assert time.time() < end, "no record being written: %r" % os.listdir(served.dir)
        time.sleep(0.01)
    sent = (signal.SIGSEGV, signal.SIGBUS, signal.SIGABRT)
    for sig in sent:
        served.p.send_signal(sig)
        time.sleep(0.02)
    status = served.stop(sig=0, seconds=120)
    records = pcap_records(os.path.join(served.dir, "R"))
    assert status in [128 + sig for sig in sent], status  # the last one taken
    assert sorted(os.listdir(served.dir)) == ["L", "R", "err"], os.listdir(served.dir)
    said.append("SEGV, BUS, ABRT while a record of %.0f MiB was written: whole (%d packets), "
                "status %d" % (os.path.getsize(os.path.join(served.dir, "R")) / MiB, records,
                               status))
    # A fault of its own (a SIGSEGV of its main thread, as a bad access gives it): it dies with
    # it at once, and its new files go with it.
    served = Served("--log", "{dir}/L", "--record", "{dir}/R")
    assert any(n.startswith(".R.") for n in os.listdir(served.dir)), os.listdir(served.dir)
    tgkill(served.p.pid, signal.SIGSEGV)
    served.stop(sig=0)
    if SANITIZED:
        # AddressSanitizer takes a SIGSEGV of the process itself for a fault of its own to
        # report, and ends the process with its own status instead.
        assert served.p.returncode != 0, served.p.returncode
        said.append("a fault of its own: ended by the sanitizer's report")
    else:
        assert os.WIFSIGNALED(served.p.returncode) and \
            os.WTERMSIG(served.p.returncode) == signal.SIGSEGV, served.p.returncode
        assert os.listdir(served.dir) == ["err"], os.listdir(served.dir)
        said.append("a fault of its own: killed by SIGSEGV, nothing left")
    return "; ".join(said)


def main():
    os.makedirs(WORK, exist_ok=True)
    failed = 0
    for number, name, f in ROWS:
        if ONLY and number not in ONLY:
            continue
        started = time.time()
        try:
            figures = f()
            print("row %-3s ok   %-80s %.1f s\n         %s" % (number, name, time.time() - started,
                                                              figures), flush=True)
        except Exception as e:  # one row's failure does not hide the others'
            failed += 1
            print("row %-3s FAIL %s\n         %s: %s" % (number, name, type(e).__name__, e),
                  flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
