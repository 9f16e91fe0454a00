import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';
import { requestsAt } from './polls.mjs';

const open = usePages();
const OWN_ACCOUNT = 'your own AI account (Claude, Gemini or ChatGPT API key)';
const KEY_NOT_PLAN = 'A subscription such as ChatGPT Plus or Claude Pro is not enough — you need an API key.';
const CHECKS = 'A small model on this computer checks the answers.';
const NOT_CHECKED = 'Answers are not checked on this computer.';
const CHANGE_CONFIRM =
  'Changing the mode is meant for testing. It takes effect the next time MIRVAL starts, and it may download another model. Change it?';
const STOPPED_ENGINE = ok({ ready: false, error: 'the engine stopped', warnings: [] });
// No graphics facts: the machine check asks once at the start and then leaves the status alone.
const withMode = (mode) => ({ machine: { runs_on: 'processor' }, mode });
const NEW_MODE = { mode: 'cpu', model: 'small-1b', introduced: false, local_converses: true, chosen_by: 'computer' };

function page(t, status, more = {}) {
  return open(t, { answers: { engine_status: STOPPED_ENGINE, 'engine_call:status': ok(status), ...more } });
}

const card = (rig) =>
  rig.run(() => {
    const get = (id) => document.getElementById(id);
    return {
      shown: !get('this-computer').classList.contains('hidden'),
      facts: get('this-computer-facts').textContent,
      mode: get('this-computer-mode').textContent,
      download: get('this-computer-download').textContent,
      go: get('this-computer-go').textContent,
      vault: !get('this-computer-vault').classList.contains('hidden'),
    };
  });

async function shown(t, mode) {
  const rig = await page(t, withMode({ introduced: false, ...mode }));
  await rig.tick(800);
  return card(rig);
}

test('the facts line', async (t) => {
  const cases = [
    [{ ram_gb: 15.6, cores: 8, avx2: false, card: 'RTX 4060', vram_mib: 8192 }, 'Memory: 16 GB · Processor: 8 cores (without AVX2) · Graphics card: RTX 4060 (8 GB)'],
    [{ cores: 4, avx2: true, builtin: ['UHD 620', 'Iris Xe'] }, 'Processor: 4 cores · Graphics: UHD 620, Iris Xe (built in)'],
    [{ card: 'GT 710', vram_mib: 0, builtin: ['UHD 620'] }, 'Graphics card: GT 710'],
    [{ ram_gb: 8, builtin: [] }, 'Memory: 8 GB · Graphics card: none found'],
    [undefined, 'Graphics card: none found'],
  ];
  for (const [computer, facts] of cases) {
    await t.test(facts, async (t) => {
      assert.equal((await shown(t, { mode: 'gpu', computer })).facts, facts);
    });
  }
});

test('the mode sentence', async (t) => {
  const cases = [
    ['the engine\'s own sentence wins', { mode: 'gpu', message: 'Your card is fast.' }, 'Your card is fast.'],
    ['graphics card', { mode: 'gpu' }, 'MIRVAL will answer on your graphics card.'],
    ['processor', { mode: 'cpu' }, 'MIRVAL will answer on this computer\'s processor, with a smaller model made for it.'],
    [
      'cloud for want of memory, with a checking model',
      { mode: 'cloud', memory_short: true, download_mb: 700 },
      `The built-in model needs 16 GB of memory, so on this computer MIRVAL talks through ${OWN_ACCOUNT}. ${KEY_NOT_PLAN} ${CHECKS}`,
    ],
    [
      'cloud below the local minimum, nothing checks',
      { mode: 'cloud', download_mb: 0 },
      `This computer is below what a local conversation model needs, so MIRVAL talks through ${OWN_ACCOUNT} — add it in the Vault. ${KEY_NOT_PLAN} ${NOT_CHECKED}`,
    ],
    [
      'cloud only',
      { mode: 'unsupported', download_mb: 900 },
      `This computer is below what MIRVAL's own model needs, so nothing will be downloaded. You can still talk through ${OWN_ACCOUNT} — add it in the Vault. ${KEY_NOT_PLAN} ${NOT_CHECKED}`,
    ],
  ];
  for (const [name, mode, sentence] of cases) {
    await t.test(name, async (t) => {
      assert.equal((await shown(t, mode)).mode, sentence);
    });
  }
});

