#!/bin/busybox sh
# shellcheck shell=dash  # busybox ash: checked as the POSIX shell it is
# /init of the rig's guest (scripts/kernel-test): Debian's kernel, busybox, the USB/IP virtual
# host controller, and one row of the rig. The row comes on the kernel command line as
# ffc.args=KEY=VALUE,KEY=VALUE,...:
#   scenario=NAME  the emulated module(s) that ffc_emu --usbip serves (none: no server at all)
#   devices=N      how many devices the scenario has (each is attached)
#   deny=first     the device libusb lists first is left unreadable for the tool's user
#   stdin=data|closed|empty|null   the tool's standard input (data: one line feed)
#   runs=N         usb_ffc runs started on the module at once (the second 1 s after the first)
#   usbmon=1       the bus is recorded through /dev/usbmonN with tcpdump (libpcap)
#   transport=usbip|gadget   how the module reaches the kernel: over USB/IP into vhci_hcd, or
#                  as a USB device through gadgetfs on dummy_hcd (one module only)
#   disk=1         the capture folder is the ext4 file system on the virtio disk /dev/vda, and
#                  the transcript goes to the console as well, as the tool writes it (the host
#                  cuts the power on a line of it: scripts/kernel-test cut)
#   station=LINE   instead of the tool: ffc_station tests the line of modules /etc/ffc/lines/
#                  LINE.line that ffc_emu --usbip attaches to vhci_hcd and detaches, with udevd
#                  giving the kernel's hotplug events to libusb; the records go to /share/station
#   station_after=N   the station starts once N modules have enumerated (default 0: at once)
# Results go to the 9p share mounted at /share; "done" is written last.
/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/usr/local/bin:/bin:/sbin:/usr/bin:/usr/sbin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# usbip attach records each connection under /var/run/vhci_hcd.
mkdir -p /var && ln -s /run /var/run
ip link set lo up

while read -r m; do
    insmod "/lib/modules/$m" || echo "rig: insmod $m failed"
done </lib/modules/modules.order
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results /share || {
    echo "rig: no 9p share"
    poweroff -f
}

scenario=reference devices=1 deny='' stdin=data runs=1 usbmon=0 transport=usbip
disk=0 station='' station_after=0
args=$(sed -n 's/.*ffc\.args=\([^ ]*\).*/\1/p' /proc/cmdline)
for kv in $(echo "$args" | tr ',' ' '); do
    case $kv in
        scenario=* | devices=* | deny=* | stdin=* | runs=* | usbmon=* | transport=*) eval "${kv%%=*}=\${kv#*=}" ;;
        disk=*) disk=${kv#*=} ;;
        station=*) station=${kv#*=} ;;
        station_after=*) station_after=${kv#*=} ;;
        *) echo "rig: unknown row setting $kv" ;;
    esac
done

