#!/usr/bin/env bash
# Builds the Debian package of a built tree with cpack, unpacks it with dpkg-deb
# into a temporary root and checks it there: the dependencies dpkg-shlibdeps
# found, the programs running from the unpacked tree, libdivecomputer found in
# their private library folder, the desktop entry, the icons, the udev rule for
# the cables and the scripts that reload udev.
#   package_test.sh BUILD_DIR CMAKE CPACK STANDIN_LIBDIVECOMPUTER HAVE_AGENT(0|1)
set -uo pipefail
build=$1 cmake=$2 cpack=$3 standin=$4 have_agent=$5

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
need() {
  command -v "$1" >/dev/null || { echo "FAILED: $1 is missing (scripts/bootstrap installs it)" >&2; exit 1; }
}
need dpkg-deb
need dpkg-shlibdeps
need desktop-file-validate

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvane-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The build's own install rules fill a staging folder (scripts/package lets cpack
# do this itself, but cpack would first build the whole tree again), and the
# build's package settings make the package from it. cpack's own staging goes
# into the temporary folder too, so parallel runs do not meet.
if ! "$cmake" --install "$build" --prefix "$work/stage/usr" --strip >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAILED: cmake --install" >&2
  exit 1
fi
cat >"$work/package.cmake" <<END
include([[$build/CPackConfig.cmake]])
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALLED_DIRECTORIES [[$work/stage]] .)
END
if ! "$cpack" -G DEB --config "$work/package.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAILED: cpack could not build the package" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "FAILED: expected one .deb in $work/out, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "sorvane-agent_1.0.3_$arch.deb" ]] || fail "package file name $(basename "$deb")"
[[ $(dpkg-deb -f "$deb" Package) == sorvane-agent ]] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == 1.0.3 ]] || fail "Version: $(dpkg-deb -f "$deb" Version)"

# The dependencies come from the binaries: the C library, libcurl and (with the
# tray program) wxWidgets appear without being listed anywhere; libdivecomputer,
# loaded only when present, must not.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libcurl4 libconfig++9v5 libssl3 libsecret-1-0; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib"
done
[[ $have_agent == 0 || "$depends" == *libwxgtk3.2-* ]] || fail "Depends lacks wxWidgets"
[[ "$depends" != *divecomputer* ]] || fail "Depends names libdivecomputer"

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAILED: dpkg-deb -x" >&2; exit 1; }
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
unset SORVANE_LIBDIVECOMPUTER DISPLAY WAYLAND_DISPLAY

cli=$root/usr/bin/sorvane-cli
if [[ ! -x "$cli" ]]; then
  fail "usr/bin/sorvane-cli is not in the package"
else
  if "$cli" computers >"$work/computers.out" 2>"$work/computers.err"; then
    grep -q $'\tMARES EMU\t' "$work/computers.out" || fail "sorvane-cli computers lacks MARES EMU"
    grep -q $'\tSUUNTO EMU\t' "$work/computers.out" || fail "sorvane-cli computers lacks SUUNTO EMU"
    ! grep -q $'\tLDC ' "$work/computers.out" || fail "libdivecomputer computers listed with no library present"
  else
    fail "sorvane-cli computers: $(cat "$work/computers.err")"
  fi
  # A copy in the bin folder is never used; one in the program's private
  # library folder is.
  cp "$standin" "$root/usr/bin/libdivecomputer.so.0"
  "$cli" computers >"$work/computers-bin.out" 2>/dev/null || fail "sorvane-cli computers with a copy in bin"
  ! grep -q $'\tLDC ' "$work/computers-bin.out" || fail "libdivecomputer.so.0 in usr/bin was used"
  rm -f "$root/usr/bin/libdivecomputer.so.0"
  private=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/sorvane-agent
  mkdir -p "$private"
  cp "$standin" "$private/libdivecomputer.so.0"
  "$cli" computers >"$work/computers-ldc.out" 2>"$work/computers-ldc.err" || fail "sorvane-cli computers with the library"
  grep -q $'\tLDC ' "$work/computers-ldc.out" ||
    fail "libdivecomputer.so.0 in ${private#$root/} was not used: $(cat "$work/computers-ldc.err")"
  rm -rf "$private"
fi
[[ -x $root/usr/libexec/sorvane-agent/install-libdivecomputer ]] ||
  fail "usr/libexec/sorvane-agent/install-libdivecomputer is not in the package"

entry=$root/usr/share/applications/sorvane-agent.desktop
if [[ ! -f "$entry" ]]; then
  fail "usr/share/applications/sorvane-agent.desktop is not in the package"
else
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses the desktop entry"
  grep -qx 'Exec=sorvane-agent' "$entry" || fail "desktop entry: Exec is not sorvane-agent"
  grep -qx 'Icon=sorvane-agent' "$entry" || fail "desktop entry: Icon is not sorvane-agent"
fi

