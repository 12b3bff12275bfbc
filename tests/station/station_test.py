#!/usr/bin/env python3
"""The test station end to end: the real ffc_station, the real usb_ffc and the real libusb
against the emulated modules (ffc_emu), one row of the table per module or line of modules. Each
row gives what the operator does, the verdict and the deciding reason of each run, and what the
station must say; then every record is read back with Python's json module and held to the
schema (docs/station-record.schema.json), the logs are counted against the runs, and index.html
and a run's page.html are loaded in headless Chromium.

Usage: station_test.py ROW --emu FFC_EMU --station FFC_STATION --tool USB_FFC --schema SCHEMA
                       --work DIR     (ROW "list" prints the rows)
"""

import argparse
import csv
import glob
import grp
import json
import os
import pwd
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import jsonschema

GOOD = "PASS"

# The rows. scenario: the emulated module(s); limits: the limits file's text; act: what the
# operator does ("" = nothing: stdin at its end, the station ends by --runs); runs: the verdict
# and the deciding (first) reason of each run, in order, and where given all its reasons; status: the station's exit status;
# says: text the station's output must hold.
ROWS = {
    # A good module; the tool given by a path relative to the folder the station starts in.
    "good": dict(scenario="reference", runs=[("PASS", None)], browser=True, relative_tool=True),
    "silent": dict(scenario="silent",
                   runs=[("FAIL", "no reply to FFC (LIBUSB_ERROR_TIMEOUT)")]),
    "no_header": dict(scenario="no-header",
                      runs=[("FAIL", "hand frame: no frame header")]),
    "short_frame": dict(scenario="short-frame",
                        runs=[("FAIL", "hand frame: short frame (data ends after 1000 of 38428 bytes)",
                               ["hand frame: short frame (data ends after 1000 of 38428 bytes)",
                                "the background's frame counter (1) is not later than the hand's (9)"])]),
    "stall": dict(scenario="stall-reply",
                  runs=[("FAIL", "no reply to FFC (LIBUSB_ERROR_PIPE)")]),
    "unplug_in_hand": dict(scenario="unplug-in-hand",
                           runs=[("FAIL", "unplugged during the hand capture",
                                  ["unplugged during the hand capture",
                                   "no reply to stop (LIBUSB_ERROR_NO_DEVICE)",
                                   "hand frame: all zero (no frame data)",
                                   "background frame: no frame header",
                                   "background frame: all zero (no frame data)"])],
                           browser=True),
    "unplug_in_background": dict(scenario="unplug",
                                 runs=[("FAIL", "unplugged during the background capture")]),
    # A line of modules, one after another as on a bench (ffc_emu --line): a good one, one
    # unplugged during the hand capture, a short frame, two at once (the station waits until one
    # is taken away, then tests the other), the first module again (a new run, a folder of its
    # own). The line's end is the operator's Ctrl-C between modules. The two come while the
    # short frame's module is still there, so that the station, waiting for that one to go, sees
    # both at its next look whatever the load: plugged one after the other once it looks for a
    # module, the first could be found alone and its run begun before the second came.
    "line": dict(line="""plug a serial=SN-0001
wait-closed a
unplug a
plug e scenario=unplug-in-hand serial=SN-0005
wait-closed e
unplug e
plug b scenario=short-frame serial=SN-0002
wait-closed b
plug c serial=SN-0003 port=2
plug d serial=SN-0004 port=3
unplug b
wait 2
unplug c
wait-closed d
unplug d
plug a serial=SN-0001
wait-closed a
unplug a
wait 1
end
""", no_runs_limit=True, status=0, browser=True,
                 serials=["SN-0001", "SN-0005", "SN-0002", "SN-0004", "SN-0001"],
                 says=["2 modules attached (", "SN-0004 at 1-3", "SN-0003 at 1-2",
                       "): unplug all but one",
                       # umockdev's bus gives libusb no hotplug events: found out, and said.
                       "no hotplug events come here: looking for modules every 100 ms"],
                 runs=[("PASS", None),
                       ("FAIL", "unplugged during the hand capture"),
                       ("FAIL", "hand frame: short frame (data ends after 1000 of 38428 bytes)"),
                       ("PASS", None), ("PASS", None)]),
    # The same module on the same port, out and in again at once once its run has ended (the
    # system enumerates it anew): a second run, as for a module put back after a minute. Its
    # place and strings are those of the first, only its address on the bus is new.
    "replug_at_once": dict(line="""plug a serial=SN-0001 port=1
wait-closed a
unplug a
plug a serial=SN-0001 port=1
wait-closed a 30
unplug a
wait 1
end
""", no_runs_limit=True, status=0, serials=["SN-0001", "SN-0001"],
                           runs=[("PASS", None), ("PASS", None)]),
    # Two modules at once: no run until one remains; the operator ends the wait.
    "two_at_once": dict(scenario="two", act="interrupt_on:modules attached", runs=[], status=0,
                        says=["2 modules attached", "unplug all but one"]),
    # A frame the module gives as always, failed by the limits file; the reply word judged too.
    "limits_fail": dict(scenario="reference",
                        limits="# a mean no module of this kind has\nhand.mean 0 100\n"
                               "reply.ffc-pre 0x6bb6b672 0x6bb6b672\n",
                        runs=[("FAIL", "hand frame: mean pixel value 80")]),
    "limits_hold": dict(scenario="reference",
                        limits="hand.mean 7000 9000\nbackground.zero_bytes - 200\n"
                               "reply.start 0x6bb6b673 0x6bb6b673\npair.changed_share 0 1\n",
                        runs=[("PASS", None)]),
    # Ctrl-C while the station waits for the module to be unplugged: the run is kept, the
    # station ends at once with status 0.
    "interrupt_between": dict(scenario="reference", act="interrupt_on:unplug module",
                              runs=[("PASS", None)], status=0, no_runs_limit=True),
    # SIGINT to the station at the palm prompt: passed on to the tool, the run ABORTED.
    "interrupt_during": dict(scenario="reference", act="interrupt_on:\u624b\u638c",
                             terminal=True, runs=[("ABORTED", "ended by the operator")],
                             status=130, no_runs_limit=True),
    # Ctrl-C typed at the terminal at the palm prompt: the tool's process group holds the
    # terminal and takes it, as from a shell.
    "ctrl_c_at_terminal": dict(scenario="reference", act="type_on:\u624b\u638c:\x03",
                               terminal=True, runs=[("ABORTED", "ended by the operator")],
                               status=130, no_runs_limit=True),
    # Enter typed at the terminal after the palm prompt takes the hand frame.
    "enter_at_terminal": dict(scenario="reference", act="type_on:\u624b\u638c:\r",
                              terminal=True, runs=[("PASS", None)]),
    # The date's folder cannot be written (no DAC override): the module is not started and the
    # operator is told why; nothing is recorded.
    "unwritable_run_folder": dict(scenario="reference", act="interrupt_on:NOT tested",
                                  unwritable="date", runs=[], status=0,
                                  says=["module NOT tested, its records could not be written",
                                        "Permission denied"]),
    # The station's own failures, with a stand-in for the tool (fake_tool.sh): a transcript line
    # it does not know, quoted; a crash; a hang past the sequence's worst case, ended.
    "unknown_line": dict(scenario="reference", fake="unknown-line",
                         runs=[("ERROR", 'a transcript line the station does not know: '
                                         '"[ffc-pre] cmd 6bb6b672 => 6bb6b672 (8 bytes)"')]),
    "tool_crash": dict(scenario="reference", fake="crash",
                       runs=[("ERROR", "usb_ffc crashed: Segmentation fault (signal 11)")]),
    "tool_hang": dict(scenario="reference", fake="hang",
                      runs=[("ERROR", "usb_ffc hung past the sequence's worst case, at the FFC "
                                      "heading, and was ended")]),
    # A log whose last line a power cut tore: kept as it is, closed off by the next line, left
    # out of the index; and a line before it put there by hand, listed with its text as text.
    "torn_log": dict(scenario="reference", torn=True, runs=[("PASS", None)]),
    # A station folder that cannot be written: refused at the start, status 1, nothing tested.
    "unwritable_station_folder": dict(scenario="reference", unwritable="station", runs=[],
                                      status=1, says_error=["cannot be written"]),
    # The station as a bench PC's user (no root, no groups: user=True) and a module whose node
    # comes closed to it (mode=0664, root's: others may read it, not write it), as a system gives
    # it before the package's udev rule has run. Started then, the tool would find the node closed and pass the module over ("no
    # device"), a good module's false FAIL. open_node: once the station says it waits, the
    # test opens the node up as the rules would; the run then starts and passes.
    "access_late": dict(user=True, open_node="0666", line="""plug a serial=SN-0001 mode=0664
wait-closed a 300
unplug a
wait 1
end
""", access_wait=300, no_runs_limit=True, status=0, runs=[("PASS", None)],
                        says=["module SN-0001: waiting until uid ",
                              " may open /dev/bus/usb/001/002 (udev's rules)"]),
    # A node that stays closed: past --access-wait the tool is not started; the operator is told
    # why (the node, its owner and mode, the user) and what to do; the run is the station's
    # ERROR, not the module's FAIL; then the station waits for the module to be unplugged (the
    # operator ends it there).
    "access_never": dict(user=True, line="plug a serial=SN-0001 mode=0664\nwait 600\nend\n",
                         access_wait=1, act="interrupt_on:unplug module SN-0001",
                         no_runs_limit=True, status=0,
                         runs=[("ERROR", "usb_ffc could not be started: uid ")],
                         ending="not started",
                         says=["module SN-0001 NOT started: uid ",
                               " may not open the module's device node /dev/bus/usb/001/002 for "
                               "reading and writing (Permission denied; root:root, mode 0664), "
                               "still after 1 s",
                               "the package's udev rule (70-usb-ffc.rules)",
                               "is in plugdev (\"sudo adduser USER plugdev\"",
                               "ERROR: module SN-0001"]),
    # The module leaves while the station waits for its node: no run, and the next module is
    # tested as any other. (Plugged for 8 s: time enough for the station to see it however
    # loaded the machine, and the bound lies far beyond.)
    "access_gone": dict(user=True, line="""plug a serial=SN-0001 mode=0664
wait 8
unplug a
plug b serial=SN-0002
wait-closed b
unplug b
wait 1
end
""", access_wait=40, no_runs_limit=True, status=0, runs=[("PASS", None)],
                        serials=["SN-0002"], says=["module SN-0001 left before its run started"]),
    # Ctrl-C while the station waits for a node: it ends at once, as between modules; nothing is
    # recorded and the tool never ran.
    "access_interrupt": dict(user=True, line="plug a serial=SN-0001 mode=0664\nwait 600\nend\n",
                             access_wait=60, act="interrupt_on:may open /dev/bus/usb/001/002",
                             no_runs_limit=True, runs=[], status=0, says=["ffc_station: ended"]),
    # A second module plugged while the station waits for the first one's node: the tool opens
    # the first module in the library's list, the newest, so a run started then would test the
    # second while the record named the first. The station looks again after the wait, sees two,
    # starts nothing and waits until one remains; then it tests that one. Each step follows the
    # station's words: the line plugs b once the test has opened a's node (wait-closed a), which
    # it does once the station says it waits for that node; a's node is opened up once b's is
    # there; b leaves once the station has said that two are attached (wait-closed b, opened by
    # the test as a's).
    "second_in_access_wait": dict(user=True, plug_in_access_wait=True, line="""plug a serial=SN-0001 mode=0664
wait-closed a 300
plug b scenario=silent serial=SN-0002 port=2
wait-closed b 300
unplug b
wait 600
end
""", access_wait=300, no_runs_limit=True, act="interrupt_on:unplug module SN-0001", status=0,
                                  runs=[("PASS", None)], serials=["SN-0001"],
                                  says=["module SN-0001 NOT started: 2 modules attached now (",
                                        "SN-0002 at 1-2", "SN-0001 at 1-1"]),
    # A second module plugged in after the station's last look and before the tool has opened a
    # module (a stand-in, second_module_tool.sh, holds the real tool back until it is there):
    # the tool opens the newest, so which module it tested is not known. The run is the
    # station's ERROR with that reason first, never the first module's PASS or FAIL.
    "second_before_open": dict(stand_in="second_module_tool.sh", line="""plug a serial=SN-0001
wait-closed a 300
plug b serial=SN-0002 port=2
wait-closed b 300
unplug b
wait 600
end
""", no_runs_limit=True, act="interrupt_on:unplug module SN-0001", status=0,
                               serials=["SN-0001"],
                               runs=[("ERROR", "another module (SN-0002 at 1-2) was attached "
                                               "before usb_ffc had opened one: which one it "
                                               "tested is not known")],
                               says=["ERROR: module SN-0001\n  another module (SN-0002 at 1-2)"]),
}

