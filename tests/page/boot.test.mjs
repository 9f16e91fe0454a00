import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, READY, usePages } from './harness.mjs';

const open = usePages();
const STARTING = { ready: false, error: null, warnings: [] };
const MODEL_START_FAILED =
  'The built-in model could not start. Your antivirus may have blocked it — see Settings → Help.';
const RESTARTING = 'MIRVAL is restarting. Please wait.';

test('boot outcomes', async (t) => {
  const cases = [
    {
      name: 'a second window keeps the shell sentence and asks nothing more',
      status: { ready: false, error: 'MIRVAL is already open in another window. Close this window and use the other one.' },
      state: { kind: 'warn', text: 'already open' },
      boot: 'MIRVAL is already open in another window. Close this window and use the other one.',
      retries: false,
    },
    {
      name: 'any other engine error becomes the fixed start failure',
      status: { ready: false, error: 'the engine stopped unexpectedly (exit code 9)' },
      state: { kind: 'bad', text: 'model unavailable' },
      boot: MODEL_START_FAILED,
      retries: false,
    },
    {
      name: 'a rejected engine_status is a start failure too',
      answer: no('the shell is gone'),
      state: { kind: 'bad', text: 'model unavailable' },
      boot: MODEL_START_FAILED,
      retries: false,
    },
    {
      name: 'a status route failing with an engine error is a start failure',
      status: READY,
      route: ok({ error: 'database locked' }),
      state: { kind: 'bad', text: 'model unavailable' },
      boot: MODEL_START_FAILED,
      retries: false,
    },
    {
      name: 'an engine still starting keeps the boot text and asks every 400 ms',
      status: STARTING,
      state: { kind: '', text: 'starting engine…' },
      boot: 'Starting the engine on this computer…',
      retries: true,
    },
    {
      name: 'a status refused while a backup or restore holds the engine waits as a start does',
      status: READY,
      route: no(RESTARTING),
      state: { kind: '', text: 'starting engine…' },
      boot: 'Starting the engine on this computer…',
      retries: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const answers = { engine_status: c.answer || ok(c.status) };
      if (c.route) answers['engine_call:status'] = c.route;
      const rig = await open(t, { answers });
      await rig.tick(4000);
      assert.deepEqual(await rig.state(), c.state);
      assert.equal(await rig.text('boot'), c.boot);
      assert.ok(await rig.visible('settings-toggle'));
      const asked = (await rig.calls('engine_status')).length;
      // Load, then 400, 800, ... 4000 ms: eleven asks while starting, one otherwise.
      assert.equal(asked, c.retries ? 11 : 1);
    });
  }
});

test('outside the shell the page says so and does not boot', async (t) => {
  const rig = await open(t, { bridge: false });
  assert.deepEqual(await rig.state(), { kind: 'bad', text: 'not inside the shell' });
  assert.equal(await rig.text('boot'), 'This page runs inside the MIRVAL shell (WebKitGTK). Open it there.');
});

test('ready engine: birth screen without a being, conversation with one, stream subscribed first', async (t) => {
  const unborn = await open(t, {
    answers: { engine_status: [ok(STARTING), ok(READY)], 'engine_call:status': ok({ born: false, natures: ['calm'] }) },
  });
  assert.ok(await unborn.visible('boot'));
  await unborn.tick(400);
  assert.ok(await unborn.visible('birth'));
  assert.deepEqual(await unborn.state(), { kind: 'ok', text: 'engine ready' });
  assert.equal(await unborn.run(() => window.__fake.listening('engine://converse')), 1);

  const born = await openChat(open, t);
  assert.ok(await born.visible('chat'));
  assert.ok(!(await born.visible('boot')));
  for (const id of ['vault-toggle', 'memory-toggle', 'settings-toggle']) assert.ok(await born.visible(id), id);
  assert.equal(await born.text('being-name'), 'Ada');
  assert.equal(await born.text('being-sub'), 'calm · MIRVAL');
  assert.equal(await born.run(() => window.__fake.listening('engine://converse')), 1);
});

// A page loaded afresh while being work holds the engine: during a restore's verify the engine
// still serves but the shell refuses its calls; during a backup's pause it is not ready either.
test('a page that boots while a backup or restore holds the engine boots once it is free', async (t) => {
  const cases = [
    ['during a restore\'s verify', [ok(READY)]],
    ['during a backup, before and while the engine is paused', [ok(READY), ok(STARTING), ok(STARTING), ok(READY)]],
  ];
  for (const [name, status] of cases) {
    await t.test(name, async (t) => {
      const rig = await open(t, { answers: { engine_status: status, 'engine_call:status': no(RESTARTING) } });
      await rig.tick(2000);
      assert.equal(await rig.text('boot'), 'Starting the engine on this computer…');
      assert.ok(await rig.visible('boot'));
      await rig.set('engine_call:status', ok(bornStatus()));
      await rig.tick(400);
      assert.ok(await rig.visible('chat'));
      assert.ok(!(await rig.visible('boot')));
      assert.equal(await rig.text('being-name'), 'Ada');
      assert.equal(await rig.run(() => window.__fake.listening('engine://converse')), 1);
    });
  }
});