test('the download sentence, the main button and the way to the Vault', async (t) => {
  const cases = [
    ['5200 MB with a model name', { mode: 'gpu', model: 'qwen-7b', confirm: true, download_mb: 5200 }, 'Next, MIRVAL downloads its model (qwen-7b): about 5.2 GB.', 'Start the download', false],
    ['900 MB without a name', { mode: 'cpu', confirm: true, download_mb: 900 }, 'Next, MIRVAL downloads its model: about 900 MB.', 'Start the download', false],
    ['nothing to download', { mode: 'cpu', confirm: true, download_mb: 0 }, 'Nothing will be downloaded.', 'Start the download', false],
    ['said only while a download waits', { mode: 'cloud', download_mb: 5200, needs_key: true }, '', 'Got it', true],
  ];
  for (const [name, mode, download, go, vault] of cases) {
    await t.test(name, async (t) => {
      const c = await shown(t, mode);
      assert.deepEqual([c.shown, c.download, c.go, c.vault], [true, download, go, vault]);
    });
  }
});

test('when the screen asks for the status', async (t) => {
  const cases = [
    { name: 'at 800 ms, then every 5 s', status: withMode(null), times: [0, 800, 5000, 5800, 10800], want: { 0: 1, 800: 1, 5800: 1, 10800: 1 } },
    { name: 'every 1.5 s while a download waits', status: withMode({ mode: 'gpu', confirm: true }), times: [0, 800, 2300, 3800], want: { 0: 1, 800: 1, 2300: 1, 3800: 1 } },
    {
      name: 'every 5 s after a failure',
      // The machine check takes the first reply and is done; this screen's first request fails.
      answer: [ok({ machine: { runs_on: 'processor' } }), no('engine not ready'), ok(withMode(null))],
      times: [0, 800, 2300, 5800, 10800],
      want: { 0: 1, 800: 1, 5800: 1, 10800: 1 },
    },
    { name: 'an engine without modes: once, never again', status: { machine: { runs_on: 'processor' } }, times: [0, 800, 5800, 30000], want: { 0: 1, 800: 1 } },
    // Put off at 800, 1800 and 2800; at 4800 it asks, with the machine check's pass of 4000.
    { name: 'put off in 1 s steps during a transfer', status: withMode(null), transfer: true, times: [0, 800, 1800, 3000, 3800], want: {}, then: { 1000: 2 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await open(t, { answers: { engine_status: STOPPED_ENGINE, 'engine_call:status': c.answer || ok(c.status) } });
      if (c.transfer) await rig.run(() => { document.documentElement.dataset.beingTransfer = 'true'; });
      assert.deepEqual(await requestsAt(rig, c.times), c.want);
      if (c.then) {
        await rig.run(() => { document.documentElement.dataset.beingTransfer = 'false'; });
        assert.deepEqual(await requestsAt(rig, [1000]), c.then);
      }
      const c2 = await card(rig);
      assert.equal(c2.shown, !!(c.status && c.status.mode && c.status.mode.confirm), 'a null mode shows nothing');
    });
  }
});

test('Got it dismisses the screen until the mode, its model or its switch changes', async (t) => {
  const rig = await page(t, withMode(NEW_MODE));
  await rig.tick(800);
  assert.equal((await card(rig)).shown, true);
  await rig.page.click('#this-computer-go');
  await rig.settle();
  assert.equal((await card(rig)).shown, false);
  assert.equal((await rig.calls('engine_call:mode/seen')).length, 1, 'the engine counts the mode as introduced');
  await rig.tick(5000);
  assert.equal((await card(rig)).shown, false, 'the same mode is not shown again');

  await rig.set('engine_call:status', ok(withMode({ ...NEW_MODE, introduced: true, switched: true })));
  await rig.tick(5000);
  assert.equal((await card(rig)).shown, true, 'a switch brings it back');
  await rig.page.click('#this-computer-go');
  await rig.set('engine_call:status', ok(withMode({ ...NEW_MODE, introduced: true, switched: true, model: 'small-3b' })));
  await rig.tick(5000);
  const back = await card(rig);
  assert.equal(back.shown, true, 'and so does another model');
  assert.equal((await rig.calls('engine_call:mode/seen')).length, 1, 'an introduced mode is not reported again');
});