# Bad limits files: one line naming the file, the line and what is wrong; status 2; nothing
# tested (no transcript, no folder).
BAD_LIMITS = [
    ("hand.mean 1 2\nhand.brightness 0 1\n", ":2: no measure \"hand.brightness\""),
    ("hand.mean 1\n", ":1: expected MEASURE MIN MAX, got 2 words"),
    ("\n\nhand.mean one 2\n", ":3: minimum \"one\" is not a number or -"),
    ("hand.mean 5 2\n", ":1: minimum 5 is above maximum 2"),
    ("hand.mean 1 2\nhand.mean 1 3\n", ":2: hand.mean is limited on line 1 already"),
    ("hand.max - 1e999\n", ":1: maximum \"1e999\" is not a number or -"),
]


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def spare_id():
    """A user and group id that no account and no group has: the bench PC's user of the rows run
    as one (user=True)."""
    for uid in range(61000, 62000):
        try:
            pwd.getpwuid(uid)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(uid)
        except KeyError:
            return uid
    fail("no spare user id in 61000-61999")


def reachable_folder():
    """A folder every user may pass through, to make a user row's work folder in (the build
    folder may lie under a home that is its owner's alone)."""
    base = tempfile.gettempdir()
    path = base
    while path != os.path.dirname(path):
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return "/tmp"
        path = os.path.dirname(path)
    return base


