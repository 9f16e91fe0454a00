import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const TOP = 'engine_call:memory/top?limit=12';
const EPISODES = [
  { id: 7, text: 'We walked\nby the river', role: 'you', strong: true, mature: true },
  { id: 'e-8', text: 'The garden', role: 'we', strong: false, mature: true },
  { id: 9, text: 'Short answers', strong: false, mature: false },
];

const rowsOf = (rig) =>
  rig.run(() =>
    Array.from(document.querySelectorAll('#memory-list .memory-row')).map((row) => {
      const marks = row.querySelector('.memory-marks');
      return [row.querySelector('.memory-text').textContent, row.querySelector('.memory-meta span').textContent, marks.textContent, marks.getAttribute('aria-label')];
    }),
  );

test('memories: rows, none, a failure, and a stale reply dropped', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { [TOP]: ok({ episodes: EPISODES }) });
  await rig.run(() => document.getElementById('memory-toggle').click());
  assert.deepEqual(await rowsOf(rig), [
    ['We walked\nby the river', 'you', '●●●', 'Strong memory'],
    ['The garden', 'we', '●●○', 'Mature memory'],
    ['Short answers', '—', '●○○', 'Growing memory'],
  ]);

  await rig.set(TOP, ok({ episodes: [] }));
  await rig.run(() => document.getElementById('memory-refresh').click());
  assert.equal(await rig.text('memory-list'), 'I have not earned any lasting memories yet.');

  await rig.set(TOP, ok({ error: 'memory is busy' }));
  await rig.run(() => Memory.refreshMemory());
  assert.equal(await rig.text('memory-list'), '');
  assert.equal(await rig.text('memory-err'), 'Memories could not be loaded. Try Refresh.');

  // A slow first answer comes after a newer one: the newer list stays.
  await rig.set(TOP, hold, ok({ episodes: [EPISODES[1]] }));
  await rig.run(() => { Memory.refreshMemory(); Memory.refreshMemory(); });
  assert.deepEqual((await rowsOf(rig)).map((r) => r[0]), ['The garden']);
  await rig.release(TOP, { value: { episodes: EPISODES } });
  assert.deepEqual((await rowsOf(rig)).map((r) => r[0]), ['The garden']);
  // ...and so does a late failure.
  await rig.set(TOP, hold, ok({ episodes: [EPISODES[2]] }));
  await rig.run(() => { Memory.refreshMemory(); Memory.refreshMemory(); });
  await rig.release(TOP, { reject: 'engine not ready' });
  assert.deepEqual((await rowsOf(rig)).map((r) => r[0]), ['Short answers']);
  assert.equal(await rig.text('memory-err'), '');
});

test('forgetting a memory through the dialog', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { [TOP]: ok({ episodes: EPISODES }) });
  await rig.run(() => document.getElementById('memory-toggle').click());
  const forget = (i) => rig.run((n) => document.querySelectorAll('#memory-list .memory-row button')[n].click(), i);
  const dialog = () => rig.run(() => [document.getElementById('forget-dialog').open, document.activeElement.id]);

  await forget(1);
  assert.deepEqual(await dialog(), [true, 'forget-cancel']);
  await rig.run(() => document.getElementById('forget-cancel').click());
  assert.equal((await dialog())[0], false);
  await rig.run(() => document.getElementById('forget-confirm').click());
  assert.deepEqual(await rig.calls('engine_call:memory/forget'), [], 'nothing to forget after Cancel');

  await rig.set('engine_call:memory/forget', ok({ error: 'no' }));
  await forget(1);
  await rig.run(() => document.getElementById('forget-confirm').click());
  assert.equal(await rig.text('forget-error'), 'The memory could not be forgotten. Please try again.');
  assert.equal((await dialog())[0], true, 'the dialog stays open');
  assert.deepEqual(await rig.run(() => [document.getElementById('forget-cancel').disabled, document.getElementById('forget-confirm').disabled]), [false, false]);

  await rig.set('engine_call:memory/forget', ok({ ok: true }));
  const reads = (await rig.calls(TOP)).length;
  await rig.run(() => document.getElementById('forget-confirm').click());
  assert.deepEqual((await rig.calls('engine_call:memory/forget')).map((c) => c.args.body), [{ episode_id: 'e-8' }, { episode_id: 'e-8' }]);
  assert.equal((await dialog())[0], false);
  assert.equal((await rig.calls(TOP)).length, reads + 1, 'the panel is read again');
  assert.equal((await rig.calls('engine_call:profile')).length, 2);
  assert.equal(await rig.run(() => Memory.forgetId), null);

  // The close event comes a moment after the dialog closed: a dialog opened for another memory
  // meanwhile keeps its memory.
  await forget(0);
  const kept = await rig.run(() => new Promise((resolve) => {
    const dialog = document.getElementById('forget-dialog');
    dialog.addEventListener('close', () => resolve(Memory.forgetId), { once: true });
    dialog.close();
    document.querySelectorAll('#memory-list .memory-row button')[1].click();
  }));
  assert.equal(kept, 'e-8');
});

