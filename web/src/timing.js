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