class Run:
    """ffc_emu running ffc_station, its output read as it comes. user: the station runs as that
    user and group id, with no other groups and no capabilities."""

    def __init__(self, args, argv, terminal, drop_dac, cwd=None, user=None):
        self.output = b""
        self.master = None
        command = [args.emu] + (["--line", self.line] if self.line else
                                ["--scenario", self.scenario]) + ["--"]
        if drop_dac:
            command += ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                        "--bounding-set=-dac_override,-dac_read_search"]
        kwargs = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        if user is not None:
            # The testbed is the launcher's, made for its owner alone: opened to the user as a
            # system's /sys and /dev are to every user (each node's own mode still decides who
            # may open it), then the station started as that user. The testbed is made in the
            # work folder (TMPDIR), and its nodes with the umask a system's are.
            command += ["sh", "-c", 'chmod 0777 "$UMOCKDEV_DIR" && exec "$@"', "sh",
                        "setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
            kwargs.update(env=dict(os.environ, TMPDIR=cwd), umask=0o022)
        command += argv
        if terminal:
            self.master, slave = pty.openpty()
            kwargs.update(stdin=slave, start_new_session=True,
                          preexec_fn=lambda: __import__("fcntl").ioctl(0, __import__("termios").TIOCSCTTY, 0))
        else:
            kwargs.update(stdin=subprocess.DEVNULL)
        self.process = subprocess.Popen(command, **kwargs)
        if terminal:
            os.close(slave)
        os.set_blocking(self.process.stdout.fileno(), False)

    def station_pid(self):
        """The station's process id: ffc_emu's child (setpriv, when there, execs into it)."""
        children = open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)).read().split()
        check(len(children) == 1, "ffc_emu has children %r" % children)
        return int(children[0])

    def tool_reads_input(self):
        """Whether the station's tool waits in read(2) on its standard input (system call 0 on
        descriptor 0, x86_64): past the palm prompt's flush of what was typed ahead."""
        station = self.station_pid()
        try:
            tools = open("/proc/%d/task/%d/children" % (station, station)).read().split()
            return any(open("/proc/%s/syscall" % t).read().split()[:2] == ["0", "0x0"]
                       for t in tools)
        except OSError:
            return False

    def read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if ready:
            chunk = self.process.stdout.read()
            if chunk:
                self.output += chunk

    def wait_for(self, text, seconds=120):
        end = time.time() + seconds
        while text.encode() not in self.output:
            check(time.time() < end and self.process.poll() is None,
                  "the station never said %r; it said:\n%s" % (text, self.output.decode(errors="replace")))
            self.read(0.1)

    def stop(self):
        """Ends ffc_emu, which ends the station as a stop signal would: a row whose check failed
        while the station ran leaves nothing running."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def finish(self, seconds=200):
        end = time.time() + seconds
        while self.process.poll() is None:
            if time.time() > end:
                self.stop()
                fail("the station did not end; it said:\n" + self.output.decode(errors="replace"))
            self.read(0.1)
        self.read(0)
        rest = self.process.stdout.read()
        if rest:
            self.output += rest
        self.error = self.process.stderr.read().decode(errors="replace")
        if self.master is not None:
            os.close(self.master)
        return self.process.returncode


def validate_records(folder, schema, expected, station_output, torn=None):
    """Every record against the schema and the expected verdicts; the logs and the index. torn:
    the torn line the log began with, which must stand there still, alone on its line."""
    validator = jsonschema.Draft202012Validator(schema)
    line_validator = jsonschema.Draft202012Validator(
        {"$ref": "#/$defs/log_line", "$defs": schema["$defs"]})
    jsonl = os.path.join(folder, "station.jsonl")
    lines = open(jsonl, encoding="utf-8").read().splitlines() if os.path.exists(jsonl) else []
    earlier = 0
    if torn is not None:
        check(len(lines) > 2 and lines[1].encode() == torn, "the torn line is gone: %r" % lines[:2])
        lines = lines[2:]
        earlier = 1
        index = open(os.path.join(folder, "index.html"), encoding="utf-8").read()
        check('id="skipped">1 lines' in index, "index.html does not count the torn line")
        check("<script>" not in index and "&lt;script&gt;x()&lt;/script&gt;" in index and
              "<b>SN" not in index and "<i>then" not in index,
              "index.html holds the hand-made line's text as markup")
        check("etc/page.html" not in index, "index.html links out of the station folder")
    check(len(lines) == len(expected),
          "station.jsonl holds %d lines for %d runs" % (len(lines), len(expected)))
    rows = list(csv.reader(open(os.path.join(folder, "station.csv"), encoding="utf-8"))) \
        if expected else []
    if expected:
        check(rows[0] == ["start", "end", "station", "location", "serial", "product", "verdict",
                          "reasons", "folder"], "station.csv header: %r" % rows[0])
        check(len(rows) == len(expected) + 1, "station.csv holds %d runs" % (len(rows) - 1))
    records = []
    for i, (line, want) in enumerate(zip(lines, expected)):
        verdict, reason = want[0], want[1]
        entry = json.loads(line)
        errors = [e.message for e in line_validator.iter_errors(entry)]
        check(not errors, "station.jsonl line %d against the schema: %s" % (i + 1, errors))
        run_folder = os.path.join(folder, entry["folder"])
        record = json.load(open(os.path.join(run_folder, "record.json"), encoding="utf-8"))
        errors = [e.message for e in validator.iter_errors(record)]
        check(not errors, "record.json of run %d against the schema: %s" % (i + 1, errors))
        check(record["verdict"] == verdict == entry["verdict"] == rows[i + 1][6],
              "run %d: verdict %s (log %s, csv %s), expected %s" %
              (i + 1, record["verdict"], entry["verdict"], rows[i + 1][6], verdict))
        if reason is None:
            check(record["reasons"] == [], "run %d: reasons %r" % (i + 1, record["reasons"]))
        else:
            check(record["reasons"] and record["reasons"][0].startswith(reason),
                  "run %d: deciding reason %r, expected %r" % (i + 1, record["reasons"][:1], reason))
        if len(want) > 2:
            check(record["reasons"] == want[2], "run %d: reasons %r, expected %r" %
                  (i + 1, record["reasons"], want[2]))
        check(record["reasons"] == entry["reasons"], "run %d: log reasons differ" % (i + 1))
        # The transcript kept is the tool's own output, which the station passed on too.
        transcript = open(os.path.join(run_folder, "transcript.txt"), "rb").read()
        check(transcript.decode().splitlines() == record["transcript"],
              "run %d: transcript.txt and record.json's transcript differ" % (i + 1))
        check(transcript in station_output, "run %d: the transcript was not passed on" % (i + 1))
        for step in record["steps"]:
            if step["step"] in ("hand capture", "background capture") and step["outcome"] == "saved":
                name = "f2_hand.bin" if step["step"] == "hand capture" else "f2_bg.bin"
                check(os.path.getsize(os.path.join(run_folder, name)) == 38456,
                      "run %d: %s is not a whole capture" % (i + 1, name))
        check(os.path.exists(os.path.join(run_folder, "page.html")), "run %d: no page" % (i + 1))
        records.append((run_folder, record))
    if expected:
        index = open(os.path.join(folder, "index.html"), encoding="utf-8").read()
        check(index.count('<tr class="run">') == len(expected) + earlier,
              "index.html lists %d runs of %d" %
              (index.count('<tr class="run">'), len(expected) + earlier))
    return records


def chromium_dom(page, work):
    browser = os.environ.get("FFC_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    check(browser, "chromium not found: install Debian's chromium or set FFC_CHROMIUM")
    argv = [browser, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
            "--user-data-dir=" + os.path.join(work, "profile"), "--dump-dom", "file://" + page]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    if shutil.which("unshare") and subprocess.run(["unshare", "--net", "true"]).returncode == 0:
        argv = ["unshare", "--net"] + argv
    done = subprocess.run(argv, capture_output=True, timeout=120)
    check(done.returncode == 0, "chromium on %s: status %d %s" % (page, done.returncode, done.stderr[-500:]))
    return done.stdout.decode()


def look_in_browser(folder, records, work):
    index = chromium_dom(os.path.join(folder, "index.html"), work)
    runs = len(records)
    check(re.search(r'id="counts">%d runs' % runs, index), "index.html counts in the browser: " +
          index[:2000])
    check(index.count('class="run"') == runs, "index.html rows in the browser")
    run_folder, record = records[-1]
    page = chromium_dom(os.path.join(run_folder, "page.html"), work)
    shown = re.search(r'<div id="verdict"[^>]*>([A-Z]+)</div>', page)
    check(shown and shown.group(1) == record["verdict"], "page.html's banner: %r" %
          (shown.group(1) if shown else None))
    reasons = re.findall(r'<li class="reason">(.*?)</li>', page)
    check(len(reasons) == len(record["reasons"]), "page.html shows %d reasons of %d" %
          (len(reasons), len(record["reasons"])))
    check('id="identity"' in page and record["module"]["location"] in page,
          "page.html shows no identity")
    check('id="transcript"' in page and "== stop ==" in page, "page.html shows no transcript")
    # The inspector's page below the heading: its pictures and its warnings or none.
    check(page.count("<img") >= 2, "page.html holds no pictures of the captures")
    check('id="warnings"' in page or 'id="no-warnings"' in page, "page.html holds no inspector findings")
    # The page's link from the index leads to this run's page.
    check(os.path.relpath(os.path.join(run_folder, "page.html"), folder) in index,
          "index.html has no link to the run's page")


def open_node(run, work, mode):
    """Once the station says it waits for a node, opens that node up (its mode), as udev's rules
    would: the node in the testbed the launcher made in work."""
    run.wait_for("may open /dev/bus/usb/")
    node = re.search(rb"may open (/dev/bus/usb/\d{3}/\d{3})", run.output).group(1).decode()
    found = glob.glob(os.path.join(work, "umockdev.*") + node)
    check(len(found) == 1, "the node %s in the testbed: %r" % (node, found))
    os.chmod(found[0], int(mode, 8))


def testbed_of(work):
    found = glob.glob(os.path.join(work, "umockdev.*"))
    check(len(found) == 1, "the testbed in %s: %r" % (work, found))
    return found[0]


# Opens a node, asks the device's capabilities (USBDEVFS_GET_CAPABILITIES, as libusb's open
# does: umockdev sees a file on the node only once it is used) and closes it.
TOUCH_NODE = """import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CLOEXEC)
fcntl.ioctl(fd, 0x8004551a, bytearray(4))
os.close(fd)
"""


def touch_node(work, node):
    """Opens and uses node as a program under the testbed does (the launcher's wait-closed
    step sees it), as root."""
    env = dict(os.environ, UMOCKDEV_DIR=testbed_of(work),
               LD_PRELOAD=os.environ.get("FFC_EMU_PRELOAD", "libumockdev-preload.so.0"))
    done = subprocess.run([sys.executable, "-c", TOUCH_NODE, node], env=env,
                          capture_output=True, timeout=60)
    check(done.returncode == 0, "opening %s under the testbed: %r" % (node, done.stderr))


def plug_in_access_wait(run, work):
    """The steps of the row second_in_access_wait, each once the station or the line has
    come to it."""
    run.wait_for("module SN-0001: waiting until uid ")
    run.wait_for(" may open /dev/bus/usb/001/002")
    touch_node(work, "/dev/bus/usb/001/002")
    second = [testbed_of(work) + "/dev/bus/usb/001/003",
              testbed_of(work) + "/sys/bus/usb/devices/1-2/idVendor"]
    end = time.time() + 120
    while not all(os.path.exists(p) for p in second):
        check(time.time() < end, "the line never plugged the second module")
        run.read(0.05)
    seen = len(run.output)
    os.chmod(testbed_of(work) + "/dev/bus/usb/001/002", 0o666)
    run.wait_for("unplug all but one")
    check(b"== FFC before start ==" not in run.output,
          "the tool ran while two modules were attached:\n" + run.output.decode(errors="replace"))
    check(b"2 modules attached now" in run.output[seen:],
          "the station did not look again after the wait for the node")
    touch_node(work, "/dev/bus/usb/001/003")


def act_on(run, row, act, work):
    """What the operator and the line's helpers do while the station runs."""
    if row.get("open_node"):
        open_node(run, work, row["open_node"])
    if row.get("plug_in_access_wait"):
        plug_in_access_wait(run, work)
    if act.startswith("interrupt_on:"):
        run.wait_for(act.split(":", 1)[1])
        time.sleep(0.3)
        os.kill(run.station_pid(), signal.SIGINT)
    elif act.startswith("type_on:"):
        _, text, keys = act.split(":", 2)
        run.wait_for(text)
        # Typed once the tool reads, not at a time: an Enter typed before the prompt's flush of
        # what was typed ahead is thrown away, as it must be.
        end = time.time() + 120
        while not run.tool_reads_input():
            check(time.time() < end, "the tool never read its input")
            run.read(0.02)
        os.write(run.master, keys.encode())