png_size() {  # the width and height of a PNG from its IHDR chunk, or nothing
  local bytes
  bytes=$(od -An -tx1 -N24 "$1" | tr -d ' \n')
  [[ ${bytes:0:16} == 89504e470d0a1a0a && ${bytes:24:8} == 49484452 ]] || return
  echo "$((16#${bytes:32:8}))x$((16#${bytes:40:8}))"
}
icons=$root/usr/share/icons/hicolor
for size in 16 22 24 32 48 64 128 256; do
  icon=$icons/${size}x$size/apps/sorvane-agent.png
  if [[ ! -f "$icon" ]]; then
    fail "icon ${size}x$size is not in the package"
  else
    got=$(png_size "$icon")
    [[ "$got" == "${size}x$size" ]] || fail "icon ${size}x$size is ${got:-not a PNG}"
  fi
done
grep -q '<svg ' "$icons/scalable/apps/sorvane-agent.svg" 2>/dev/null || fail "the scalable icon is not an SVG"
# The tray icon, by the name the status notifier item offers.
for size in 16 22 24 32 48; do
  icon=$icons/${size}x$size/apps/sorvane-agent-tray.png
  got=$(png_size "$icon" 2>/dev/null || true)
  [[ "$got" == "${size}x$size" ]] || fail "tray icon ${size}x$size is ${got:-not in the package}"
done
grep -q '<svg ' "$icons/scalable/apps/sorvane-agent-tray.svg" 2>/dev/null || fail "the scalable tray icon is not an SVG"

grep -q 'dialout' "$root/usr/share/doc/sorvane-agent/serial-ports.md" 2>/dev/null ||
  fail "usr/share/doc/sorvane-agent/serial-ports.md lacks the serial-port notes"

grep -q 'uaccess' "$root/usr/share/doc/sorvane-agent/serial-ports.md" 2>/dev/null ||
  fail "usr/share/doc/sorvane-agent/serial-ports.md does not tell of the uaccess rule"

# The cable rule, as the build wrote it from the agent's table.
rules=$root/usr/lib/udev/rules.d/60-sorvane-agent.rules
if [[ ! -f "$rules" ]]; then
  fail "usr/lib/udev/rules.d/60-sorvane-agent.rules is not in the package"
else
  cmp -s "$rules" "$build/udev/60-sorvane-agent.rules" || fail "the packaged cable rule is not the build's"
  # Cables' ttys; USB dive computers' hidraw and USB device nodes.
  tagged=$(grep -c '^SUBSYSTEM=="\(tty\|hidraw\|usb", ENV{DEVTYPE}=="usb_device\)", ATTRS{idVendor}=="[0-9a-f]\{4\}", ATTRS{idProduct}=="[0-9a-f]\{4\}", TAG+="uaccess"$' "$rules")
  rules_lines=$(grep -vc '^\(#.*\)\?$' "$rules")
  [[ $tagged -gt 0 && $tagged -eq $rules_lines ]] || fail "cable rule: $tagged of $rules_lines lines give a cable or a USB dive computer with uaccess"
fi

# postinst reloads udev only where it runs: tried with a stand-in udevadm and
# /run/udev moved to a folder of the test's own.
control=$work/control
dpkg-deb -e "$deb" "$control" || fail "dpkg-deb -e"
for script in postinst postrm; do
  [[ -x "$control/$script" ]] || fail "$script is not in the package or not executable"
  sh -n "$control/$script" 2>/dev/null || fail "$script is no shell script"
done
if [[ -x "$control/postinst" ]]; then
  mkdir -p "$work/fakebin" "$work/run-udev"
  printf '#!/bin/sh\necho "$*" >> "%s"\n' "$work/udevadm.calls" > "$work/fakebin/udevadm"
  chmod +x "$work/fakebin/udevadm"
  sed "s#/run/udev#$work/run-udev#g" "$control/postinst" > "$work/postinst-udev"
  sed "s#/run/udev#$work/no-run-udev#g" "$control/postinst" > "$work/postinst-none"
  PATH="$work/fakebin:$PATH" sh "$work/postinst-none" configure || fail "postinst fails where udev does not run"
  [[ ! -e "$work/udevadm.calls" ]] || fail "postinst called udevadm where udev does not run"
  PATH="$work/fakebin:$PATH" sh "$work/postinst-udev" configure || fail "postinst fails where udev runs"
  expected=$'control --reload-rules\ntrigger --subsystem-match=tty --action=change'
  [[ "$(cat "$work/udevadm.calls" 2>/dev/null)" == "$expected" ]] ||
    fail "postinst called udevadm: $(cat "$work/udevadm.calls" 2>/dev/null)"
fi

agent=$root/usr/bin/sorvane-agent
if [[ $have_agent == 1 ]]; then
  if [[ ! -x "$agent" ]]; then
    fail "usr/bin/sorvane-agent is not in the package"
  else
    version=$("$agent" --version 2>"$work/agent.err")
    status=$?
    [[ $status -eq 0 ]] || fail "sorvane-agent --version ended with status $status: $(cat "$work/agent.err")"
    [[ "$version" == "SorvaneAgent 1.0.3 build 20141029" ]] || fail "sorvane-agent --version printed '$version'"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed; package contents:" >&2
  dpkg-deb -c "$deb" >&2
  exit 1
fi
echo "package ok: $(basename "$deb")"
if [[ $have_agent == 0 ]]; then
  echo "[  SKIPPED ] sorvane-agent is not built in this tree: its --version check did not run"
  exit 77
fi
