// Which source frame each movie frame takes.
//
// Movie frame i stands at i / fps seconds after the first source frame, and
// takes the source frame on screen then: the last one whose start is at or
// before that moment. Containers round their timestamps (WebM to the
// millisecond), so a frame counts as started up to SLACK_US early: at equal
// rates, frame i of the movie is frame i of the source although its
// timestamp may read a little late. Times are whole microseconds and the
// comparisons are done in integers, so no rounding of i / fps can move a
// frame.
export const SLACK_US = 1000;

// Counts the movie frames due before each next source frame starts.
export class FramePicker {
  constructor(fps) {
    this.fps = fps;
    this.start = null; // the first source frame's timestamp, microseconds
    this.next = 0; // the next movie frame
  }

  // The first source frame starts at `us`.
  begin(us) {
    this.start = us;
  }

  // How many movie frames, from the next one on, come before `us` (the
  // start of the next source frame, or the end of the last): those that the
  // frame on screen until then takes.
  takeUntil(us) {
    // Movie frame i is due before us when start + i * 1e6 / fps + SLACK < us,
    // that is when i * 1e6 < (us - start - SLACK) * fps.
    const limit = (us - this.start - SLACK_US) * this.fps;
    let n = 0;
    while ((this.next + n) * 1e6 < limit) n++;
    this.next += n;
    return n;
  }
}

// The whole microsecond of a time in seconds.
export const micros = (seconds) => Math.round(seconds * 1e6);

// The movie frames of a source that lasts `us` microseconds from its first
// frame's start.
export function movieFrames(us, fps) {
  const p = new FramePicker(fps);
  p.begin(0);
  return p.takeUntil(us);
}

// Rates that videos are made at, in frames per second.
const COMMON_RATES = [24000 / 1001, 30000 / 1001, 48000 / 1001, 60000 / 1001, 120000 / 1001];
for (let r = 1; r <= 240; r++) COMMON_RATES.push(r);
// How far a rounded timestamp may lie from its true value (WebM rounds to
// the millisecond).
const ROUNDING_US = 600;

// The timestamps of a video at a constant common rate are put back on that
// rate's exact grid, which the container rounded them off: then no rounding
// moves a frame to the next movie frame when the rates are near each other
// (29.97 fps made at 30). Takes the sorted timestamps (microseconds) of all
// frames; gives a function from a timestamp to its exact value, the identity
// for a variable rate.
export function exactTimes(stamps) {
  const same = (us) => us;
  if (stamps.length < 3) return same;
  const first = stamps[0];
  const estimate = (stamps[stamps.length - 1] - first) / (stamps.length - 1);
  let best = null;
  for (const rate of COMMON_RATES) {
    const step = 1e6 / rate;
    if (Math.abs(step - estimate) > 0.02 * step) continue;
    const fits = stamps.every((us) => {
      const n = Math.round((us - first) / step);
      return Math.abs(us - (first + n * step)) <= ROUNDING_US;
    });
    if (fits && (!best || Math.abs(step - estimate) < Math.abs(best - estimate))) best = step;
  }
  if (!best) return same;
  return (us) => first + Math.round((us - first) / best) * best;
}