test('the go-ahead for a download', async (t) => {
  const cases = [
    { name: 'accepted', answer: ok({ ok: true }), shown: false, err: '' },
    { name: 'an engine refusal', answer: ok({ error: 'no space left' }), shown: true, err: 'The download could not be started: no space left' },
    { name: 'a shell refusal', answer: no('engine not ready'), shown: true, err: 'The download could not be started: engine not ready' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await page(t, withMode({ mode: 'gpu', confirm: true, download_mb: 5200, introduced: true }), { 'engine_call:mode/confirm': c.answer });
      await rig.tick(800);
      await rig.page.click('#this-computer-go');
      await rig.settle();
      assert.equal((await rig.calls('engine_call:mode/confirm')).length, 1);
      assert.equal((await card(rig)).shown, c.shown);
      assert.equal(await rig.text('this-computer-err'), c.err);
      assert.equal(await rig.run(() => document.getElementById('this-computer-go').disabled), false);
    });
  }
});

test('a go-ahead answered after the card turned to another mode leaves that card alone', async (t) => {
  const cases = [
    { name: 'accepted', answer: { value: { ok: true } } },
    { name: 'refused', answer: { value: { error: 'no space left' } } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await page(t, withMode({ mode: 'gpu', confirm: true, download_mb: 5200, introduced: true }), { 'engine_call:mode/confirm': hold });
      await rig.tick(800);
      await rig.page.click('#this-computer-go');
      await rig.set('engine_call:status', ok(withMode(NEW_MODE)));
      await rig.tick(1500);
      assert.equal((await card(rig)).go, 'Got it', 'the card shows the new mode');
      await rig.release('engine_call:mode/confirm', c.answer);
      const after = await card(rig);
      assert.equal(after.shown, true);
      assert.equal(after.mode, 'MIRVAL will answer on this computer\'s processor, with a smaller model made for it.');
      assert.equal(await rig.text('this-computer-err'), '');
      assert.equal((await rig.calls('engine_call:mode/seen')).length, 0, 'the new mode was not read yet');
      assert.equal(await rig.run(() => document.getElementById('this-computer-go').disabled), false);
    });
  }
});

test('Open the Vault: the card goes unless a download waits for its go-ahead', async (t) => {
  for (const confirm of [false, true]) {
    await t.test(confirm ? 'a download waits' : 'a key is missing', async (t) => {
      const rig = await openChat(open, t, bornStatus({ mode: { mode: 'cloud', needs_key: true, local_converses: false, confirm } }));
      await rig.tick(800);
      await rig.page.click('#this-computer-vault');
      await rig.settle();
      assert.equal(await rig.visible('vault'), true);
      assert.equal((await card(rig)).shown, confirm);
    });
  }
});