test('a forget that runs keeps its dialog, and its reply ends only that dialog', async (t) => {
  const FORGET = 'engine_call:memory/forget';
  const rig = await openChat(open, t, bornStatus(), { [TOP]: ok({ episodes: EPISODES }), [FORGET]: hold });
  await rig.run(() => document.getElementById('memory-toggle').click());
  const forget = (i) => rig.run((n) => document.querySelectorAll('#memory-list .memory-row button')[n].click(), i);
  const dialog = () => rig.run(() => ({
    open: document.getElementById('forget-dialog').open,
    buttons: ['forget-cancel', 'forget-confirm'].map((id) => document.getElementById(id).disabled),
    error: document.getElementById('forget-error').textContent,
  }));

  await forget(0);
  await rig.page.click('#forget-confirm');
  await rig.settle();
  await rig.page.keyboard.press('Escape');
  await rig.settle();
  assert.deepEqual(await dialog(), { open: true, buttons: [true, true], error: '' }, 'Escape does not cancel a forget that runs');
  assert.equal(await rig.run(() => Memory.forgetId), 7);
  await rig.release(FORGET, { value: { ok: true } });
  assert.equal((await dialog()).open, false);

  // Should the dialog go anyway, a dialog opened for another memory is its own: the first
  // reply neither closes it, nor blames it, nor leaves its buttons off.
  const cases = [['a success', { value: { ok: true } }], ['a failure', { value: { error: 'no' } }]];
  for (const [name, answer] of cases) {
    await forget(0);
    await rig.run(() => document.getElementById('forget-confirm').click());
    await rig.run(() => document.getElementById('forget-dialog').close());
    await forget(1);
    assert.deepEqual(await dialog(), { open: true, buttons: [false, false], error: '' }, name);
    await rig.release(FORGET, answer);
    assert.deepEqual(await dialog(), { open: true, buttons: [false, false], error: '' }, name);
    assert.equal(await rig.run(() => Memory.forgetId), 'e-8', name);
    await rig.run(() => document.getElementById('forget-cancel').click());
  }
  assert.deepEqual((await rig.calls(FORGET)).map((c) => c.args.body.episode_id), [7, 7, 7]);
});

const fact = (id, kind, value, more = {}) => ({ id, kind, value, ...more });

