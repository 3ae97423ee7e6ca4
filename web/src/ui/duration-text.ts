// A running time as the page shows it, on the cards and in the job list.

// "mm:ss"; the minutes go past 59 rather than turn into hours.
export function minutesAndSeconds(seconds: number): string {
  return `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}