# uptime_ms: milliseconds since boot (to 10 ms).
uptime_ms() {
    read -r up _ </proc/uptime
    echo $((${up%.*} * 1000 + 10 * 1${up#*.} - 1000))
}
uptime_ms >/share/booted_ms

server_pid=
finish() {
    # A server still running (a row given up on) would keep the share busy.
    [ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null
    dmesg >/share/dmesg.txt
    sync
    echo "$1" >/share/done
    sync
    umount /share
    poweroff -f
}

# vendor_devices: the sysfs names of the attached devices of vendor 833c that the kernel has
# configured (enumeration done), one a line.
vendor_devices() {
    for d in /sys/bus/usb/devices/*; do
        [ -f "$d/idVendor" ] && [ "$(cat "$d/idVendor")" = 833c ] &&
            [ -n "$(cat "$d/bConfigurationValue" 2>/dev/null)" ] && basename "$d"
    done
}

# The station on a line of modules: ffc_emu --usbip plugs each module by attaching it to
# vhci_hcd and unplugs it by closing its connection; the kernel enumerates and removes it, udevd
# turns its uevents into the events libusb's hotplug listens for and applies the project's udev
# rules (the node for the plugdev group), and ffc_station, as the user ffc in that group, tests
# each module with the real tool. The line's end ends the server; SIGINT then ends the station
# between modules.
run_station() {
    line=/etc/ffc/lines/$station.line
    [ -f "$line" ] || finish "no line $line"
    mkdir -p /run/udev
    systemd-udevd --daemon >/share/udevd.txt 2>&1 || finish "systemd-udevd did not start"
    mkdir -p /tmp/station
    chown 1000:1000 /tmp/station
    cd /tmp/station || finish "no station folder"
    ffc_emu --usbip 127.0.0.1:3240 --line "$line" --log /share/emu.log \
        --record /share/emu.pcap >/share/emu.out 2>/share/emu.err &
    server_pid=$!
    i=0
    until [ "$(vendor_devices | wc -l)" -ge "$station_after" ]; do
        kill -0 "$server_pid" 2>/dev/null || finish "ffc_emu --usbip --line ended: $(cat /share/emu.err)"
        i=$((i + 1))
        [ $i -lt 1000 ] || finish "$station_after modules did not enumerate"
        usleep 20000
    done
    start=$(uptime_ms)
    /usr/local/bin/setpriv --reuid=1000 --regid=1000 --groups=46 \
        ffc_station --tool /usr/local/lib/ffc/usb_ffc --name rig /tmp/station/records \
        </dev/null >/share/station.out 2>/share/station.err &
    station_pid=$!
    wait "$server_pid"
    echo $? >/share/emu.status
    server_pid=
    kill -INT "$station_pid" 2>/dev/null
    wait "$station_pid"
    echo $? >/share/station.status
    echo $(($(uptime_ms) - start)) >/share/station_wall_ms
    cp -r /tmp/station/records /share/station
    finish ok
}
[ -n "$station" ] && run_station

if [ "$transport" = gadget ] && [ "$scenario" != none ]; then
    # dummy_hcd's device controller, gadgetfs on it, and the module served through both; the
    # kernel enumerates it on dummy_hcd's own host controller.
    while read -r m; do
        insmod "/lib/modules/gadget/$m" || echo "rig: insmod $m failed"
    done </lib/modules/gadget/modules.order
    mkdir -p /dev/gadget
    mount -t gadgetfs gadgetfs /dev/gadget || finish "cannot mount gadgetfs"
    ls /sys/class/udc >/share/udc.txt 2>&1
    ls /dev/gadget >/share/gadget-files.txt 2>&1
    ffc_emu --gadget --scenario "$scenario" --log /share/emu.log \
        --record /share/emu.pcap >/share/emu.out 2>/share/emu.err &
    server_pid=$!
    i=0
    until [ "$(vendor_devices | wc -l)" -eq 1 ]; do
        kill -0 "$server_pid" 2>/dev/null || finish "ffc_emu --gadget ended: $(cat /share/emu.err)"
        i=$((i + 1))
        [ $i -lt 500 ] || finish "the module did not enumerate through gadgetfs"
        usleep 20000
    done
    uptime_ms >/share/enumerated_ms
    lsusb -d 833c: >/share/lsusb.txt 2>&1
elif [ "$scenario" != none ]; then
    ffc_emu --usbip 127.0.0.1:3240 --scenario "$scenario" --log /share/emu.log \
        --record /share/emu.pcap >/share/emu.out 2>/share/emu.err &
    server_pid=$!
    # Up once it listens on 127.0.0.1:3240 (0100007F:0CA8, state 0A in /proc/net/tcp).
    i=0
    until grep -q '^ *[0-9]*: 0100007F:0CA8 00000000:0000 0A' /proc/net/tcp; do
        kill -0 "$server_pid" 2>/dev/null || finish "ffc_emu --usbip ended: $(cat /share/emu.err)"
        i=$((i + 1))
        [ $i -lt 500 ] || finish "ffc_emu --usbip did not listen within 10 s"
        usleep 20000
    done
    # One of the rig's checks: Debian's usbip lists the module.
    usbip list -r 127.0.0.1 >/share/usbip-list.txt 2>&1 || finish "usbip list -r 127.0.0.1 failed"
    n=1
    while [ $n -le "$devices" ]; do
        usbip attach -r 127.0.0.1 -b "1-$n" >>/share/usbip-attach.txt 2>&1 ||
            finish "usbip attach -r 127.0.0.1 -b 1-$n failed"
        n=$((n + 1))
    done
    # libusb has no hotplug events without udev: it must start after the enumeration.
    i=0
    until [ "$(vendor_devices | wc -l)" -eq "$devices" ]; do
        i=$((i + 1))
        [ $i -lt 200 ] || finish "the module did not enumerate"
        usleep 20000
    done
    uptime_ms >/share/enumerated_ms
    lsusb -d 833c: >/share/lsusb.txt 2>&1
fi

# The tool runs as an ordinary user: every module node is opened read-write by it, except the
# one denied.
node_of() {
    printf '/dev/bus/usb/%03d/%03d' "$(cat "/sys/bus/usb/devices/$1/busnum")" \
        "$(cat "/sys/bus/usb/devices/$1/devnum")"
}
for d in $(vendor_devices); do
    chmod 0666 "$(node_of "$d")"
done
if [ "$deny" = first ]; then
    # The device libusb lists first, as a plain libusb client sees the list.
    first=$(emu_client 833c list | sed -n 's/^\([0-9]*\)\.\([0-9]*\) 833c:.*/\1 \2/p' | head -n1)
    for d in $(vendor_devices); do
        if [ "$(cat "/sys/bus/usb/devices/$d/busnum") $(cat "/sys/bus/usb/devices/$d/devnum")" = "$first" ]; then
            chmod 0600 "$(node_of "$d")"
            echo "$d" >/share/denied_device
        fi
    done
    usbip port >/share/usbip-port.txt 2>&1
fi

usbmon_pid=
if [ "$usbmon" = 1 ]; then
    # The module's bus: the first of vhci_hcd's, or dummy_hcd's host controller after them.
    bus=1
    for d in $(vendor_devices); do
        bus=$(cat "/sys/bus/usb/devices/$d/busnum")
    done
    tcpdump -i "usbmon$bus" -w /share/usbmon.pcap -U -Z root -s 0 >/share/tcpdump.txt 2>&1 &
    usbmon_pid=$!
    i=0
    until grep -q "listening on usbmon$bus" /share/tcpdump.txt; do
        i=$((i + 1))
        [ $i -lt 500 ] || finish "tcpdump did not start: $(cat /share/tcpdump.txt)"
        usleep 20000
    done
fi

mkdir -p /tmp/run/captures
chown -R 1000:1000 /tmp/run
cd /tmp/run || finish "no work folder"

if [ "$disk" = 1 ]; then
    i=0
    until [ -b /dev/vda ]; do
        i=$((i + 1))
        [ $i -lt 250 ] || finish "no disk /dev/vda"
        usleep 20000
    done
    # Mounted over the capture folder, with the defaults; the folder on it is the user's already.
    mount -t ext4 /dev/vda /tmp/run/captures || finish "cannot mount /dev/vda as ext4"
fi

# util-linux's setpriv, not busybox's applet of that name (which the shell prefers).
as_user="/usr/local/bin/setpriv --reuid=1000 --regid=1000 --clear-groups"

# run_tool N: one usb_ffc run as the user ffc, transcript and status into /share/runN.
run_tool() {
    out=/share/run$1
    mkdir -p "$out"
    start=$(uptime_ms)
    case $stdin in
        data) printf '\n' >"/tmp/input$1" ;;
        empty) : >"/tmp/input$1" ;;
    esac
    case $stdin in
        closed) $as_user usb_ffc <&- >"$out/transcript" 2>"$out/stderr" ;;
        null) $as_user usb_ffc </dev/null >"$out/transcript" 2>"$out/stderr" ;;
        *) $as_user usb_ffc <"/tmp/input$1" >"$out/transcript" 2>"$out/stderr" ;;
    esac
    echo $? >"$out/status"
    echo $(($(uptime_ms) - start)) >"$out/wall_ms"
}

