#!/usr/bin/env python3
"""A line of modules (ffc_emu --line): modules plugged and unplugged while a real libusb program
runs under umockdev, and while the USB/IP server serves.

Each row of LINES is a line file and what a program that looks for modules with fresh device
lists (line_listener --poll) must see of it, in order: which module arrives at which port and
address with which serial and product strings in sysfs, which leaves, and that the line's end
reached the program as a SIGINT. WAITS rows check wait-closed against programs that open and
close the module, and wait-opened against one that holds it (unplugged while open); BAD rows are line files the launcher refuses with one line naming the file and
the line, before anything runs.

usage: line_test.py LAUNCHER LISTENER CLIENT WORKDIR
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

LAUNCHER, LISTENER, CLIENT, WORK = sys.argv[1:5]

# (name, line file, the listener's lines)
# (the device descriptor names the serial string, index 3, only for a module that has one)
LINES = [
    ("one after another, each its own serial, scenario and product",
     """plug a serial=SN-0001
        wait 0.4
        unplug a
        wait 0.4
        plug b scenario=silent serial=SN-0002 product=FFC-b  # another module
        wait 0.4
        unplug b
        wait 0.4
        end""",
     ["arrived 1-1 dev 2 serial=SN-0001 product=module iserial=3",
      "left 1-1 dev 2",
      "arrived 1-1 dev 3 serial=SN-0002 product=FFC-b iserial=3",
      "left 1-1 dev 3",
      "ended"]),
    ("two at once: the second takes the next port, the first leaves first",
     """plug a serial=A1
        wait 0.4
        plug b serial=B2
        wait 0.4
        unplug a
        wait 0.4
        unplug b
        wait 0.4
        end""",
     ["arrived 1-1 dev 2 serial=A1 product=module iserial=3",
      "arrived 1-2 dev 3 serial=B2 product=module iserial=3",
      "left 1-1 dev 2",
      "left 1-2 dev 3",
      "ended"]),
    ("the same module twice: the same port and serial, a new address",
     """plug a serial=SAME
        wait 0.4
        unplug a
        wait 0.4
        plug a serial=SAME
        wait 0.4
        end""",
     ["arrived 1-1 dev 2 serial=SAME product=module iserial=3",
      "left 1-1 dev 2",
      "arrived 1-1 dev 3 serial=SAME product=module iserial=3",
      "ended"]),
    ("no serial: sysfs has no serial file, as for a real module without one; port= chosen",
     """plug a port=3
        wait 0.4
        end""",
     ["arrived 1-3 dev 2 serial=(none) product=module iserial=0",
      "ended"]),
]

# (name, line file, line text that the launcher's standard error must hold, exit status)
BAD = [
    ("an unknown step", "plug a\nfly a\n", ":2: unknown step \"fly\"", 2),
    ("unplug of a module not plugged", "plug a\nunplug b\n", ":2: no module \"b\" is plugged", 2),
    ("a module plugged twice at once", "plug a\nplug a\n", ":2: \"a\" is plugged already", 2),
    ("a wait that is no number", "wait soon\n", ":1: \"soon\" is no number of seconds", 2),
    ("a wait longer than an hour", "wait 3601\n", ":1: \"3601\" seconds: a step waits an hour", 2),
    ("a serial a sysfs attribute could not carry", "plug a serial=a\\b\n", ":1: serial=a\\b:", 2),
    ("a scenario that does not exist", "plug a scenario=nonesuch\n", ":1: no scenario", 2),
    ("a scenario of two modules", "plug a scenario=two\n", ":1: scenario \"two\" is not one", 2),
    ("a port taken", "plug a port=2\nplug b port=2\n", ":2: port 2 holds another module", 2),
    ("steps after end", "end\nwait 1\n", ":2: nothing comes after end", 2),
    ("no steps at all", "# nothing\n\n", ": no steps", 2),
    ("a setting twice", "plug a serial=x serial=y\n", ":1: serial= given twice", 2),
    ("a control character", "plug a\x01\n", ":1: a character that is not printable", 2),
    ("a node mode that is not octal", "plug a mode=0680\n", ":1: mode \"0680\": permission", 2),
    ("a node mode beyond the permission bits", "plug a mode=4755\n", ":1: mode \"4755\":", 2),
    ("a node mode of two digits", "plug a mode=66\n", ":1: mode \"66\":", 2),
    ("wait-opened with no module", "plug a\nwait-opened\n", ":2: wait-opened takes 1 to 2", 2),
    ("wait-opened of a module not plugged", "plug a\nwait-opened b\n",
     ":2: no module \"b\" is plugged", 2),
    ("wait-opened of a module unplugged", "plug a\nunplug a\nwait-opened a 1\n",
     ":3: no module \"a\" is plugged", 2),
    ("a wait-opened bound that is no number", "plug a\nwait-opened a soon\n",
     ":2: \"soon\" is no number of seconds", 2),
    ("a wait-opened bound past an hour", "plug a\nwait-opened a 3601\n",
     ":2: \"3601\" seconds: a step waits an hour", 2),
    ("a wait-opened with a third word", "plug a\nwait-opened a 1 2\n",
     ":2: wait-opened takes 1 to 2 arguments", 2),
]


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    sys.exit(1)


def launch(args, line_text, name, timeout=60, **kw):
    path = os.path.join(WORK, name + ".line")
    with open(path, "w") as f:
        f.write(line_text)
    started = time.monotonic()
    r = subprocess.run([LAUNCHER, "--line", path] + args, capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL, cwd=WORK, **kw)
    return r, time.monotonic() - started


def check_lines():
    for i, (name, text, expected) in enumerate(LINES):
        text = "\n".join(row.strip() for row in text.splitlines()) + "\n"
        r, _ = launch(["--", LISTENER, "--poll"], text, "line%d" % i)
        seen = r.stdout.splitlines()
        if seen != expected:
            fail("%s: the listener saw\n  %s\nexpected\n  %s\nstderr: %s"
                 % (name, "\n  ".join(seen), "\n  ".join(expected), r.stderr))
        if r.returncode != 0 or r.stderr:
            fail("%s: status %d, stderr %r" % (name, r.returncode, r.stderr))
        print("ok: " + name)


# A program that opens the module twice, one run after the other as a station's tool runs do,
# each once the module is there; it then waits to be ended. The line unplugs each module only
# once the program has closed it, so each run meets the module the line meant for it.
TWO_RUNS = """
for n in 1 2; do
    until "$CLIENT" 0x833c list | grep -q ' 833c:'; do sleep 0.05; done
    "$CLIENT" 0x833c cfg 1 claim 0 out 0x03 73b6b66b 1000 in 0x82 4096 1000
    sleep 0.3
