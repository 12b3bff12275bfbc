#!/bin/bash
# A stand-in for usb_ffc that fails as the real tool cannot be made to: it prints a line the tool
# never prints, crashes, or hangs (FAKE_TOOL: unknown-line, crash, hang). It answers --version
# and --help as a build for the current folder does, so that the station takes it.
case ${1:-} in
--version) echo "usb_ffc 0.0-fake"; exit 0 ;;
--help) printf 'Capture files (in the folder usb_ffc is started in, here):\n  %s/f2_hand.bin\n  %s/f2_bg.bin\n' "$PWD" "$PWD"; exit 0 ;;
esac
echo "== FFC before start =="
case ${FAKE_TOOL:-} in
unknown-line) echo "[ffc-pre] cmd 6bb6b672 => 6bb6b672 (8 bytes)" ;;
crash) kill -SEGV $$ ;;
hang) exec sleep 600 ;;
esac
echo "[ffc-pre] cmd 6bb6b672 -> 6bb6b672 (8 bytes)"
exit 0