test('facts you told me', async (t) => {
  const cases = [
    {
      name: 'on, with the shown list even when items differ',
      view: { enabled: true, setting: { source: 'default' }, count: 3, shown: [fact('f1', 'city', 'Lisbon', { previously: ['Porto', 'Faro'] }), fact('f2', 'pet_name', 'Miso', { previously: [] })], items: [fact('x', 'age', '40', { valid: true })] },
      rows: ['City: Lisbon (previously: Porto, Faro)', 'pet name: Miso'],
      count: ' · 2 facts kept',
      empty: '',
      toggle: ['true', 'profile-toggle on', 'remembering facts about you: on', false, 'click to turn it off — nothing new is kept, and what is already here stops being used'],
    },
    {
      name: 'on with an empty shown list: none, even with valid items',
      view: { enabled: true, shown: [], items: [fact('x', 'age', '40', { valid: true })] },
      rows: [],
      count: ' · 0 facts kept',
      empty: 'Nothing yet. I read what you say about yourself after we have talked, so a new fact turns up a little later, not while I am answering.',
    },
    {
      name: 'without shown the valid items; fixed at start',
      view: { enabled: true, setting: { source: 'override' }, items: [fact('a', 'age', '40', { valid: true }), fact('b', 'name', 'Ada', { valid: false })] },
      rows: ['Age: 40'],
      count: ' · 1 fact kept',
      empty: '',
      toggle: ['true', 'profile-toggle on', 'remembering facts about you: on', true, 'this was fixed when the application was started, so it cannot be changed here'],
    },
    {
      name: 'off with one fact kept',
      view: { enabled: false, count: 1, shown: [fact('a', 'age', '40')] },
      rows: [],
      count: '',
      empty: 'This is off, so I am not using what you told me and nothing new is kept. 1 fact is still in the being\'s file; turn the switch on to see it and let it back into our conversations.',
      toggle: ['false', 'profile-toggle', 'remembering facts about you: off', false, 'click to turn it on — what you tell me about yourself is kept here and used when we talk'],
    },
    {
      name: 'off with two kept',
      view: { enabled: false, count: '2' },
      rows: [],
      count: '',
      empty: 'This is off, so I am not using what you told me and nothing new is kept. 2 facts are still in the being\'s file; turn the switch on to see them and let them back into our conversations.',
    },
    {
      name: 'off with none kept, and a reply of the wrong shape',
      view: { enabled: 'yes', count: null, shown: 'f1' },
      rows: [],
      count: '',
      empty: 'This is off, so I keep no facts about you. Turn the switch on and what you tell me about yourself is kept here.',
    },
  ];
  const rig = await openChat(open, t);
  for (const c of cases) {
    await rig.run((v) => Memory.renderProfile(v), c.view);
    const got = await rig.run(() => {
      const toggle = document.getElementById('profile-switch');
      return {
        rows: Array.from(document.querySelectorAll('#profile-list .fact-row > div')).map((d) => d.textContent),
        count: document.getElementById('profile-count').textContent,
        empty: document.getElementById('profile-empty').textContent,
        toggle: [toggle.getAttribute('aria-checked'), toggle.className, toggle.textContent, toggle.disabled, toggle.title],
      };
    });
    assert.deepEqual(got.rows, c.rows, c.name);
    assert.equal(got.count, c.count, c.name);
    assert.equal(got.empty, c.empty, c.name);
    if (c.toggle) assert.deepEqual(got.toggle, c.toggle, c.name);
  }
});

test('striking out a fact keeps its id inside one path segment', async (t) => {
  const rig = await openChat(open, t);
  const view = { enabled: true, shown: [fact('a/b?c#d', 'city', 'Lisbon'), fact(42, 'age', '40'), fact('..', 'name', 'Ada'), fact(undefined, 'name', 'Bo')] };
  await rig.run((v) => Memory.renderProfile(v), view);
  assert.deepEqual(await rig.run(() => Array.from(document.querySelectorAll('#profile-list .fact-row')).map((r) => r.querySelectorAll('button').length)), [1, 1, 0, 0],
    'an id that cannot be one segment gets no button');
  await rig.set('engine_call:profile/a%2Fb%3Fc%23d/invalidate', ok({ error: 'gone already' }));
  await rig.set('engine_call:profile/42/invalidate', ok({ enabled: true, shown: [fact(42, 'age', '40')] }));
  await rig.run(() => document.querySelectorAll('#profile-list .fact-row button')[0].click());
  assert.equal(await rig.text('profile-err'), 'Error: gone already');
  assert.equal(await rig.run(() => document.querySelector('#profile-list .fact-row button').disabled), false);
  await rig.run(() => document.querySelectorAll('#profile-list .fact-row button')[1].click());
  assert.deepEqual((await rig.calls()).filter((c) => c.key.includes('invalidate')).map((c) => [c.args.route, c.args.body]),
    [['profile/a%2Fb%3Fc%23d/invalidate', {}], ['profile/42/invalidate', {}]]);
  assert.deepEqual(await rig.run(() => Array.from(document.querySelectorAll('#profile-list .fact-row > div')).map((d) => d.textContent)), ['Age: 40']);
});