# disk=1: the same, the transcript on the console as well as on the share, as the tool writes it.
run_tool_on_console() {
    out=/share/run$1
    mkdir -p "$out"
    printf '\n' >"/tmp/input$1"
    echo "rig: the tool starts" >/dev/console
    start=$(uptime_ms)
    { $as_user usb_ffc <"/tmp/input$1" 2>"$out/stderr"; echo $? >"$out/status"; } |
        tee "$out/transcript" >/dev/console
    echo $(($(uptime_ms) - start)) >"$out/wall_ms"
}
runner=run_tool
[ "$disk" = 1 ] && runner=run_tool_on_console

n=1
pids=
while [ $n -le "$runs" ]; do
    [ $n -gt 1 ] && sleep 1
    $runner $n &
    pids="$pids $!"
    n=$((n + 1))
done
# shellcheck disable=SC2086 # one word per process
wait $pids

for f in f2_hand.bin f2_bg.bin; do
    [ -e "captures/$f" ] && cp "captures/$f" "/share/$f"
done
[ "$disk" = 1 ] && { umount /tmp/run/captures || finish "cannot unmount /dev/vda"; }

if [ -n "$usbmon_pid" ]; then
    # tcpdump writes each packet as it comes (-U); SIGINT ends it with the file complete.
    kill -INT "$usbmon_pid"
    wait "$usbmon_pid"
fi
if [ -n "$server_pid" ] && [ "$transport" = gadget ]; then
    # The device leaves the bus as the server ends; it writes its log and record.
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid"
    echo $? >/share/emu.status
    server_pid=
elif [ -n "$server_pid" ]; then
    # Detaching closes the connection; the server then writes its log and record.
    usbip detach -p 0 >/dev/null 2>&1
    n=1
    while [ $n -lt "$devices" ]; do
        usbip detach -p $n >/dev/null 2>&1
        n=$((n + 1))
    done
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid"
    echo $? >/share/emu.status
    server_pid=
fi
finish ok
