import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const MODEL_START_FAILED =
  'The built-in model could not start. Your antivirus may have blocked it — see Settings → Help.';

test('number texts', async (t) => {
  const rig = await openChat(open, t);
  const table = [
    ['dataSize', [4321000000], '4.32 GB'],
    ['dataSize', [999999999], '1000.0 MB'],
    ['dataSize', [1500], '2 kB'],
    ['dataSize', [999.2], '1000 B'],
    ['speedText', [12500000], '12.5 MB/s'],
    ['speedText', [0], ''],
    ['leftText', [87], 'about 85 seconds left'],
    ['leftText', [3], 'about 5 seconds left'],
    ['leftText', [100], 'about 2 minutes left'],
    ['leftText', [5399], 'about 90 minutes left'],
    ['leftText', [7000], 'about 1.9 hours left'],
    ['leftText', [3600 * 1.0], 'about 60 minutes left'],
    ['leftText', [5400], 'about 1.5 hours left'],
    ['leftText', [-1], ''],
    ['againText', [45, 3], 'It tries again by itself in 45 seconds. Attempt 4.'],
    ['againText', [75, 1], 'It tries again by itself in about 1 minute.'],
    ['againText', [300, 2], 'It tries again by itself in about 5 minutes. Attempt 3.'],
    ['againText', [null, 2], ''],
    ['downloadNumbers', [{ total: 4321000000, received: 1000000000, speed_bps: 12500000, eta_s: 100 }, 0.2314],
      '23 % · 1.00 GB of 4.32 GB · 12.5 MB/s · about 2 minutes left'],
    ['downloadNumbers', [{ total: 4321000000 }, null], '4.32 GB in total · measuring the speed…'],
    ['downloadNumbers', [{ received: 2500 }, null], '3 kB so far · measuring the speed…'],
    ['downloadNumbers', [{ total: 'lots', received: null, eta_s: Infinity }, null], 'measuring the speed…'],
  ];
  const got = await rig.run((rows) => rows.map(([fn, args]) => window[fn](...args)), table);
  assert.deepEqual(got, table.map((row) => row[2]));
});

const downloading = (download, extra = {}) => ({ phase: 'downloading', state: 'loading', model: 'qwen-7b', download, ...extra });
const GB1 = 1000000000;
const TOTAL = 4321000000;