test('the facts switch', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:profile': ok({ enabled: false, count: 0 }) });
  await rig.run(() => document.getElementById('memory-toggle').click());
  await rig.set('engine_call:settings', ok({ ok: true }));
  await rig.set('engine_call:profile', ok({ enabled: true, shown: [] }));
  await rig.run(() => document.getElementById('profile-switch').click());
  await rig.set('engine_call:settings', no('MIRVAL is restarting. Please wait.'));
  await rig.run(() => document.getElementById('profile-switch').click());
  assert.deepEqual((await rig.calls('engine_call:settings')).map((c) => c.args.body), [{ key: 'profile', value: 'on' }, { key: 'profile', value: 'off' }]);
  // The failure stays readable though the facts are read again after it.
  assert.equal(await rig.text('profile-err'), 'MIRVAL is restarting. Please wait.');
  assert.equal((await rig.calls('engine_call:profile')).length, 3);
  assert.equal(await rig.run(() => document.getElementById('profile-switch').disabled), false);

  await rig.set('engine_call:profile', no('engine not ready'));
  await rig.run(() => Memory.refreshProfile());
  assert.equal(await rig.text('profile-err'), 'The facts could not be read. Try Refresh.');
  assert.equal(await rig.text('profile-empty'), '');
});

const KEPT = { enabled: true, item: { episode_id: 12, text: 'Ask about the trip', date: '2026-02-27' } };

test('kept for later: continue carries an integer into the next turn', async (t) => {
  const rig = await openChat(open, t, bornStatus(), {
    'engine_call:continuity': ok(KEPT),
    'engine_call:continuity/continue': ok({ episode_id: '12', text: 'About the trip you planned:' }),
    engine_converse: ok(0),
  });
  await rig.run(() => document.getElementById('memory-toggle').click());
  assert.equal(await rig.text('later-item'), 'Ask about the trip2026-02-27ContinueDoneStrike out');
  assert.ok(await rig.visible('later-panel'));
  await rig.run(() => Array.from(document.querySelectorAll('#later-item button')).find((b) => b.textContent === 'Continue').click());
  assert.equal(await rig.run(() => document.getElementById('text').value), 'About the trip you planned:');
  assert.equal(await rig.text('continue-ref-text'), 'Continuing from: Ask about the trip');
  assert.ok(await rig.visible('continue-ref'));
  assert.ok(!(await rig.visible('memory-screen')), 'the panels close');
  assert.equal(await rig.run(() => document.activeElement.id), 'text');

  await rig.run(() => document.getElementById('compose').requestSubmit());
  await rig.run(() => send('and again'));
  const turns = (await rig.calls('engine_converse')).map((c) => c.args);
  assert.equal(turns[0].continueFrom, 12);
  assert.equal(typeof turns[0].continueFrom, 'number');
  assert.ok(!('continueFrom' in turns[1]), 'only the next turn carries it');
  assert.ok(!(await rig.visible('continue-ref')));
});

test('kept for later: a late Continue keeps what the person did meanwhile', async (t) => {
  const CONTINUE = 'engine_call:continuity/continue';
  const cases = [
    { name: 'nothing changed: the engine\'s text, the panels close', text: 'About the trip you planned:', panel: null },
    { name: 'a draft typed meanwhile stays', meanwhile: (rig) => rig.page.fill('#text', 'my own words'), text: 'my own words', panel: null },
    {
      name: 'a panel opened meanwhile stays open',
      meanwhile: (rig) => rig.run(() => openPanel('settings')),
      text: 'About the trip you planned:',
      panel: 'settings-screen',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { 'engine_call:continuity': ok(KEPT), [CONTINUE]: hold });
      await rig.run(() => document.getElementById('memory-toggle').click());
      await rig.run(() => Array.from(document.querySelectorAll('#later-item button')).find((b) => b.textContent === 'Continue').click());
      if (c.meanwhile) await c.meanwhile(rig);
      await rig.release(CONTINUE, { value: { episode_id: 12, text: 'About the trip you planned:' } });
      assert.equal(await rig.run(() => document.getElementById('text').value), c.text);
      assert.equal(await rig.text('continue-ref-text'), 'Continuing from: Ask about the trip', 'the continuing-from line is set in every case');
      assert.equal(await rig.run(() => continueFrom), 12);
      const shown = await rig.run(() => Array.from(document.querySelectorAll('aside.panel')).filter((p) => !p.classList.contains('hidden')).map((p) => p.id));
      assert.deepEqual(shown, c.panel ? [c.panel] : []);
    });
  }
});

