import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const KEY_WAIT = 'waiting for a cloud key — open the Vault';
const MOVED = 'moved to another computer — this copy is closed';
const anonymousLocal = bornStatus({ local_brain: { state: 'ready', answering: 'model' } });

const event = (line) => ['event', { t: 'event', ...line }];
const status = (extra) => ['status', bornStatus(extra)];

// Each case: steps drawn in order on a fresh conversation screen (opened with the given status),
// then the state line.
const CASES = [
  ['an active brain', [event({ type: 'brain.active', brain: 'claude' })], 'ok', 'answering via claude'],
  ['waiting rounds the seconds', [event({ type: 'brain.waiting', waited_s: 12.6 })], 'ok', 'thinking… 13 s'],
  ['waiting while writing', [event({ type: 'brain.waiting', waited_s: 12.6, answering: true })], 'ok', 'writing… 13 s'],
  ['waiting never below 0', [event({ type: 'brain.waiting', waited_s: -3 })], 'ok', 'thinking… 0 s'],
  ['slow on the processor', [event({ type: 'brain.waiting', waited_s: 40, slow: true, runs_on: 'processor' })], 'warn',
    'Still thinking (40 s) — the model runs on this computer\'s processor, so answers take longer.'],
  ['slow on built-in graphics', [event({ type: 'brain.waiting', waited_s: 40, slow: true, runs_on: 'built_in_graphics' })],
    'warn', 'Still thinking (40 s) — this computer has built-in graphics only, so answers take longer.'],
  ['slow elsewhere', [event({ type: 'brain.waiting', waited_s: 40, slow: true })], 'warn',
    'Still thinking (40 s) — this answer is taking longer than usual.'],
  ['a failover', [event({ type: 'brain.failover', from: 'claude' })], 'warn', 'claude unavailable — trying the next brain'],
  ['failover then the local model, name unknown',
    [event({ type: 'brain.failover', from: 'claude' }), event({ type: 'brain.active', brain: 'local' })],
    'warn', 'claude unavailable — continuing on local model', anonymousLocal],
  ['two fallen brains, then the named local model',
    [event({ type: 'brain.failover', from: 'claude' }), event({ type: 'brain.failover', from: 'gpt' }),
      event({ type: 'brain.active', brain: 'local' })],
    'warn', 'claude, gpt unavailable — continuing on qwen-7b'],
  ['failover then another cloud brain',
    [event({ type: 'brain.failover', from: 'claude' }), event({ type: 'brain.active', brain: 'gemini' })],
    'warn', 'claude unavailable — answering via gemini'],
  ['a key is missing', [event({ type: 'brain.needs_key' })], 'warn', KEY_WAIT],
  ['a degradation event', [event({ type: 'degradation', level: 'D2' })], 'bad', 'degradation D2'],
  ['status with level D1', [status({ degradation: 'D1' })], 'warn', 'D1 — private key not on this computer'],
  ['status with another level', [status({ degradation: 'D3' })], 'warn', 'degradation D3'],
  ['status with a known reason', [status({ reason: 'no_brain' })], 'warn', 'no model connected — the memory is on hold'],
  ['status with an unknown reason', [status({ reason: 'disk_full' })], 'warn', 'memory on hold (disk_full)'],
  ['a reason does not show above D0', [status({ degradation: 'D1', reason: 'no_brain' })], 'warn',
    'D1 — private key not on this computer'],
  ['the same level again leaves an event text',
    [status({ degradation: 'D1' }), event({ type: 'brain.active', brain: 'claude' }), status({ degradation: 'D1' })],
    'ok', 'answering via claude'],
  ['the same reason again leaves an event text',
    [status({ reason: 'no_brain' }), event({ type: 'brain.active', brain: 'claude' }), status({ reason: 'no_brain' })],
    'ok', 'answering via claude'],
  ['back to D0 writes the ready text', [status({ degradation: 'D1' }), status({ degradation: 'D0' })], 'ok',
    'ready · graphics card'],
  ['keys that may not leave',
    [status({ mode: { local_converses: false, needs_key: true, missing: 'may_leave', key_waits: ['claude', 'gpt'] } })],
    'warn', 'claude or gpt key may not leave — open the Vault'],
  ['a saved key returns to the ready text naming the first cloud brain',
    [status({ mode: { local_converses: false, needs_key: true, missing: 'may_leave', key_waits: ['claude', 'gpt'] } }),
      status({ mode: { local_converses: false, needs_key: false, speaks_first: 'claude' } })],
    'ok', 'ready · claude'],
  ['a plain key wait', [status({ mode: { local_converses: false, needs_key: true } })], 'warn', KEY_WAIT],
  ['a local model that converses never waits for a key', [status({ mode: { local_converses: true, needs_key: true } })],
    'ok', 'ready · graphics card'],
  ['the moved text stays',
    [status({ closed: true }), event({ type: 'brain.active', brain: 'claude' }), status({ degradation: 'D1' }),
      event({ type: 'degradation', level: 'D2' })],
    'warn', MOVED],
];

