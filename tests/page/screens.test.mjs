// Pictures of the page in its main states, for a person to look at (build/test-output/*.png).
import { test } from 'node:test';
import { bornStatus, hold, ok, openChat, READY, usePages } from './harness.mjs';

const open = usePages();

test('screens', async (t) => {
  const starting = await open(t, { answers: { engine_status: ok({ ready: false, error: null, warnings: [] }) } });
  await starting.screenshot('boot');

  const failed = await open(t, { answers: { engine_status: ok({ ready: false, error: 'engine stopped', warnings: ['Local diagnostics could not be saved. Check free space and folder permissions.'] }) } });
  await failed.screenshot('start-failure');

  const birth = await open(t, {
    answers: { engine_status: ok(READY), 'engine_call:status': ok({ born: false, natures: ['curious', 'calm', 'playful'], local_brain: { state: 'ready', answering: 'model', model: 'stand-in-1b' }, machine: { runs_on: 'processor' } }) },
  });
  await birth.screenshot('birth');

  const chat = await openChat(open, t, bornStatus({
    local_brain: { phase: 'downloading', state: 'loading', model: 'qwen-7b', download: { total: 4321000000, received: 1234000000, progress: 0.2856, speed_bps: 11800000, eta_s: 262 } },
  }), { engine_converse: hold });
  const conv = await chat.run(() => convId);
  await chat.page.fill('#text', 'Good morning! Can you remember that my sister is called Mira?');
  await chat.page.press('#text', 'Enter');
  await chat.settle();
  const say = (l) => chat.emit({ conversation: conv, seq: 1, line: l });
  await say({ t: 'event', type: 'brain.active', brain: 'claude' });
  for (const w of ['Good ', 'morning! ', 'I will remember ', 'that your sister ', 'is called Mira.']) await say({ t: 'token', text: w });
  await say({ t: 'done', brain: 'claude', said: 'ep-1' });
  await chat.release('engine_converse', ok(7));
  await chat.run(() => truth({ type: 'memory.summary', ok: true }));
  await chat.screenshot('chat-dark');
  await chat.run(() => { document.documentElement.dataset.theme = 'light'; });
  await chat.screenshot('chat-light');
});