test('kept for later: done, strike out, failures, nothing kept', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:continuity': ok(KEPT) });
  await rig.run(() => document.getElementById('memory-toggle').click());
  const press = (label) => rig.run((l) => Array.from(document.querySelectorAll('#later-item button')).find((b) => b.textContent === l).click(), label);

  await rig.set('engine_call:continuity/done', ok({ enabled: true, last_wrote: { text: 'Ask about the trip', date: '2026-02-27' } }));
  await press('Done');
  assert.equal(await rig.text('later-item'), 'Last time you wrote' + 'Ask about the trip' + '2026-02-27');
  assert.equal(await rig.run(() => document.querySelectorAll('#later-item button').length), 0);

  await rig.run((v) => Memory.renderLater(v), KEPT);
  await rig.set('engine_call:continuity/strike', ok({ enabled: true }));
  const facts = (await rig.calls('engine_call:profile')).length;
  await press('Strike out');
  assert.equal(await rig.text('later-empty'), 'Nothing is kept for later.');
  assert.equal((await rig.calls('engine_call:profile')).length, facts + 1, 'the facts are read again');
  assert.deepEqual((await rig.calls('engine_call:continuity/strike')).map((c) => c.args.body), [{ episode_id: 12 }]);

  await rig.run((v) => Memory.renderLater(v), KEPT);
  await rig.set('engine_call:continuity/done', ok({ error: 'that message moved on' }));
  const reads = (await rig.calls('engine_call:continuity')).length;
  await press('Done');
  assert.equal(await rig.text('later-err'), 'that message moved on');
  assert.equal((await rig.calls('engine_call:continuity')).length, reads + 1, 'the section is read again');

  await rig.set('engine_call:continuity', no('engine not ready'));
  await rig.run(() => Memory.refreshLater());
  assert.ok(!(await rig.visible('later-panel')), 'a failed read hides the section');
  await rig.run((v) => Memory.renderLater(v), { enabled: false, item: KEPT.item });
  assert.ok(!(await rig.visible('later-panel')));
});

test('the greeting, once per page load', async (t) => {
  const cases = [
    ['a greeting with its date', ok({ enabled: true, greet: true, greeting: 'Good to see you.', last_date: 'Tuesday' }), ['Good to see you.', 'Tuesday']],
    ['no greeting when the engine does not greet', ok({ enabled: true, greet: false, greeting: 'Hi' }), []],
    ['no greeting while continuity is off', ok({ enabled: false, greet: true, greeting: 'Hi' }), []],
    ['a failed read still welcomes', no('engine not ready'), ['Welcome back.']],
  ];
  for (const [name, answer, lines] of cases) {
    await t.test(name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { 'engine_call:continuity': answer });
      await rig.run(() => Memory.greetOnce());
      await rig.run(() => document.getElementById('memory-toggle').click());
      const shown = await rig.run(() => Array.from(document.querySelectorAll('#log .greeting, #log .greeting-date')).map((n) => n.textContent));
      assert.deepEqual(shown, lines);
      // The conversation screen asked once; the second call and the panel read ask no greeting.
      assert.equal((await rig.calls('engine_call:continuity')).length, 2);
    });
  }
});

