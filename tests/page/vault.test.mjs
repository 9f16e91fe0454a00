import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();

const panelState = (rig) =>
  rig.run(() => ({
    shown: ['memory-screen', 'vault', 'settings-screen', 'licence-screen'].filter(
      (id) => !document.getElementById(id).classList.contains('hidden'),
    ),
    on: ['memory-toggle', 'vault-toggle', 'settings-toggle'].filter((id) => document.getElementById(id).classList.contains('on')),
  }));

test('one panel at a time, refreshed on each opening; the licence screen goes with any change', async (t) => {
  const rig = await openChat(open, t);
  const refreshes = async () => ({
    vault: (await rig.calls('engine_call:brains')).length,
    memory: (await rig.calls('engine_call:memory/top?limit=12')).length,
    settings: (await rig.calls('app_info')).length,
  });
  // Each step: what is clicked, then the panel shown and the refresh it caused.
  const steps = [
    ['vault-toggle', ['vault'], ['vault-toggle'], 'vault'],
    ['vault-toggle', [], [], null],
    ['memory-toggle', ['memory-screen'], ['memory-toggle'], 'memory'],
    ['settings-toggle', ['settings-screen'], ['settings-toggle'], 'settings'],
    ['open-vault', ['vault'], ['vault-toggle'], 'vault'],
    ['settings-toggle', ['settings-screen'], ['settings-toggle'], 'settings'],
    ['open-licence', ['licence-screen'], [], null],
    ['licence-back', ['settings-screen'], ['settings-toggle'], 'settings'],
    ['open-licence', ['licence-screen'], [], null],
    ['memory-brief', ['memory-screen'], ['memory-toggle'], 'memory'],
  ];
  await rig.draw(bornStatus({ memory_brief: { episodes: 3 } }));
  for (const [id, shown, on, refreshed] of steps) {
    const before = await refreshes();
    await rig.run((i) => document.getElementById(i).click(), id);
    assert.deepEqual(await panelState(rig), { shown, on }, 'after ' + id);
    const after = await refreshes();
    for (const key of Object.keys(after)) assert.equal(after[key] - before[key], key === refreshed ? 1 : 0, key + ' after ' + id);
  }
});

const CLOUD = { id: 'claude', local: false, model: 'c-large', has_key: true, egress: true, available: true, host: 'api.c.example', secret: 'claude_key' };

function rowsOf(rig) {
  return rig.run(() =>
    Array.from(document.querySelectorAll('#vault-brains .brain-row')).map((row) => ({
      text: Array.from(row.children).slice(0, 2).map((c) => c.textContent),
      buttons: Array.from(row.querySelectorAll('button')).map((b) => b.textContent),
    })),
  );
}

test('the brain rows', async (t) => {
  const cases = [
    {
      name: 'the local brain that answers when needed, answered last',
      view: { brains: [{ id: 'local', local: true, model: 'qwen-7b', host: '127.0.0.1', secret: '' }], active: 'local', order: ['local'], local_converses: true },
      rows: [{ text: ['local ● answered last', 'qwen-7b · on this computer · answers when needed'], buttons: ['Use'] }],
      vendors: [],
    },
    {
      name: 'the local brain while it does not converse: no Use',
      view: { brains: [{ id: 'local', local: true }], active: null, order: ['local'], local_converses: false },
      rows: [{ text: ['local', 'on this computer · does not answer in this mode'], buttons: [] }],
      vendors: [],
    },
    {
      name: 'a cloud brain with a key that may send',
      view: { brains: [CLOUD], active: 'local', order: ['claude'] },
      rows: [{ text: ['Anthropic', 'c-large · key: yes · may leave: yes · available'], buttons: ['may leave: on', 'Forget key', 'Use'] }],
      vendors: [['claude_key', 'Anthropic']],
    },
    {
      name: 'a cloud brain without a key, held back, with an id of its own and no model',
      view: { brains: [{ ...CLOUD, id: 'mistral', model: undefined, has_key: false, egress: false, available: false, secret: 'm_key' }] },
      rows: [{ text: ['mistral', 'key: no · may leave: no · not available'], buttons: ['may leave: off', 'Use'] }],
      vendors: [['m_key', 'mistral']],
    },
    {
      name: 'entries that are not objects are left out; a reply without a list draws none',
      view: { brains: [null, 'gpt', { ...CLOUD, id: 'gpt' }] },
      rows: [{ text: ['OpenAI', 'c-large · key: yes · may leave: yes · available'], buttons: ['may leave: on', 'Forget key', 'Use'] }],
      vendors: [['claude_key', 'OpenAI']],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { 'engine_call:brains': ok(c.view) });
      await rig.run(() => document.getElementById('vault-toggle').click());
      assert.deepEqual(await rowsOf(rig), c.rows);
      const vendors = await rig.run(() => Array.from(document.getElementById('key-vendor').options).map((o) => [o.value, o.textContent]));
      assert.deepEqual(vendors, c.vendors);
      assert.equal(await rig.text('vault-err'), '');
    });
  }
});

