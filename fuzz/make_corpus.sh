#!/usr/bin/env bash
# Remakes the seed corpora of the fuzz targets under fuzz/corpus/<target>/
# from synthetic frames (bmpgen) and movies made by reviruv itself.
#   fuzz/make_corpus.sh BUILD_DIR
# BUILD_DIR holds built `bmpgen` and `reviruv` (any build type). The files are
# small (a few KB at most) so that replaying them stays quick.
set -euo pipefail
build=${1:?usage: fuzz/make_corpus.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
bmpgen=$build/bmpgen
reviruv=$build/reviruv
[ -x "$bmpgen" ] && [ -x "$reviruv" ] || { echo "no bmpgen or reviruv in $build" >&2; exit 1; }
corpus=$here/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -rf "$corpus"
mkdir -p "$corpus"/{fuzz_bmp,fuzz_movie,fuzz_roundtrip,fuzz_options}

# Rewrites header fields of the first BMP frame of a file, in place:
# patch FILE OFFSET:SIZE:VALUE ... (SIZE 2 or 4, little-endian, VALUE may be negative).
patch() {
  python3 - "$@" <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
for edit in sys.argv[2:]:
    off, size, value = (int(x, 0) for x in edit.split(':'))
    fmt = {2: '<H', 4: '<I'}[size]
    data[off:off + size] = struct.pack(fmt, value & ((1 << (8 * size)) - 1))
open(path, 'wb').write(data)
EOF
}

# --- BMP streams -----------------------------------------------------------
b=$corpus/fuzz_bmp
"$bmpgen" 8 6 3 1 "$b/three_8x6.bmps"
"$bmpgen" 13 5 2 2 "$b/two_13x5_padded_rows.bmps"
"$bmpgen" 1 1 2 3 "$b/two_1x1.bmps"
"$bmpgen" 9 3 1 4 "$b/one_9x3.bmps"
"$bmpgen" 33 20 1 5 "$b/one_33x20.bmps"
"$bmpgen" 70 3 1 6 "$b/one_70x3_wider_than_semi.bmps"
"$bmpgen" 6 50 1 7 "$b/one_6x50_higher_than_semi.bmps"
"$bmpgen" 10 4 1 8 "$tmp/f.bmp"
cp "$tmp/f.bmp" "$b/top_down.bmp" && patch "$b/top_down.bmp" 22:4:-4
cp "$tmp/f.bmp" "$b/zero_size_field.bmp" && patch "$b/zero_size_field.bmp" 34:4:0
cp "$tmp/f.bmp" "$b/surplus_data.bmp" && patch "$b/surplus_data.bmp" 34:4:200
cat "$tmp/f.bmp" "$tmp/f.bmp" >> "$b/surplus_data.bmp"
# A 124-byte info header: 70 bytes between the 54-byte header and the pixels.
python3 - "$tmp/f.bmp" "$b/gap_of_larger_info_header.bmp" <<'EOF'
import struct, sys
d = open(sys.argv[1], 'rb').read()
h = bytearray(d[:54]); h[10:14] = struct.pack('<I', 54 + 70)
open(sys.argv[2], 'wb').write(bytes(h) + bytes(70) + d[54:])
EOF
head -c 100 "$tmp/f.bmp" > "$b/cut_inside_pixels.bmp"
cat "$tmp/f.bmp" > "$b/good_then_depth_32.bmps"
cp "$tmp/f.bmp" "$tmp/d.bmp" && patch "$tmp/d.bmp" 28:2:32 && cat "$tmp/d.bmp" >> "$b/good_then_depth_32.bmps"
cp "$tmp/f.bmp" "$b/dimensions_refused.bmp" && patch "$b/dimensions_refused.bmp" 22:4:0x80000000
cp "$tmp/f.bmp" "$b/size_below_needed.bmp" && patch "$b/size_below_needed.bmp" 34:4:10
cp "$tmp/f.bmp" "$b/claims_4g_of_pixels.bmp" && patch "$b/claims_4g_of_pixels.bmp" 18:4:1 22:4:0x3fffffff 34:4:0xffffffff
cat "$tmp/f.bmp" > "$b/good_then_gif.bmps" && printf 'GIF89a' >> "$b/good_then_gif.bmps" && head -c 60 /dev/zero >> "$b/good_then_gif.bmps"
cat "$tmp/f.bmp" > "$b/good_then_53_bytes.bmps" && head -c 53 "$tmp/f.bmp" >> "$b/good_then_53_bytes.bmps"
# Colour profiles behind the pixels (124-byte info header, colour space MBED or
# LINK), one before the pixels, one cut short, one too large to be dropped.
python3 - "$tmp/f.bmp" "$b" <<'EOF'
import struct, sys
f = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
pixels = f[54:]
def v5(space, data, size, after=b'', before=b''):
    h = bytearray(f[:54]) + bytearray(84) + bytearray(before)
    h[10:14] = struct.pack('<I', 138 + len(before))
    h[14:18] = struct.pack('<I', 124)
    h[70:74] = struct.pack('<I', space)
    h[126:134] = struct.pack('<II', data, size)
    d = bytes(h) + pixels + after
    return d[:2] + struct.pack('<I', len(d)) + d[6:]
MBED, LINK = 0x4D424544, 0x4C494E4B
end = 138 + len(pixels) - 14  # the profile field counts from the info header
def put(name, data):
    open(f'{out}/{name}', 'wb').write(data)
put('profile_embedded_after_pixels.bmps', v5(MBED, end, 40, bytes(range(40))) + f)
put('profile_linked.bmps', v5(LINK, end, 12, b'C:\\own.icc\0\0') + f)
put('profile_before_pixels.bmp', v5(MBED, 124, 20, b'', bytes(range(20))))
put('profile_cut.bmps', f + v5(MBED, end, 40, bytes(range(10))))
put('profile_over_16_mib.bmps', v5(MBED, end, 17 << 20) + f)
EOF

# --- Movies ----------------------------------------------------------------
m=$corpus/fuzz_movie
"$bmpgen" 16 8 6 11 | "$reviruv" -q -c -b -o "$m/mono_16x8_6_frames.qrf" 2>/dev/null
"$bmpgen" 21 7 4 12 | "$reviruv" -q -c -p -r 15 -o "$m/pbm_21x7_4_frames.qrf" 2>/dev/null
"$bmpgen" 64 48 3 13 | "$reviruv" -q -c -s -o "$m/semi_64x48_3_frames.qrf" 2>/dev/null
"$bmpgen" 40 30 2 14 | "$reviruv" -q -c -s -t 100 -o "$m/semi_40x30_2_frames.qrf" 2>/dev/null
"$bmpgen" 300 40 2 15 | "$reviruv" -q -c -b -o "$m/mono_300x40_2_frames.qrf" 2>/dev/null
head -c 16 "$m/mono_16x8_6_frames.qrf" > "$m/header_only.qrf"
head -c 40 "$m/mono_16x8_6_frames.qrf" > "$m/cut_in_first_frame.qrf"
# Frames written by hand (8-byte frames of 64 x 1): every code of the format.
#   frame 1: 55 04 41 (run of 'A'), 55 FE (escaped escape), 01 02 03 (literals), 55 FF
#   frame 2: 55 00 02 (copy 2), 55 06 55 (run of six 0x55), 55 00 00 (copy 0), 55 FF
#   frame 3: 55 03 FF would copy past the frame: size over
printf 'QRFt\x01\x01\x04\x00\x40\x00\x01\x00\x08\x00\x00\x00\x55\x04\x41\x55\xfe\x01\x02\x03\x55\xff\x55\x00\x02\x55\x06\x55\x55\x00\x00\x55\xff\x55\x03\xff\x55\xff' > "$m/every_code_then_size_over.qrf"
printf 'QRFt\x01\x01\x04\x00\x40\x00\x01\x00\x08\x00\x00\x00\x55\x00\x04' > "$m/copy_in_first_frame.qrf"
printf 'QRFt\x01\x01\x04\x00\x40\x00\x01\x00\x08\x00\x00\x00\x01\x02\x55\xff' > "$m/size_shortage.qrf"
printf 'QRFt\x01\x01\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x55\xff\x55\xff\x55\xff' > "$m/frames_of_0_bytes.qrf"

# --- Frame pairs for the round trip -----------------------------------------
r=$corpus/fuzz_roundtrip
"$bmpgen" 48 12 2 21 | "$reviruv" -q -n -b -o "$tmp/pair.raw" 2>/dev/null
"$bmpgen" 64 48 2 22 | "$reviruv" -q -n -s -o "$tmp/semi.raw" 2>/dev/null
python3 - "$tmp/pair.raw" "$tmp/semi.raw" "$r" <<'EOF'
import sys
pair = open(sys.argv[1], 'rb').read()
semi = open(sys.argv[2], 'rb').read()
out = sys.argv[3]
def put(name, data):
    open(f'{out}/{name}', 'wb').write(data)
n = len(pair) // 2
a, b = pair[:n], pair[n:]
put('mono_pair', b'\x00' + pair)
put('mono_pair_as_xor', b'\x02' + a + bytes(x ^ y for x, y in zip(a, b)))
put('semi_pair', b'\x00' + semi)
put('semi_pair_shorter_prev', b'\x04' + semi[:512] + semi[:500] + semi[1012:1024])
put('escape_heavy', b'\x08' + bytes((0x80 if i % 4 != 3 else i) & 0xFF for i in range(600)))
# Pairs (count, byte): long runs and a long equal stretch (the XOR half is zero).
put('long_runs_and_copies', b'\x03' + bytes([255, 0, 255, 0, 255, 0, 255, 0, 40, 0x55, 3, 7] * 2)
    + bytes([255, 0] * 6))
put('empty_frames', b'\x00')
EOF

# --- Argument vectors --------------------------------------------------------
o=$corpus/fuzz_options
args() { local name=$1; shift; : > "$o/$name"; local first=1; for a in "$@"; do
  if [ $first = 0 ]; then printf '\0' >> "$o/$name"; fi; first=0; printf '%s' "$a" >> "$o/$name"; done; }
args none
args help -h
args modes -n -p in.bmp
args grouped -nqv -s
args attached -t128 -r25fps -oout.bin
args separate -t 300 -r -5 -o out.bin in.bmps
args double_dash -- -n
args double_dash_then_options -- a -n
args lone_dash -
args two_files a b
args two_files_then_help a b -h
args unknown a b -x
args missing_argument -c -t
args last_output_wins -o x -o y -d movie
args option_argument_looks_like_option -o -n -t -- f
args long_help --help
args long_version_with_value -n --version=2 in.bmp
args long_unknown in.bmp --frobnicate=3
args long_abbreviated --he
args long_as_option_argument -o --help -t --version in.bmp
args long_after_double_dash -- --help
args long_behind_name_taken in.bmp -- --help
args dither_modes -n --dither=ordered in.bmp --dither=diffusion
args dither_unknown --dither=blue in.bmp
args dither_empty -s --dither=
args dither_without_value --dither ordered
