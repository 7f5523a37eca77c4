#!/usr/bin/env bash
# The budget table of bench/quality.sh for one set of clips: each clip made
# with --dither=diffusion --max-bytes=N for N at 10, 25, 50, 75 and 90 % of the
# movie --dither=diffusion makes without a budget, against the best uniform
# way to fit N (every k-th frame coded and held for k frames, k = 1 to 50,
# with the diffusion, the ordered dither or the threshold: for each dither
# the first k that fits and the two after it).
#
#   bench/budget_table.sh REVIRUV PSNR HOLD CLIPS OUT WIDTH HEIGHT KIND TABLE CLIP...
#
# KIND is -b, or -s for semi-graphic movies. One line a clip and budget goes
# to TABLE: clip, %, N, bytes, PSNR, best uniform PSNR, its way, longest
# hold, flicker, the uniform way's flicker, the time against the run without
# a budget, and the lowest PSNR of a scene's first frame (cuts: frames 51 and
# 101; "-" for the other clips). The same is printed as a table.
set -euo pipefail
exe="$1" psnr="$2" hold="$3" clips="$4" out="$5" w="$6" h="$7" kind="$8" table="$9"
shift 9
semi=()
[ "$kind" = -s ] && semi=(semi)
mkdir -p "$out"
now() { echo "${EPOCHREALTIME/,/.}"; }
shown() {  # clip, movie: "PSNR frames flicker" of what the movie shows
  "$exe" -q -d -o "$out/shown.raw" "$2" 2>/dev/null
  "$psnr" "$w" "$h" "$clips/$1.bgr" "$out/shown.raw" "${semi[@]}"
}
printf '%-10s %3s %7s %7s %6s %7s %7s %-15s %7s %5s %7s %7s %6s %6s\n' clip % N bytes used PSNR uniform "(way)" margin hold flicker "(unif)" time cut
for clip in "$@"; do
  t0=$(now)
  "$exe" -q "$kind" --dither=diffusion -o "$out/$clip.plain.qrf" "$clips/$clip.bmps" 2>/dev/null
  t1=$(now)
  plain_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  natural=$(wc -c <"$out/$clip.plain.qrf")
  declare -A usize=()
  for pct in 10 25 50 75 90; do
    n=$((natural * pct / 100))
    t0=$(now)
    "$exe" "$kind" --dither=diffusion --max-bytes="$n" -o "$out/$clip.fit.qrf" "$clips/$clip.bmps" 2>"$out/fit.log" || true
    t1=$(now)
    ratio=$(awk -v a="$t0" -v b="$t1" -v p="$plain_s" 'BEGIN { printf "%.2f", (b - a) / p }')
    if [ ! -s "$out/$clip.fit.qrf" ]; then
      echo "$clip $pct $n - - - - - - - $ratio -" >>"$table"
      printf '%-10s %3s %7s  (no movie: %s)\n' "$clip" "$pct" "$n" "$(grep -m1 Error "$out/fit.log" || true)"
      continue
    fi
    bytes=$(wc -c <"$out/$clip.fit.qrf")
    longest=$(sed -n 's/.*(up to \([0-9]*\)).*/\1/p' "$out/fit.log" | tail -1)
    [ -n "$longest" ] || longest=1
    REVIRUV_PSNR_EACH="$out/each.txt" shown "$clip" "$out/$clip.fit.qrf" >"$out/fit.psnr"
    read -r db _ flicker <"$out/fit.psnr"
    cut=-
    if [ "$clip" = cuts ]; then
      cut=$(awk 'NR == 51 || NR == 101 { if (m == "" || $1 < m) m = $1 } END { print m }' "$out/each.txt")
    fi
    best=0 way=- uflicker=-
    for mode in diffusion ordered none; do
      tried=0
      for k in $(seq 1 50); do
        if [ -z "${usize[$mode,$k]:-}" ]; then
          [ -s "$out/$clip.hold$k.bmps" ] || "$hold" "$k" "$clips/$clip.bmps" "$out/$clip.hold$k.bmps"
          "$exe" -q "$kind" --dither="$mode" -o "$out/$clip.$mode.$k.qrf" "$out/$clip.hold$k.bmps" 2>/dev/null
          usize[$mode,$k]=$(wc -c <"$out/$clip.$mode.$k.qrf")
        fi
        [ "${usize[$mode,$k]}" -le "$n" ] || continue
        read -r u _ uf < <(shown "$clip" "$out/$clip.$mode.$k.qrf")
        if awk -v a="$u" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$u way="$mode,k=$k" uflicker=$uf; fi
        tried=$((tried + 1))
        [ "$tried" -ge 3 ] && break
      done
    done
    margin=$(awk -v a="$db" -v b="$best" 'BEGIN { printf "%+.2f", a - b }')
    used=$(awk -v a="$bytes" -v b="$n" 'BEGIN { printf "%.1f", 100 * a / b }')
    printf '%-10s %3s %7s %7s %5s%% %7s %7s %-15s %7s %5s %7s %7s %6s %6s\n' "$clip" "$pct" "$n" "$bytes" "$used" "$db" "$best" "($way)" "$margin" "$longest" "$flicker" "$uflicker" "$ratio" "$cut"
    echo "$clip $pct $n $bytes $db $best $way $longest $flicker $uflicker $ratio $cut" >>"$table"
  done
  unset usize
  rm -f "$out/$clip".hold*.bmps "$out/$clip".*.*.qrf
done