test('the may-leave switch, Forget key and Use', async (t) => {
  const view = { brains: [CLOUD, { ...CLOUD, id: 'mistral', egress: false, host: 'm.example', secret: 'm_key' }], active: null, order: [] };
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:brains': ok(view) });
  await rig.run(() => document.getElementById('vault-toggle').click());
  const switches = await rig.run(() =>
    Array.from(document.querySelectorAll('.egress-toggle')).map((b) => [b.getAttribute('role'), b.getAttribute('aria-checked'), b.className, b.title]),
  );
  assert.deepEqual(switches, [
    ['switch', 'true', 'egress-toggle on', 'api.c.example may send data out — click to turn it off'],
    ['switch', 'false', 'egress-toggle', 'm.example may not send data out — click to turn it on'],
  ]);
  const click = (row, label) =>
    rig.run(([r, l]) => {
      const rows = document.querySelectorAll('#vault-brains .brain-row');
      Array.from(rows[r].querySelectorAll('button')).find((b) => b.textContent === l).click();
    }, [row, label]);

  await click(1, 'may leave: off');
  await click(0, 'Forget key');
  assert.deepEqual((await rig.calls('engine_call:egress')).map((c) => c.args.body), [{ host: 'm.example', allow: true }]);
  assert.deepEqual((await rig.calls('engine_call:secrets')).map((c) => c.args.body), [{ name: 'claude_key', value: null }]);
  assert.equal((await rig.calls('engine_call:brains')).length, 4, 'each action refreshes');

  await rig.set('engine_call:brains/manual', ok({ ok: true }));
  await click(1, 'Use');
  assert.deepEqual((await rig.calls('engine_call:brains/manual')).map((c) => c.args.body), [{ brain: 'mistral' }]);
  assert.equal(await rig.text('vault-notice'), 'Next answers come from mistral.');

  await rig.set('engine_call:brains/manual', ok({ error: 'that brain is asleep' }));
  await click(0, 'Use');
  assert.equal(await rig.text('vault-err'), 'that brain is asleep');
  assert.equal(await rig.text('vault-notice'), '');
  assert.equal(await rig.run(() => document.querySelectorAll('#vault-brains .brain-row')[0].querySelector('button:last-child').disabled), false);

  await rig.set('engine_call:egress', no('MIRVAL is restarting. Please wait.'));
  await click(0, 'may leave: on');
  assert.equal(await rig.text('vault-err'), 'MIRVAL is restarting. Please wait.');
});

test('saving a key', async (t) => {
  const view = { brains: [CLOUD], active: null, order: [] };
  const cases = [
    { name: 'a blank key sends nothing and stays', typed: '   ', sent: [], field: '   ' },
    { name: 'no vendor to store it for sends nothing', typed: 'sk-1', vendors: { brains: [] }, sent: [], field: 'sk-1' },
    { name: 'a trimmed key goes once; the field is empty and the Vault refreshed', typed: ' sk-1 ', answer: ok({ ok: true }), sent: [{ name: 'claude_key', value: 'sk-1' }], field: '', err: '', refreshed: true },
    { name: 'a refused key leaves the field empty too', typed: 'sk-1', answer: ok({ error: 'the key was not accepted' }), sent: [{ name: 'claude_key', value: 'sk-1' }], field: '', err: 'the key was not accepted' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { 'engine_call:brains': ok(c.vendors || view), 'engine_call:secrets': c.answer || hold });
      await rig.run(() => document.getElementById('vault-toggle').click());
      const brainsBefore = (await rig.calls('engine_call:brains')).length;
      // The field is empty already while the request is on its way.
      const during = await rig.run((typed) => {
        document.getElementById('key-value').value = typed;
        document.getElementById('key-save').click();
        return document.getElementById('key-value').value;
      }, c.typed);
      assert.equal(during, c.field);
      assert.deepEqual((await rig.calls('engine_call:secrets')).map((x) => x.args.body), c.sent);
      assert.equal(await rig.run(() => document.getElementById('key-value').value), c.field);
      if ('err' in c) assert.equal(await rig.text('vault-err'), c.err);
      assert.equal((await rig.calls('engine_call:brains')).length - brainsBefore, c.refreshed ? 1 : 0);
      // The key is nowhere in the page afterwards.
      assert.ok(!(await rig.run(() => document.documentElement.outerHTML.includes('sk-1'))) || c.field === 'sk-1');
    });
  }
});

