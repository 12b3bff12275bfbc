#!/usr/bin/env python3
"""The station's own cost per module and the time from plug to start, on a line of emulated
modules (ffc_emu --line): N reference modules plugged one after another, each unplugged once its
run has ended, then a second's wait before the next is plugged.

Per module: the station's wall time beyond the tool's run (from its "module ..." line to its
"records in" line, less the tool's own wall time that record.json gives), its own CPU time (user +
system of the station's process, not its children: /proc/PID/stat, read after the last run) and
its peak resident size (VmHWM of /proc/PID/status). Plug to start: from a module's plug (the
previous module's UNPLUG in the module log, plus the line's 1 s wait) to the module's OPEN by the
tool, which includes the tool's own start (libusb's init) and so bounds the station's part from
above.

Usage: station.py FFC_EMU FFC_STATION USB_FFC WORK [MODULES]
"""

import glob
import json
import os
import re
import statistics
import subprocess
import sys
import time


def bench_line(name, values, unit, target, mean=False):
    med = statistics.mean(values) if mean else statistics.median(values)
    print("BENCH name=%s %s=%.3f min=%.3f max=%.3f unit=%s runs=%d target=<=%g ok=%s" %
          (name, "mean" if mean else "median", med, min(values), max(values), unit, len(values), target,
           "yes" if med <= target else "no"))


def main():
    emu, station, tool, work = sys.argv[1:5]
    modules = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    os.makedirs(work, exist_ok=True)
    folder = os.path.join(work, "station")
    subprocess.run(["rm", "-rf", folder])
    line = os.path.join(work, "bench.line")
    with open(line, "w") as f:
        for i in range(modules):
            f.write("plug m%d serial=SN-%04d\nwait-closed m%d\nunplug m%d\nwait 1\n" % (i, i, i, i))
        f.write("wait 1\nend\n")
    log = os.path.join(work, "module.log")
    ticks = os.sysconf("SC_CLK_TCK")
    begun = time.monotonic()
    process = subprocess.Popen(
        [emu, "--log", log, "--line", line, "--", station, "--poll", "--tool", tool, folder],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    children = []
    while not children:
        time.sleep(0.01)
        children = open("/proc/%d/task/%d/children" % (process.pid, process.pid)).read().split()
    pid = int(children[0])
    starts, ends = [], []
    cpu_at_start, run_cpu = 0.0, []
    cpu_ms, hwm_kb = 0.0, 0
    for raw in process.stdout:
        now = time.monotonic()
        text = raw.decode(errors="replace")
        try:
            fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            cpu_ms = (int(fields[11]) + int(fields[12])) * 1000.0 / ticks
            status = open("/proc/%d/status" % pid).read()
            hwm_kb = max(hwm_kb, int(re.search(r"VmHWM:\s+(\d+)", status).group(1)))
        except (OSError, AttributeError):
            pass
        if text.startswith("ffc_station: module "):
            starts.append(now)
            cpu_at_start = cpu_ms
        elif text.startswith("ffc_station: records in "):
            ends.append(now)
            run_cpu.append(cpu_ms - cpu_at_start)
    if process.wait() != 0 or len(ends) != modules:
        print("station bench: %d of %d runs, status %d" % (len(ends), modules, process.returncode))
        return 1
    records = sorted(glob.glob(os.path.join(folder, "*", "*", "record.json")))
    tool_ms = [json.load(open(r))["tool_ending"]["wall_ms"] for r in records]
    verdicts = [json.load(open(r))["verdict"] for r in records]
    if verdicts != ["PASS"] * modules:
        print("station bench: verdicts %r" % verdicts)
        return 1
    beyond = [(e - s) * 1000.0 - t for s, e, t in zip(starts, ends, tool_ms)]
    events = [l.split() for l in open(log) if " OPEN" in l or " UNPLUG" in l]
    opens = [float(e[0]) for e in events if e[3] == "OPEN"]
    unplugs = [float(e[0]) for e in events if e[3] == "UNPLUG"]
    # Each module's first OPEN after the previous module's unplug and the 1 s wait.
    plug_to_start = []
    for u in unplugs[:-1]:
        plugged = u + 1000.0
        later = [o for o in opens if o > plugged]
        if later:
            plug_to_start.append(later[0] - plugged)
    wall_s = time.monotonic() - begun
    print("station, %d modules one after another: %.1f ms of the station's own wall time per "
          "module beyond the tool's run, %.1f ms of its CPU from a module's detection to its "
          "records kept (wall: median; CPU: mean); %.1f ms of CPU in all per module, waits included (%.0f s); "
          "peak RSS %.1f MiB; plug to the tool's open %.0f ms (median)" %
          (modules, statistics.median(beyond), statistics.mean(run_cpu), cpu_ms / modules,
           wall_s, hwm_kb / 1024.0, statistics.median(plug_to_start)))
    bench_line("station.own_wall_per_module", beyond, "ms", 50)
    # The kernel counts CPU time in 10 ms ticks: the mean over the runs, not the median.
    bench_line("station.own_cpu_per_module", run_cpu, "ms", 20, mean=True)
    bench_line("station.cpu_per_module_with_waits", [cpu_ms / modules], "ms", 20)
    bench_line("station.peak_rss", [hwm_kb / 1024.0], "MiB", 16)
    bench_line("station.plug_to_start", plug_to_start, "ms", 500)
    return 0


if __name__ == "__main__":
    sys.exit(main())
