// Times on the page's clocks. Two formats exist: the dock, the lists and the
// player fold minutes into hours ("1:02:05"), a transcript line's time and the
// workspace's recording clock never do ("62:05").

function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
}

/** m:ss, or h:mm:ss from one hour on; anything not a non-negative number counts as 0. */
export function formatClockHms(seconds: number): string {
  const total = wholeSeconds(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** mm:ss with both parts at least two digits; minutes are not folded into hours (75:03). */
export function formatClockMmss(seconds: number): string {
  const total = wholeSeconds(seconds);
  const minutes = Math.floor(total / 60);
  return `${String(minutes).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}
