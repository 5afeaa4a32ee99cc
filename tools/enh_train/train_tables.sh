#!/bin/sh
# Trains the committed enhancement tables by the recipe of README.md:
#   tools/enh_train/train_tables.sh ENH_TRAIN OUTDIR [PHOTOS]
# ENH_TRAIN is the built tool (build/bin/enh_train), OUTDIR receives the four headers,
# PHOTOS is the photograph folder (default: ../shared/data/photos beside the source tree).
set -eu
tool=$1
out=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
photos=${3:-$here/../shared/data/photos}
# Nine photographs train; Dune, LadyBird and Wood are held out for the checks.
training="Aqua Blinds FreshFlower Garden GreenMeadow RainDrops Storm TwoWings YellowFlower"
seed=1
crops=128
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set --
for name in $training; do
  # Width 1280, height kept in proportion and rounded to a multiple of 16; then 128
  # pictures of 640 x 480 panning over it (even offsets), so that the post-filter pass
  # draws a new fixed quantiser twice per photograph.
  ffmpeg -nostdin -v error -y -loop 1 -i "$photos/$name.jpg" \
    -vf "scale=1280:-16,crop=640:480:x='2*trunc(mod(n*173\,iw-ow)/2)':y='2*trunc(mod(n*97\,ih-oh)/2)'" \
    -frames:v $crops -pix_fmt yuv420p -f rawvideo "$work/$name.yuv"
  set -- "$@" "$work/$name.yuv" 640x480
done
mkdir -p "$out"
"$tool" --seed $seed "$out" "$@"