test('the mode row in Settings', async (t) => {
  const rig = await page(t, withMode({ mode: 'cpu', chosen_by: 'speed', reason: 'the card was too slow', introduced: true }), {
    'engine_call:mode/choose': ok({ mode: { next_start: 'cloud' } }),
  });
  await rig.run(() => {
    const box = document.createElement('div');
    box.id = 'settings';
    document.getElementById('settings-screen').append(box, document.createElement('p'));
  });
  await rig.tick(800);
  const row = () => rig.run(() => ({
    after: document.getElementById('settings').nextElementSibling.id,
    now: document.getElementById('mode-now').textContent,
    choice: document.getElementById('mode-choice').value,
    options: Array.from(document.querySelectorAll('#mode-choice option')).map((o) => [o.value, o.textContent]),
    note: document.getElementById('mode-note').textContent,
  }));
  assert.deepEqual(await row(), {
    after: 'mode-row',
    now: 'Now: processor (chosen by this computer: the card was too slow).',
    choice: '',
    options: [['', 'chosen by this computer'], ['gpu', 'graphics card'], ['cpu', 'processor'], ['cloud', 'your own cloud AI'], ['unsupported', 'cloud AI only, no local model']],
    note: '',
  });

  const asked = [];
  const answer = (accept) => rig.page.once('dialog', (d) => {
    asked.push(d.message());
    if (accept) d.accept();
    else d.dismiss();
  });
  answer(false);
  await rig.page.click('#settings-toggle');
  await rig.page.selectOption('#mode-choice', 'gpu');
  await rig.settle();
  assert.equal((await row()).choice, '', 'declined: put back');
  assert.equal((await rig.calls('engine_call:mode/choose')).length, 0);

  answer(true);
  await rig.page.selectOption('#mode-choice', 'cloud');
  await rig.settle();
  assert.deepEqual(asked, [CHANGE_CONFIRM, CHANGE_CONFIRM]);
  assert.equal((await row()).note, 'From the next start: your own cloud AI.');

  await rig.set('engine_call:mode/choose', ok({ mode: { next_start: null } }));
  await rig.page.selectOption('#mode-choice', '');
  await rig.settle();
  assert.equal(asked.length, 2, 'the computer\'s own choice is not asked about');
  assert.equal((await row()).note, 'From the next start: chosen by this computer.');
  assert.deepEqual((await rig.calls('engine_call:mode/choose')).map((c) => c.args.body), [{ mode: 'cloud' }, { mode: null }]);

  await rig.set('engine_call:mode/choose', ok({ error: 'settings are read-only' }));
  answer(true);
  await rig.page.selectOption('#mode-choice', 'unsupported');
  await rig.settle();
  assert.equal((await row()).note, 'The mode could not be saved: settings are read-only');

  // Set by hand: the row says so and the select follows, unless it has the focus.
  await rig.set('engine_call:status', ok(withMode({ mode: 'gpu', chosen_by: 'settings', introduced: true })));
  await rig.run(() => document.getElementById('mode-choice').blur());
  await rig.tick(5000);
  assert.deepEqual([(await row()).now, (await row()).choice], ['Now: graphics card (set by hand).', 'gpu']);
});

test('two mode choices answered out of order: the note names the latest', async (t) => {
  const CHOOSE = 'engine_call:mode/choose';
  for (const [name, late] of [['a late success', { value: { mode: { next_start: 'cloud' } } }], ['a late failure', { reject: 'engine not ready' }]]) {
    await t.test(name, async (t) => {
      const rig = await page(t, withMode({ mode: 'cpu', chosen_by: 'computer', introduced: true }), {
        [CHOOSE]: [hold, ok({ mode: { next_start: null } })],
      });
      await rig.run(() => document.getElementById('settings-toggle').click());
      await rig.tick(800);
      rig.page.once('dialog', (d) => d.accept());
      await rig.page.selectOption('#mode-choice', 'cloud');
      await rig.page.selectOption('#mode-choice', '');
      await rig.settle();
      assert.equal(await rig.text('mode-note'), 'From the next start: chosen by this computer.');
      await rig.release(CHOOSE, late);
      assert.equal(await rig.text('mode-note'), 'From the next start: chosen by this computer.');
      assert.deepEqual((await rig.calls(CHOOSE)).map((c) => c.args.body), [{ mode: 'cloud' }, { mode: null }]);
    });
  }
});

test('the card on screen follows each check: a download that no longer waits is not offered', async (t) => {
  const waiting = { mode: 'gpu', model: 'qwen-7b', confirm: true, download_mb: 5200, introduced: true, local_converses: true };
  const rig = await page(t, withMode(waiting));
  await rig.tick(800);
  assert.deepEqual([(await card(rig)).go, (await card(rig)).download], ['Start the download', 'Next, MIRVAL downloads its model (qwen-7b): about 5.2 GB.']);
  // The go-ahead came from elsewhere; the mode is no longer due, yet the card was not dismissed.
  await rig.set('engine_call:status', ok(withMode({ ...waiting, confirm: false, computer: { ram_gb: 32 } })));
  await rig.tick(1500);
  const now = await card(rig);
  assert.deepEqual([now.shown, now.go, now.download, now.facts], [true, 'Got it', '', 'Memory: 32 GB · Graphics card: none found']);
  await rig.page.click('#this-computer-go');
  await rig.settle();
  assert.equal((await card(rig)).shown, false);
  assert.equal((await rig.calls('engine_call:mode/confirm')).length, 0, 'Got it starts no download');
});