test('keep for later under the person\'s message', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  await rig.run(() => { send('one'); });
  await rig.emit({ conversation: await rig.run(() => convId), seq: 1, line: { t: 'done', brain: 'local', said: 31 } });
  await rig.release('engine_converse', { value: 1 });
  await rig.run(() => { send('two'); });
  await rig.emit({ conversation: await rig.run(() => convId), seq: 1, line: { t: 'done', brain: 'local' } });
  await rig.release('engine_converse', { value: 1 });
  const rows = () => rig.run(() => Array.from(document.querySelectorAll('#log .keep-row')).map((r) => [r.previousElementSibling.textContent, r.textContent]));
  assert.deepEqual(await rows(), [['one', 'Keep for later']], 'only under a message whose id came');

  await rig.set('engine_call:continuity/keep', ok({ error: 'too long to keep' }), ok({ enabled: true, item: { episode_id: 31, text: 'one' } }));
  const click = () => rig.run(() => document.querySelector('#log .keep-row button').click());
  await click();
  assert.deepEqual(await rows(), [['one', 'Keep for latertoo long to keep']]);
  await rig.run(() => document.getElementById('memory-toggle').click());
  await click();
  assert.deepEqual(await rows(), [['one', 'Kept for later.']]);
  assert.deepEqual((await rig.calls('engine_call:continuity/keep')).map((c) => c.args.body), [{ episode_id: 31 }, { episode_id: 31 }]);
  assert.equal(await rig.text('later-item'), 'one' + 'ContinueDoneStrike out', 'the open panel shows what was kept');
});

test('the memory brief in the header', async (t) => {
  const rig = await openChat(open, t);
  for (const [brief, shown] of [[{ episodes: 1 }, 'remembers on its own · 1 memories'], [{}, 'remembers on its own · — memories'], [null, null]]) {
    await rig.draw(bornStatus({ memory_brief: brief }));
    assert.equal(await rig.visible('memory-brief'), shown !== null);
    assert.equal(await rig.text('memory-brief'), shown ?? '');
  }
});

test('facts and the kept message drop a reply that a newer read overtook', async (t) => {
  const sections = [
    ['engine_call:profile', 'refreshProfile', { enabled: true, shown: [fact('a', 'city', 'Old')] }, { enabled: true, shown: [fact('b', 'city', 'New')] }, 'profile-list', 'City: NewStrike out'],
    ['engine_call:continuity', 'refreshLater', { enabled: true, item: { episode_id: 1, text: 'Old' } }, { enabled: true, item: { episode_id: 2, text: 'New' } }, 'later-item', 'NewContinueDoneStrike out'],
  ];
  for (const [key, refresh, older, newer, box, shown] of sections) {
    const rig = await openChat(open, t);
    await rig.set(key, hold, ok(newer));
    await rig.run((f) => { Memory[f](); Memory[f](); }, refresh);
    await rig.release(key, { value: older });
    assert.equal(await rig.text(box), shown, refresh);
  }
});

// Megabytes in a memory's row kept the page from answering for minutes: a row holds a bounded
// leading part, cut with an ellipsis, never half a character.
test('long memories: each row shows its leading part, the panel stays usable', async (t) => {
  const MB6 = 6 * 1024 * 1024;
  const cases = [
    ...Array.from({ length: 10 }, (_, i) => ({ name: '6 MB, ' + i, head: 'ab'[i % 2], units: MB6, tail: '', shown: 'ab'[i % 2].repeat(1000) + '…' })),
    { name: 'exactly the bound stays whole', head: 'w', units: 1000, tail: '', shown: 'w'.repeat(1000) },
    { name: 'a character across the cut is left out whole', head: 'c', units: 999, tail: '😀 and more', shown: 'c'.repeat(999) + '…' },
  ];
  const rig = await openChat(open, t);
  // Built in the page: tens of megabytes need not cross to it.
  await rig.run((list) => {
    const episodes = list.map((c, i) => ({ id: i, text: c.head.repeat(c.units) + c.tail, role: 'you', strong: true }));
    window.__fake.set('engine_call:memory/top?limit=12', { value: { episodes } });
  }, cases);
  await rig.run(() => document.getElementById('memory-toggle').click());
  const rows = await rig.run(() => Array.from(document.querySelectorAll('#memory-list .memory-row')).map((row) =>
    [row.querySelector('.memory-text').textContent, row.querySelector('.memory-meta').textContent]));
  assert.equal(rows.length, cases.length);
  cases.forEach((c, i) => assert.deepEqual(rows[i], [c.shown, 'you●●●Forget'], c.name));

  await rig.run(() => document.querySelectorAll('#memory-list .memory-row button')[3].click());
  await rig.run(() => document.getElementById('forget-confirm').click());
  assert.deepEqual((await rig.calls('engine_call:memory/forget')).map((c) => c.args.body), [{ episode_id: 3 }]);
});