done
exec sleep 30
"""


def check_waits():
    text = ("plug a serial=S1\nwait-closed a 20\nunplug a\n"
            "plug b serial=S2\nwait-closed b 20\nunplug b\nend\n")
    env = dict(os.environ, CLIENT=CLIENT)
    r, took = launch(["--", "sh", "-c", TWO_RUNS], text, "waits", env=env)
    opens = [l for l in r.stdout.splitlines() if l.startswith("open ")]
    if opens != ["open 1.2 OK", "open 1.3 OK"]:
        fail("wait-closed: the runs opened %r, expected the first module then the second\n%s%s"
             % (opens, r.stdout, r.stderr))
    replies = [l for l in r.stdout.splitlines() if l.startswith("in 0x82 OK 8 73b6b66b")]
    if len(replies) != 2:
        fail("wait-closed: a run lost its module before it closed it:\n" + r.stdout)
    # The end is the program's SIGINT: its status comes back as the launcher's.
    if r.returncode != 130:
        fail("end: status %d, expected 130 (the program's SIGINT)\n%s" % (r.returncode, r.stderr))
    if "not opened and closed" in r.stderr or took > 15:
        fail("wait-closed waited out its bound (%.1f s): %s" % (took, r.stderr))
    print("ok: wait-closed follows each run, end is the program's SIGINT (%.1f s)" % took)

    # A module no program opens: wait-closed gives up at its bound and says so; the line goes on.
    r, took = launch(["--", "sleep", "30"], "plug a\nwait-closed a 0.5\nend\n", "unopened")
    if r.returncode != 130 or "a was not opened and closed within 500 ms" not in r.stderr:
        fail("an unopened module: status %d, stderr %r" % (r.returncode, r.stderr))
    print("ok: wait-closed on a module never opened gives up at its bound (%.1f s)" % took)

    # wait-opened likewise: the same bound, the same words, the line goes on to its end.
    r, took = launch(["--", "sleep", "30"], "plug a\nwait-opened a 0.5\nend\n", "unopened2")
    if r.returncode != 130 or "a was not opened within 500 ms; the line goes on" not in r.stderr:
        fail("wait-opened, a module never opened: status %d, stderr %r" % (r.returncode, r.stderr))
    print("ok: wait-opened on a module never opened gives up at its bound (%.1f s)" % took)


def check_unplug_while_open():
    """An unplug while a program has the module open is a pulled cable: the transfer it waits
    for ends at once, and every later one fails, both with LIBUSB_ERROR_NO_DEVICE.

    The line unplugs once the client holds the module open (wait-opened: libusb_open has
    asked the node for its capabilities), never before, however slow the client is to come.
    The client's calls after its open then meet the unplug, in whichever order the machine's
    load gives: the one in flight ends at once, every later one fails. The first read is long
    (5 s) so that a read that did not end at the unplug waits out its time-out, past the 4.5 s
    bound; a wait-opened that did not wait unplugs before the client has seen the module, which
    then never opens it."""
    program = ("until \"$CLIENT\" 0x833c list | grep -q ' 833c:'; do sleep 0.05; done; "
               "\"$CLIENT\" 0x833c cfg 1 claim 0 in 0x82 64 5000 in 0x82 64 1000")
    env = dict(os.environ, CLIENT=CLIENT)
    try:
        r, took = launch(["--", "sh", "-c", program], "plug a\nwait-opened a 20\nunplug a\n",
                         "pulled", timeout=30, env=env)
    except subprocess.TimeoutExpired:
        fail("unplugged while open: the client never opened the module (unplugged first?)")
    reads = [l.split("(")[0].split() for l in r.stdout.splitlines() if l.startswith("in 0x82")]
    if ("open 1.2 OK" not in r.stdout.splitlines() or "not opened" in r.stderr or
            reads != [["in", "0x82", "LIBUSB_ERROR_NO_DEVICE", "0"]] * 2 or took > 4.5):
        fail("a module unplugged under an open program: %r in %.1f s\n%s%s"
             % (reads, took, r.stdout, r.stderr))
    print("ok: unplugged while open, the waiting read and the next end with NO_DEVICE")


def check_bad():
    for i, (name, text, want, status) in enumerate(BAD):
        r, _ = launch(["--", "/bin/true"], text, "bad%d" % i, timeout=10)
        line = r.stderr.strip()
        if r.returncode != status or want not in line or "\n" in line:
            fail("%s: status %d, stderr %r (want %r)" % (name, r.returncode, r.stderr, want))
        if not line.startswith("ffc_emu: --line " + os.path.join(WORK, "bad%d.line" % i)):
            fail("%s: the line does not name the file: %r" % (name, line))
    # A FIFO is no line file: refused at once, never waited on.
    fifo = os.path.join(WORK, "fifo")
    os.mkfifo(fifo)
    r = subprocess.run([LAUNCHER, "--line", fifo, "--", "/bin/true"], capture_output=True,
                       text=True, timeout=10)
    if r.returncode != 2 or "not a regular file" not in r.stderr:
        fail("a FIFO as the line: status %d, %r" % (r.returncode, r.stderr))
    for args, want in [(["--scenario", "silent"], "no --scenario or --replay"),
                       (["--gadget"], "not --gadget")]:
        path = os.path.join(WORK, "ok.line")
        with open(path, "w") as f:
            f.write("plug a\n")
        r = subprocess.run([LAUNCHER, "--line", path] + args + ["--", "/bin/true"]
                           if "--gadget" not in args else [LAUNCHER, "--line", path] + args,
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 2 or want not in r.stderr:
            fail("--line with %s: status %d, %r" % (args, r.returncode, r.stderr))
    print("ok: %d bad line files and option clashes refused, each in one line" % (len(BAD) + 3))


def devlist(port):
    """The bus IDs that the USB/IP server lists (OP_REQ_DEVLIST)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(struct.pack(">HHI", 0x0111, 0x8005, 0))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    count, = struct.unpack(">I", data[8:12])
    ids, at = [], 12
    for _ in range(count):
        device = data[at:at + 312]
        ids.append(device[256:288].split(b"\0")[0].decode())
        interfaces = device[311]
        at += 312 + 4 * interfaces
    return ids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_usbip():
    """Over USB/IP the line exports and unplugs: what a host lists follows it. (The kernel rig
    attaches the modules to a real kernel; here no vhci_hcd is needed.)"""
    port = free_port()
    path = os.path.join(WORK, "usbip.line")
    with open(path, "w") as f:
        f.write("wait 1.5\nplug a serial=U1\nwait 1.5\nplug b serial=U2\nwait 1.5\nunplug a\n"
                "wait 1.5\nend\n")
    p = subprocess.Popen([LAUNCHER, "--usbip", "127.0.0.1:%d" % port, "--line", path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Each list in turn, asked for until the server ends, whenever it comes: each step
        # lasts 1.5 s, so none is missed, however late the server starts on a loaded machine.
        lists = []
        end = time.monotonic() + 60
        while p.poll() is None and time.monotonic() < end:
            try:
                ids = devlist(port)
            except (ConnectionRefusedError, ConnectionResetError, struct.error):
                ids = None  # not serving yet, or no more
            if ids is not None and (not lists or lists[-1] != ids):
                lists.append(ids)
            time.sleep(0.02)
        _, err = p.communicate(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
    if lists != [[], ["1-1"], ["1-1", "1-2"], ["1-2"]]:
        fail("USB/IP: the server listed %r over time; stderr %r" % (lists, err))
    if p.returncode != 0:
        fail("USB/IP: the line's end gave status %d: %r" % (p.returncode, err))
    print("ok: over USB/IP the listed devices follow the line, and end ends the server")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    check_lines()
    check_waits()
    check_unplug_while_open()
    check_bad()
    check_usbip()


main()