test('memory status lines', async (t) => {
  const rig = await openChat(open, t);
  const table = [
    [{ state: 'on', reason: 'no_brain' }, ['Memory is on', '']],
    [{ state: 'pending_checks', reason: 'no_judge' }, ['Memory is on, some checks are pending', 'Memory is on hold until the model on this computer is available.']],
    [{ state: 'pending_checks', reason: 'gremlins' }, ['Memory is on, some checks are pending', '']],
    [{ state: 'paused', reason: 'moved' }, ['Memory is paused', 'This memory has moved.']],
    [{ state: 'paused', reason: 'gremlins' }, ['Memory is paused', 'Memory is paused until the app is ready again.']],
    [{ state: 'paused' }, ['Memory is paused', 'Memory is paused until the app is ready again.']],
    [{ state: 'sleeping' }, ['', '']],
    ['on', ['', '']],
    [undefined, ['', '']],
  ];
  for (const [memoryStatus, lines] of table) {
    await rig.draw(bornStatus({ memory_status: memoryStatus }));
    assert.deepEqual([await rig.text('vault-memory-status'), await rig.text('vault-memory-reason')], lines, JSON.stringify(memoryStatus));
  }
  // The poll draws every second; only a change is written.
  const writes = await rig.run(() => {
    const observer = new MutationObserver(() => {});
    observer.observe(document.getElementById('vault-memory'), { childList: true, subtree: true, characterData: true });
    for (let i = 0; i < 3; i++) Vault.renderMemoryStatus({ memory_status: { state: 'paused', reason: 'frozen' } });
    const count = observer.takeRecords().length;
    observer.disconnect();
    return count;
  });
  assert.equal(writes, 2, 'two lines written once');
  // A failed poll clears both lines.
  await rig.run(() => Vault.renderMemoryStatus({}));
  assert.deepEqual([await rig.text('vault-memory-status'), await rig.text('vault-memory-reason')], ['', '']);
});

test('the model on this computer', async (t) => {
  const cases = [
    [{ state: 'ready', answering: 'model', model: 'qwen-7b' }, ['Model: qwen-7b', 'State: running on this computer']],
    [{ state: 'ready', answering: 'stub' }, ['Model: qwen-7b', 'State: running on this computer',
      'Answering: a canned reply, not the model — the being is talking, but it is not itself']],
    [{ state: 'loading', phase: 'failed', error: 'crashed', retry_in_s: 59.4, failures: 3 }, ['Model: qwen-7b', 'State: not answering — crashed', 'Trying again: in 59 seconds']],
    [{ state: 'failed', retry_in_s: 59.6, failures: 1 }, ['Model: qwen-7b', 'State: not answering', 'Trying again: in about 1 minutes']],
    [{ state: 'failed', retry_in_s: 300, failures: 2, answering: 'nothing' }, ['Model: qwen-7b', 'State: not answering', 'Trying again: in about 5 minutes (attempt 3)',
      'Answering: nothing — the being cannot answer if the chain above also fails']],
    [{ state: 'failed', retry_in_s: -4 }, ['Model: qwen-7b', 'State: not answering', 'Trying again: in 0 seconds']],
    [{ state: 'hibernating' }, ['Model: qwen-7b', 'State: hibernating']],
    [{ phase: 'downloading', download: { total: 4000, received: 1000 } }, ['Model: qwen-7b', 'State: Downloading model… · 1 kB / 4 kB · 3 kB remaining',
      'Answering: a short note that the model is still on its way — unless a cloud brain answers first']],
    [{ phase: 'idle', state: 7 }, ['Model: qwen-7b', 'State: 7']],
    [{ phase: 'idle' }, ['Model: qwen-7b', 'State: unknown']],
    [undefined, ['Model: none on this computer — you talk through your own AI account.']],
  ];
  const rig = await openChat(open, t);
  for (const [lb, lines] of cases) {
    await rig.run((s) => Vault.renderLocalBrain(s), { local_brain: lb });
    const shown = await rig.run(() => Array.from(document.getElementById('vault-local').children).map((c) => c.textContent));
    assert.deepEqual(shown, lines, JSON.stringify(lb));
  }
});

test('a refresh: the status reply fills the lower sections; failures go to the error line', async (t) => {
  const view = { brains: [{ id: 'local', local: true, model: 'qwen-7b' }], active: null, order: ['local'], local_converses: true };
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:brains': ok(view) });
  await rig.set('engine_call:status', ok(bornStatus({ memory_status: { state: 'on' }, local_brain: { state: 'idle' } })));
  await rig.run(() => document.getElementById('vault-toggle').click());
  assert.equal(await rig.text('vault-memory-status'), 'Memory is on');
  assert.equal(await rig.text('vault-local'), 'Model: qwen-7bState: not started yet — it starts when it is first needed');

  await rig.set('engine_call:status', no('engine not ready'));
  await rig.run(() => Vault.refresh());
  assert.equal(await rig.text('vault-memory-status'), '', 'a failed status is an empty one');
  assert.equal(await rig.text('vault-err'), '');

  await rig.set('engine_call:brains', ok({ error: 'brains are resting' }));
  await rig.run(() => Vault.refresh());
  assert.equal(await rig.text('vault-err'), 'brains are resting');
  assert.equal(await rig.run(() => document.querySelectorAll('#vault-brains .brain-row').length), 1, 'what was drawn stays');

  const texts = await rig.run(() => [errText(new Error('Error: x')), errText('Error: Error: y'), errText(undefined), errText(null), errText('plain'), errText(42)]);
  assert.deepEqual(texts, ['x', 'Error: y', '', '', 'plain', '42']);
});
