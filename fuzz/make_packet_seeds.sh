#!/usr/bin/env bash
# Writes the stream reader's packet seeds with ffmpeg: a few pictures of its test pattern as
# H.264 and HEVC packets (parameter sets in front, as RTSP delivers them), and as JPEG pictures.
#
#   bash fuzz/make_packet_seeds.sh
#
# A packets_h26x input: one byte whose lowest bit picks the codec (0 H.264, 1 HEVC), then each
# packet as a two-byte big-endian length and its bytes. A packets_mjpeg input: one JPEG picture.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=(-loglevel error -f lavfi -i testsrc=size=96x64:rate=5)

# seed <out> <codec byte> <packet files...>
seed() {
  local out=$1 codec=$2
  shift 2
  python3 - "$out" "$codec" "$@" <<'PY'
import struct, sys
out, codec, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
with open(out, "wb") as f:
    f.write(bytes([codec]))
    for name in files:
        data = open(name, "rb").read()
        f.write(struct.pack(">H", len(data)) + data)
PY
}

mkdir -p corpus/packets_h26x corpus/packets_mjpeg
ffmpeg "${src[@]}" -frames:v 3 -c:v libx264 -bf 0 -x264-params keyint=2 -f image2 "$work/h264_%d.bin"
seed corpus/packets_h26x/h264 0 "$work"/h264_*.bin
ffmpeg "${src[@]}" -frames:v 3 -c:v libx265 -x265-params log-level=none:keyint=2 -f image2 "$work/hevc_%d.bin"
seed corpus/packets_h26x/hevc 1 "$work"/hevc_*.bin
# A stream that changes its picture size between key pictures.
ffmpeg -loglevel error -f lavfi -i testsrc=size=48x32:rate=5 -frames:v 1 -c:v libx264 -f image2 "$work/small_%d.bin"
seed corpus/packets_h26x/h264_resize 0 "$work/h264_1.bin" "$work/small_1.bin"
ffmpeg "${src[@]}" -frames:v 1 -q:v 8 "corpus/packets_mjpeg/testsrc.jpg"
ffmpeg -loglevel error -f lavfi -i testsrc=size=16x8:rate=5 -frames:v 1 -pix_fmt yuvj444p "corpus/packets_mjpeg/small444.jpg"
