#!/bin/bash
# A stand-in for usb_ffc that lets a second module be plugged in between the station's start of
# the run and the real tool's open of a module: it opens the first module's node (the line's
# wait-closed step for it then plugs the second), waits until the second module is in sysfs,
# and only then becomes the real tool (FFC_REAL_TOOL), which opens the newest module. Under the
# testbed (its environment is the station's): the node and sysfs are the emulated ones.
set -eu
case ${1:-} in
--version | --help) exec "$FFC_REAL_TOOL" "$@" ;;
esac
# An open alone is not seen under umockdev: the device's capabilities are asked too, as the
# library's open does (USBDEVFS_GET_CAPABILITIES).
python3 -c 'import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CLOEXEC)
fcntl.ioctl(fd, 0x8004551a, bytearray(4))
os.close(fd)' "$FFC_FIRST_NODE"
for _ in $(seq 1200); do
    if [ -e "$FFC_SECOND_SYSFS/idVendor" ]; then
        exec "$FFC_REAL_TOOL" "$@"
    fi
    sleep 0.1
done
echo "the second module never came" >&2
exit 99
