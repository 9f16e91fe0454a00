// Moves the page's clock to each time (ms after the first call) and notes how many requests of
// `key` went out there: {time: count} for the times that saw any.
export async function requestsAt(rig, times, key = 'engine_call:status') {
  const seen = {};
  let now = 0;
  for (const at of times) {
    const before = (await rig.calls(key)).length;
    await rig.tick(at - now);
    now = at;
    const count = (await rig.calls(key)).length - before;
    if (count) seen[at] = count;
  }
  return seen;
}