test('the state line', async (t) => {
  for (const [name, steps, kind, text, initial] of CASES) {
    await t.test(name, async (t) => {
      const rig = await openChat(open, t, initial);
      for (const [what, value] of steps) {
        await (what === 'event' ? rig.say(value) : rig.draw(value));
      }
      assert.deepEqual(await rig.state(), { kind, text });
    });
  }
});

test('failover notes', async (t) => {
  const notes = [
    [{ from: 'gpt', reason: 'provider busy (429)' }, 'ChatGPT is busy right now — trying the next brain.'],
    [{ from: 'mistral', reason: 'provider busy' }, 'mistral is busy right now — trying the next brain.'],
    [{ from: 'claude', reason: 'http: 500' }, 'claude did not answer — moving down the chain'],
    [{ from: 'claude', reason: 'timeout' }, 'claude did not answer (timeout) — moving down the chain'],
    [{ from: 'claude' }, 'claude did not answer (error) — moving down the chain'],
    [{ from: 'claude', reason: 'timeout', message: 'Claude took too long.' }, 'Claude took too long.'],
  ];
  const rig = await openChat(open, t);
  for (const [line] of notes) await rig.say({ t: 'event', type: 'brain.failover', ...line });
  assert.deepEqual(await rig.notes(), notes.map(([, text]) => ['warn', text]));
});

test('the chain marks the active, the fallen and the checking-only local brain', async (t) => {
  const rig = await openChat(open, t, bornStatus({ brains: { order: ['claude', 'gpt', 'local'], active: 'gpt' } }));
  const chain = () => rig.run(() => Array.from(document.querySelectorAll('#chain .brain')).map((s) => s.className));
  assert.deepEqual(await chain(), ['brain', 'brain active', 'brain']);
  assert.equal(await rig.text('chain'), 'claude›gpt›local');
  await rig.say({ type: 'brain.failover', from: 'claude' });
  await rig.draw(bornStatus({ mode: { local_converses: false } }));
  assert.deepEqual(await chain(), ['brain off', 'brain active', 'brain off']);
  await rig.draw(bornStatus({ mode: { local_converses: true } }));
  assert.deepEqual(await chain(), ['brain off', 'brain active', 'brain'], 'only the local mark is set afresh');
});

test('a status reply without mode keeps the mode, a null mode clears it', async (t) => {
  const rig = await openChat(open, t);
  const cloud = 'One being, born once, on this computer. Its memory stays here.';
  const local = 'One being, born once, on this computer. No account, no network.';
  const steps = [[{ mode: { local_converses: false } }, cloud], [{}, cloud], [{ mode: null }, local]];
  for (const [extra, line] of steps) {
    await rig.draw(bornStatus(extra));
    assert.equal(await rig.text('birth-line'), line);
  }
});

test('during an answer a status writes only a changed level', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  await rig.page.fill('#text', 'hello');
  await rig.page.press('#text', 'Enter');
  await rig.draw(bornStatus({ reason: 'no_brain' }));
  assert.equal((await rig.state()).text, 'thinking…');
  await rig.draw(bornStatus({ reason: 'no_brain', degradation: 'D1' }));
  assert.equal((await rig.state()).text, 'D1 — private key not on this computer');
});

test('the moved state disables sending for good', async (t) => {
  const rig = await openChat(open, t);
  await rig.draw(bornStatus({ closed: true }));
  const disabled = () => rig.run(() => [document.getElementById('send').disabled, document.getElementById('text').disabled]);
  assert.deepEqual(await disabled(), [true, true]);
  assert.equal(await rig.run(() => document.getElementById('text').placeholder),
    'This being has moved to another computer. This copy is closed.');
  await rig.run(() => send('still here?'));
  assert.equal((await rig.calls('engine_converse')).length, 0);
});