def run_row(name, row, args, schema):
    kept = os.path.join(args.work, name)
    shutil.rmtree(kept, ignore_errors=True)
    if not row.get("user"):
        os.makedirs(kept)
        run_row_in(kept, name, row, args, schema)
        return
    # The station runs as a spare user id, its own copies of the station and the tool in a work
    # folder it may reach; what it left is kept in the build's work folder.
    user = spare_id()
    work = tempfile.mkdtemp(prefix="ffc-station-%s." % name, dir=reachable_folder())
    try:
        programs = os.path.join(work, "bin")
        os.makedirs(programs)
        for program in (args.station, args.tool):
            shutil.copy2(program, programs)
        os.chmod(work, 0o755)
        os.chown(work, user, user)
        copies = argparse.Namespace(**vars(args))
        copies.station = os.path.join(programs, os.path.basename(args.station))
        copies.tool = os.path.join(programs, os.path.basename(args.tool))
        run_row_in(work, name, row, copies, schema, user)
    finally:
        shutil.copytree(work, kept, symlinks=True, ignore_dangling_symlinks=True,
                        ignore=shutil.ignore_patterns("bin", "umockdev.*", "ffc_emu*"))
        shutil.rmtree(work, ignore_errors=True)


def run_row_in(work, name, row, args, schema, user=None):
    folder = os.path.join(work, "station")
    tool = args.tool
    if row.get("fake"):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_tool.sh")
        os.environ["FAKE_TOOL"] = row["fake"]
    if row.get("stand_in"):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), row["stand_in"])
        os.environ.update(FFC_REAL_TOOL=args.tool, FFC_FIRST_NODE="/dev/bus/usb/001/002",
                          FFC_SECOND_SYSFS="/sys/bus/usb/devices/1-2")
    if row.get("relative_tool"):
        tool = os.path.relpath(tool, work)
    argv = [args.station, "--tool", tool, "--name", "bench-1"]
    # A line put into the log by hand, whose text would be markup and whose folder leads out of
    # the station folder; then the torn line.
    hostile = (b'{"format":1,"start":"<i>then</i>","verdict":"FAIL","reasons":["<script>x()</script>"],'
               b'"folder":"../../../etc","module":{"serial":"<b>SN</b>","location":"1-1"}}')
    torn = b'{"format":1,"start":"2026-12-29T18:00:00.000+0000","verd'
    if row.get("torn"):
        os.makedirs(folder)
        open(os.path.join(folder, "station.jsonl"), "wb").write(hostile + b"\n" + torn)
    if "limits" in row:
        limits = os.path.join(work, "limits.txt")
        open(limits, "w").write(row["limits"])
        argv += ["--limits", limits]
    act = row.get("act", "")
    if row["runs"] and not row.get("no_runs_limit") and not act.startswith("interrupt_on"):
        argv += ["--runs", str(len(row["runs"]))]
    drop = False
    if row.get("unwritable"):
        drop = True
        os.makedirs(folder)
        if row["unwritable"] == "station":
            os.chmod(folder, 0o555)
        else:
            date = time.strftime("%Y-%m-%d")
            os.makedirs(os.path.join(folder, date))
            os.chmod(os.path.join(folder, date), 0o555)
    if "access_wait" in row:
        argv += ["--access-wait", str(row["access_wait"])]
    argv.append(folder)
    Run.scenario = row.get("scenario")
    Run.line = None
    if "line" in row:
        Run.line = os.path.join(work, "bench.line")
        open(Run.line, "w").write(row["line"])
    run = Run(args, argv, row.get("terminal", False), drop, cwd=work, user=user)
    try:
        act_on(run, row, act, work)
        status = run.finish()
    except SystemExit:
        run.stop()
        raise
    output = run.output
    shown = output.decode(errors="replace")
    expected_status = row.get("status", 0)
    check(status == expected_status, "status %d, expected %d; output:\n%s\n%s" %
          (status, expected_status, shown, run.error))
    for text in row.get("says", []):
        check(text in shown, "the station did not say %r:\n%s" % (text, shown))
    for text in row.get("says_error", []):
        check(text in run.error, "the station's error did not say %r: %r" % (text, run.error))
    if not row["runs"]:
        # Nothing tested: the tool never ran.
        check(b"== FFC before start ==" not in output, "the tool ran:\n" + shown)
    if row.get("unwritable"):
        os.chmod(folder, 0o755)
    records = validate_records(folder, schema, row["runs"], output, torn if row.get("torn") else None)
    if "ending" in row:
        endings = [r["tool_ending"]["how"] for _, r in records]
        check(endings == [row["ending"]] * len(records), "tool endings %r" % endings)
    if "serials" in row:
        serials = [r["module"]["serial"] for _, r in records]
        check(serials == row["serials"], "serials %r, expected %r" % (serials, row["serials"]))
        folders = [f for f, _ in records]
        check(len(set(folders)) == len(folders), "two runs in one folder: %r" % folders)
    if row.get("browser"):
        look_in_browser(folder, records, work)
    print("%s: %d runs, %s" % (name, len(records), [r["verdict"] for _, r in records]))