test('the status poll', async (t) => {
  // Boot asks once, and so do the machine check and the This computer screen, which stop when
  // the status names no graphics card and no mode.
  const polls = async (rig) => (await rig.calls('engine_call:status')).length - 3;

  await t.test('one request at a time; the next one 1 s after the last ended', async (t) => {
    const rig = await openChat(open, t);
    await rig.set('engine_call:status', hold);
    await rig.tick(1000);
    assert.equal(await polls(rig), 1);
    await rig.tick(5000);
    assert.equal(await polls(rig), 1, 'a slow poll delays the next one');
    await rig.set('engine_call:status', ok(bornStatus()));
    // The machine check's and the This computer screen's requests were held first.
    for (let i = 0; i < 3; i++) await rig.release('engine_call:status', ok(bornStatus()));
    await rig.tick(999);
    assert.equal(await polls(rig), 1);
    await rig.tick(1);
    assert.equal(await polls(rig), 2);
  });

  await t.test('nothing is asked while hidden or during a transfer', async (t) => {
    const rig = await openChat(open, t);
    await rig.run(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    });
    await rig.tick(3000);
    assert.equal(await polls(rig), 0);
    await rig.run(() => {
      delete document.visibilityState;
      document.documentElement.dataset.beingTransfer = 'true';
    });
    await rig.tick(3000);
    assert.equal(await polls(rig), 0);
    await rig.run(() => { document.documentElement.dataset.beingTransfer = 'false'; });
    await rig.tick(1000);
    assert.equal(await polls(rig), 1);
  });

  await t.test('a reply that returns after a transfer began is not drawn', async (t) => {
    const rig = await openChat(open, t);
    await rig.set('engine_call:status', hold);
    await rig.tick(1000);
    await rig.run(() => { document.documentElement.dataset.beingTransfer = 'true'; });
    for (let i = 0; i < 3; i++) await rig.release('engine_call:status', ok(bornStatus({ degradation: 'D1' })));
    assert.equal((await rig.state()).text, 'ready · graphics card');
  });

  await t.test('a new summary revision replays its last event once; a failed poll goes on', async (t) => {
    const summary = (revision) => bornStatus({
      summary: { revision, last_event: { t: 'event', type: 'memory.summary', ok: true } },
    });
    const rig = await openChat(open, t, bornStatus(), {});
    const quiet = ok(bornStatus());
    await rig.set('engine_call:status', quiet, quiet, ok(summary(3)), ok(summary(3)), no('engine not ready'), ok(summary(4)));
    await rig.tick(4000);
    const said = (await rig.notes()).filter(([, text]) => text === 'the being wrote a summary of your conversation so far');
    assert.equal(said.length, 2);
    assert.equal(await polls(rig), 4);
  });
});

test('a status poll that brings nothing new changes nothing on the page', async (t) => {
  // Every write costs the web view a layout and a repaint, once a second for as long as the page
  // is open: a value written again unchanged, or a class set that it already has, is no change.
  const unborn = {
    born: false, natures: ['curious'], machine: { runs_on: 'processor' },
    local_brain: { state: 'ready', answering: 'model', model: 'qwen-7b' }, summary: { revision: 0 },
  };
  const cases = [
    ['the birth screen', unborn],
    ['the birth screen with the mode this computer runs in', { ...unborn, mode: {
      mode: 'cpu', model: 'small-1b', introduced: true, local_converses: true, needs_key: false,
      chosen_by: 'computer', reason: 'the stand-in\'s choice',
    } }],
    ['the conversation', bornStatus({ memory_brief: { episodes: 2 } })],
    ['the conversation while the local model downloads', bornStatus({
      local_brain: { state: 'loading', phase: 'downloading', model: 'qwen-7b', download: { total: 100, received: 40 } },
    })],
  ];
  for (const [name, status] of cases) {
    await t.test(name, async (t) => {
      const rig = await openChat(open, t, status);
      await rig.tick(1500);
      await rig.run(() => {
        window.__changes = [];
        new MutationObserver((records) => {
          for (const r of records) {
            if (r.type === 'attributes' && r.target.getAttribute(r.attributeName) === r.oldValue) continue;
            const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
            window.__changes.push(r.type + ' ' + (node.id || node.className || node.tagName));
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeOldValue: true });
      });
      const before = (await rig.calls('engine_call:status')).length;
      // Long enough for the This computer check (every 5 s) to come twice as well.
      await rig.tick(11000);
      assert.ok((await rig.calls('engine_call:status')).length >= before + 11);
      assert.deepEqual(await rig.run(() => window.__changes), []);
      await rig.assertClean();
    });
  }
});

test('engine replies of the wrong shape never break the page', async (t) => {
  const odd = {
    born: true, name: 7, nature: null, edition: ['x'], brains: 'claude', mode: 5, machine: 'fast',
    local_brain: [], summary: null, degradation: 3, reason: {}, memory_brief: 'many', closed: 'yes',
  };
  const rig = await openChat(open, t, odd);
  await rig.set('engine_call:status', ok(null), ok([1, 2]), ok('text'));
  await rig.tick(3000);
  assert.ok(await rig.visible('chat'));
  assert.equal(await rig.text('role-speaks'), 'speaking —');
  assert.equal(await rig.text('set-name'), '—');
  assert.equal(await rig.text('local-model'), 'No local model configured');
});