test('the card and the pill for each model status', async (t) => {
  const cases = [
    {
      name: 'a download under way',
      lb: downloading({ total: TOTAL, received: GB1, progress: 0.2314, speed_bps: 12500000, eta_s: 100 }),
      card: ['Getting the model for this computer', '23 % · 1.00 GB of 4.32 GB · 12.5 MB/s · about 2 minutes left',
        'This happens once. If you close the window it continues where it stopped.'],
      buttons: [false, false],
      bar: '23%',
      pill: ['waiting', 'qwen-7b Downloading model… 23 % · 1.00 GB / 4.32 GB · 3.32 GB remaining'],
    },
    {
      name: 'the whole file arrived',
      lb: downloading({ total: TOTAL, received: TOTAL, progress: 1 }),
      card: ['Checking the file that arrived', 'The whole file is here; making sure it is the right one.',
        'This happens once. If you close the window it continues where it stopped.'],
      buttons: [false, false],
      bar: '100%',
      pill: ['waiting', 'qwen-7b Preparing downloaded model…'],
    },
    {
      name: 'a failed download that tries again by itself',
      lb: { phase: 'failed', state: 'failed', model: 'qwen-7b', retry_in_s: 45,
        download: { state: 'failed', error: 'the server closed the connection', total: TOTAL, received: GB1, progress: 0.2314, retry_in_s: 45, failures: 3 } },
      card: ['The model could not be fetched',
        'the server closed the connection · 1.00 GB of 4.32 GB is already here — a new attempt continues from there',
        'It tries again by itself in 45 seconds. Attempt 4.'],
      buttons: [true, false],
      bar: '23%',
      bad: true,
      pill: ['bad', 'qwen-7b degraded — model download failed · trying again in a moment'],
    },
    {
      name: 'failed without a retry time',
      lb: { phase: 'failed', state: 'failed', error: 'model download failed: disk full', download: { state: 'failed' } },
      card: ['The model could not be fetched', 'the connection did not hold', 'Check this computer\'s connection, then start it again.'],
      buttons: [true, false],
      bar: '0%',
      bad: true,
      pill: ['bad', 'qwen-7b degraded — model download failed: disk full'],
    },
    {
      name: 'downloading and marked failed: busy texts with Try again',
      lb: downloading({ state: 'failed', total: TOTAL, received: GB1, progress: 0.5 }),
      card: ['Getting the model for this computer', '50 % · 1.00 GB of 4.32 GB · measuring the speed…',
        'This happens once. If you close the window it continues where it stopped.'],
      buttons: [true, false],
      bar: '50%',
      bad: true,
      pill: ['waiting', 'qwen-7b Downloading model… 50 % · 1.00 GB / 4.32 GB · 3.32 GB remaining'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t);
      await rig.draw(bornStatus({ local_brain: c.lb }));
      assert.ok(await rig.visible('model-card'));
      assert.deepEqual(await Promise.all(['model-card-title', 'model-card-numbers', 'model-card-why'].map((id) => rig.text(id))), c.card);
      assert.deepEqual([await rig.visible('model-retry'), await rig.visible('model-hide')], c.buttons);
      assert.equal(await rig.run(() => document.getElementById('model-bar-fill').style.width), c.bar);
      assert.equal(await rig.run(() => document.getElementById('model-card').classList.contains('bad')), !!c.bad);
      const pill = await rig.run(() => {
        const p = document.getElementById('local-model');
        return [['waiting', 'warn', 'bad'].find((k) => p.classList.contains(k)) || '', p.textContent];
      });
      assert.deepEqual(pill, c.pill);
    });
  }
});

test('the pill when nothing downloads', async (t) => {
  // The conversation screen opened with the model's name, so every label carries it.
  const cases = [
    [{ state: 'ready', answering: 'model', model: 'qwen-7b' }, {}, ['', 'qwen-7b ready · graphics card']],
    [{ state: 'ready', answering: 'model' }, { mode: { local_converses: false } }, ['', 'qwen-7b checks answers · graphics card']],
    [{ state: 'loading', progress: 0.456 }, {}, ['waiting', 'qwen-7b loading 46%']],
    [{ state: 'loading' }, {}, ['waiting', 'qwen-7b loading …']],
    [{ state: 'failed', retry_in_s: 120 }, {}, ['bad', 'qwen-7b ' + MODEL_START_FAILED + ' · retry in ~2 min']],
    [{ state: 'ready', answering: 'stub' }, {}, ['bad', 'qwen-7b degraded — canned replies, not the model']],
    [{ state: 'idle' }, {}, ['waiting', 'qwen-7b idle']],
    [{ state: 'stopped' }, {}, ['warn', 'qwen-7b stopped']],
    [{ state: 'sleeping' }, {}, ['waiting', 'qwen-7b sleeping']],
    [{ state: 'ready', variants: ['cpu', 'vulkan'], runtime_missing: ['vulkan', 'cpu'] }, {}, ['bad', MODEL_START_FAILED]],
    [undefined, { mode: { local_converses: false } }, ['waiting', 'no model on this computer — you talk through your own cloud AI']],
    [undefined, {}, ['waiting', 'No local model configured']],
  ];
  const rig = await openChat(open, t);
  for (const [lb, extra, expected] of cases) {
    await rig.draw(bornStatus({ local_brain: lb, ...extra }));
    const pill = await rig.run(() => {
      const p = document.getElementById('local-model');
      return [['waiting', 'warn', 'bad'].find((k) => p.classList.contains(k)) || '', p.textContent];
    });
    assert.deepEqual(pill, expected, JSON.stringify(lb));
  }
  assert.ok(!(await rig.visible('model-card')), 'no download was seen, so no card');
});

