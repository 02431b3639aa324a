#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent, non-interactive, run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  build-essential g++ cmake ninja-build lld pkg-config git curl ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libopencv-dev ffmpeg libavcodec-dev libavutil-dev libswscale-dev
  libzmq3-dev cppzmq-dev
  libboost-dev libssl-dev libsodium-dev
  libhowardhinnant-date-dev tzdata
  libbsd-dev uuid-dev libncurses-dev
  libcpp-httplib-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-onnx python3-numpy tmux procps iproute2
  # The fuzz targets (tools/fuzz.sh): clang 14 and its sanitizer and libFuzzer runtimes.
  clang libclang-rt-14-dev
  # The RTSP test camera: GStreamer's RTSP server, x264enc (-ugly), RTP payloaders (-good).
  libgstrtspserver-1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from another repository that bundles npm; only add Debian's when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The push-channel test server's one npm package, pinned by its lock file.
if [ ! -d "$(dirname "$0")/pushserver/node_modules/ws" ]; then
  npm ci --prefix "$(dirname "$0")/pushserver" --no-audit --no-fund --loglevel=error
fi
