// What a turn keeps while the page changes around it: the conversation it was sent in, the
// memory-hold reason that started meanwhile, and what the page tells beside it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, ok, openChat, usePages } from './harness.mjs';
import { buildSetting } from './serve.mjs';

const open = usePages();
const line = (conversation, l) => ({ conversation, seq: 1, line: l });
const answerText = (rig) => rig.run(() => document.querySelector('#log .msg.being .answer')?.textContent);

test('a new conversation answered during a turn begins, with its note, when the turn ends', async (t) => {
  const rig = await openChat(open, t, bornStatus(), {
    'engine_call:conversation/new': hold,
    engine_converse: hold,
  });
  const chain = () => rig.run(() => Array.from(document.querySelectorAll('#chain .brain')).map((b) => b.textContent + (b.classList.contains('active') ? '*' : '')));
  const before = await rig.run(() => convId);
  await rig.tick(5);
  await rig.page.click('#new-conv');
  await rig.settle();
  await rig.page.fill('#text', 'hello');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  assert.deepEqual((await rig.calls('engine_converse')).map((c) => c.args.conversation), [before]);
  await rig.emit(line(before, { t: 'event', type: 'brain.active', brain: 'claude' }));

  await rig.release('engine_call:conversation/new', ok({ order: ['gpt', 'local'], active: null }));
  assert.equal(await rig.run(() => convId), before, 'the turn keeps its conversation');
  assert.deepEqual(await chain(), ['claude*', 'local'], 'and its chain with its marks');
  assert.deepEqual(await rig.notes(), [], 'the late reply adds no note beside the answer');
  assert.deepEqual(await rig.state(), { kind: 'ok', text: 'answering via claude' });
  await rig.emit(line(before, { t: 'token', text: 'kept' }));
  await rig.emit(line(before, { t: 'done', said: 'ep-1', brain: 'claude' }));
  await rig.release('engine_converse', ok(0));
  assert.equal(await answerText(rig), 'kept');
  assert.equal(await rig.run(() => document.querySelector('#log .msg.being .via')?.textContent), 'via claude');

  const after = await rig.run(() => convId);
  assert.notEqual(after, before, 'the new conversation begins as the turn ends');
  assert.deepEqual(await chain(), ['gpt', 'local']);
  assert.deepEqual(await rig.notes(), [['', 'new conversation — the chain starts from the top again']]);
  assert.deepEqual(await rig.state(), { kind: 'ok', text: 'ready · graphics card' });
  await rig.page.fill('#text', 'next');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  assert.deepEqual((await rig.calls('engine_converse')).map((c) => c.args.conversation), [before, after]);
});

test('a memory-hold reason that starts during an answer shows at the next poll after it', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  await rig.page.fill('#text', 'hello');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  await rig.draw(bornStatus({ reason: 'no_brain' }));
  assert.deepEqual(await rig.state(), { kind: 'ok', text: 'thinking…' });
  await rig.release('engine_converse', ok(0));
  assert.deepEqual(await rig.state(), { kind: 'ok', text: 'ready · graphics card' });

  await rig.draw(bornStatus({ reason: 'no_brain' }));
  assert.deepEqual(await rig.state(), { kind: 'warn', text: 'no model connected — the memory is on hold' });
  await rig.draw(bornStatus({ reason: 'no_brain' }));
  await rig.say({ type: 'brain.active', brain: 'local' });
  await rig.draw(bornStatus({ reason: 'no_brain' }));
  assert.equal((await rig.state()).text, 'answering via local', 'a reason once shown is not written again');
});

test('the boot screen is a live region, and reports go to the build’s support address', async (t) => {
  const booting = await open(t, { answers: { engine_status: hold } });
  assert.equal(await booting.run(() => document.getElementById('boot').getAttribute('role')), 'status');

  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  await rig.page.fill('#text', 'hello');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  const conv = await rig.run(() => convId);
  await rig.emit(line(conv, { t: 'token', text: 'Hi' }));
  await rig.emit(line(conv, { t: 'done', said: 'ep-1', brain: 'local' }));
  assert.equal(
    await rig.run(() => document.querySelector('#log .msg.being .report').title),
    'Opens your e-mail program with a report to ' + buildSetting('MIRVAL_SUPPORT_ADDRESS') + '. Nothing is sent automatically.',
  );
});