test('the card after the download: Hide, and back when a download fails again', async (t) => {
  const rig = await openChat(open, t);
  await rig.draw(bornStatus({ local_brain: downloading({ total: TOTAL, received: GB1 }) }));
  await rig.draw(bornStatus({ local_brain: { state: 'loading' } }));
  assert.equal(await rig.text('model-card-numbers'), 'Starting it up — this takes a moment.');
  await rig.draw(bornStatus({ local_brain: { state: 'ready', answering: 'model' } }));
  assert.equal(await rig.text('model-card-title'), 'The model is on this computer');
  assert.equal(await rig.text('model-card-numbers'), 'Ready — it answers here and checks what was said.');
  assert.equal(await rig.text('model-card-why'), 'Nothing is left to download. You can hide this.');
  assert.ok(await rig.visible('model-hide'));
  await rig.page.click('#model-hide');
  await rig.draw(bornStatus({ local_brain: { state: 'ready', answering: 'model' } }));
  assert.ok(!(await rig.visible('model-card')));
  await rig.draw(bornStatus({ local_brain: { phase: 'failed', state: 'failed', download: { state: 'failed' } } }));
  assert.ok(await rig.visible('model-card'));
});

test('the shell notice before the engine answers, dropped once the engine reports', async (t) => {
  const cases = [
    [null, 'measuring the speed…', 'local model Downloading model… · waiting for progress'],
    [TOTAL, '4.32 GB in total · measuring the speed…', 'local model Downloading model… · 4.32 GB total · waiting for progress'],
  ];
  for (const [total, numbers, pill] of cases) {
    await t.test('total ' + total, async (t) => {
      const rig = await open(t, { answers: { engine_status: ok({ ready: false, error: null, warnings: [], download_start: { total } }) } });
      assert.ok(await rig.visible('model-card'));
      assert.equal(await rig.text('model-card-title'), 'Getting the model for this computer');
      assert.equal(await rig.text('model-card-numbers'), numbers);
      assert.ok(!(await rig.visible('model-bar')));
      assert.equal(await rig.text('local-model'), pill);
      await rig.draw({ local_brain: { state: 'idle' } });
      await rig.draw({ local_brain: { state: 'unknown' } });
      assert.equal(await rig.text('local-model'), 'local model unknown', 'the notice is not used again');
    });
  }
});

test('Try again', async (t) => {
  const failed = { phase: 'failed', state: 'failed', download: { state: 'failed', total: TOTAL, received: GB1 } };
  const rig = await openChat(open, t, bornStatus({ local_brain: failed }), {
    'engine_call:model/retry': [ok({ error: 'a download is already running' }), ok({ local_brain: downloading({ total: TOTAL, received: GB1, progress: 0.25 }) })],
  });
  await rig.page.click('#model-retry');
  await rig.settle();
  assert.equal(await rig.text('model-card-err'), 'It could not be started again: Error: a download is already running');
  assert.equal(await rig.run(() => document.getElementById('model-retry').disabled), false);
  await rig.page.click('#model-retry');
  await rig.settle();
  assert.equal(await rig.text('model-card-err'), '');
  assert.equal(await rig.text('model-card-title'), 'Getting the model for this computer');
  assert.equal(await rig.text('local-model'), 'qwen-7b Downloading model… 25 % · 1.00 GB / 4.32 GB · 3.32 GB remaining');
  assert.equal((await rig.calls('engine_call:model/retry')).length, 2);
});

test('a shell refusal of Try again stays plain text', async (t) => {
  const failed = { phase: 'failed', state: 'failed', download: { state: 'failed' } };
  const rig = await openChat(open, t, bornStatus({ local_brain: failed }), { 'engine_call:model/retry': no('engine not ready') });
  await rig.page.click('#model-retry');
  await rig.settle();
  assert.equal(await rig.text('model-card-err'), 'It could not be started again: engine not ready');
});
