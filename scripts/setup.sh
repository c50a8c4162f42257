#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it does
# nothing when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang-14 libclang-rt-14-dev llvm-14
  qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5serialbus5-dev
  libqt5charts5-dev qtdeclarative5-dev libqt5sql5 libqt5opengl5-dev zlib1g-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libopen62541-1.4-dev libopen62541-1.4-tools
  mosquitto mosquitto-clients socat openssl python3 python3-aiosmtpd python3-gammu
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gir1.2-gst-rtsp-server-1.0 python3-gi fonts-dejavu-core
)

trixie_source=/etc/apt/sources.list.d/zelvan-trixie.sources
trixie_pin=/etc/apt/preferences.d/zelvan-trixie.pref

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ -f "$trixie_source" ] && [ -f "$trixie_pin" ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ ! -f "$trixie_source" ] || [ ! -f "$trixie_pin" ]; then
  echo "setup.sh: adding the Debian 13 (trixie) apt source $trixie_source, pinned at priority 100"
  echo "          in $trixie_pin: apt takes from it only what Debian 12 lacks (open62541 1.4)."
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
fi

# open62541 1.4 exists only in the next Debian release. Its source is pinned
# low so that apt takes from it only what bookworm does not carry at all.
if [ ! -f "$trixie_pin" ]; then
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' | "${sudo_cmd[@]}" tee "$trixie_pin" >/dev/null
fi
if [ ! -f "$trixie_source" ]; then
  printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    | "${sudo_cmd[@]}" tee "$trixie_source" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