def run_bad_limits(args):
    work = os.path.join(args.work, "bad_limits")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cases = list(BAD_LIMITS)
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    cases.append((None, fifo + ": not a regular file"))
    for i, (text, expected) in enumerate(cases):
        if text is None:
            limits = fifo
        else:
            limits = os.path.join(work, "limits%d.txt" % i)
            open(limits, "w").write(text)
            expected = limits + expected
        folder = os.path.join(work, "station%d" % i)
        Run.scenario = "reference"
        Run.line = None
        run = Run(args, [args.station, "--tool", args.tool, "--limits", limits, folder], False, False)
        status = run.finish(60)
        errors = run.error.splitlines()
        check(status == 2, "limits %r: status %d" % (text, status))
        check(len(errors) == 1 and errors[0].startswith("ffc_station: " + expected),
              "limits %r: said %r, expected %r" % (text, errors, expected))
        check(not os.path.exists(folder), "limits %r: the station folder was made" % text)
        check(b"FFC" not in run.output, "limits %r: the tool ran" % text)
    print("bad_limits: %d files refused" % len(cases))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("row")
    parser.add_argument("--emu", required=True)
    parser.add_argument("--station", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if args.row == "list":
        print("\n".join(list(ROWS) + ["bad_limits"]))
        return
    schema = json.load(open(args.schema, encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    if args.row == "bad_limits":
        run_bad_limits(args)
    else:
        run_row(args.row, ROWS[args.row], args, schema)


if __name__ == "__main__":
    main()
