#!/usr/bin/env bash
# Turns sudo approvals on for this Mac from a source tree: builds
# quillmoor-agent, pam_quillmoor.so.2 and pam-probe, then runs enable-sudo
# with sudo, which installs them, proves the module with pam-probe and only
# then adds the line to /etc/pam.d/sudo_local. The iPhones to trust come
# from the running Mac app, and enable-sudo asks which of them to trust, as
# it does when the app finishes the setup in Terminal (the same options in
# the same order, without the app's copied approvers file). Run it again
# after pairing another iPhone.
# Undo: sudo /usr/local/libexec/quillmoor/quillmoor-agent disable-sudo
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/mac-sudo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF
cmake --build "$build" --target quillmoor-agent pam_quillmoor pam-probe
sudo "$build/linux/quillmoor-agent" enable-sudo \
  --module "$build/pam/pam_quillmoor.so.2" \
  --pam-probe "$build/pam/pam-probe" --ask "$@"
