import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ok, usePages } from './harness.mjs';
import { requestsAt } from './polls.mjs';

const open = usePages();
const MODEL_NOT_RUNNING =
  'The built-in model is not running. Part of MIRVAL was removed from this computer, possibly by your antivirus — see Settings → Help.';
const MEMORY_SHORT =
  'The built-in model needs 16 GB of memory. On this computer MIRVAL talks through your own AI account (Claude, Gemini or ChatGPT API key). A subscription such as ChatGPT Plus or Claude Pro is not enough — you need an API key.';
const HALF_A_MINUTE = ' - answers will take around half a minute (the first one after a start can take close to a minute).';
const STOPPED_ENGINE = ok({ ready: false, error: 'the engine stopped', warnings: [] });

// Only this script asks for the status here: the engine never starts, and without a `mode` key
// the This computer screen stops after its first check.
function page(t, status) {
  return open(t, { answers: { engine_status: STOPPED_ENGINE, 'engine_call:status': ok(status) } });
}

const band = (rig) =>
  rig.run(() => {
    const speed = document.getElementById('machine-check-speed');
    return {
      shown: !document.getElementById('machine-check').classList.contains('hidden'),
      speed: speed.classList.contains('hidden') ? null : [speed.textContent, speed.className],
      warnings: Array.from(document.querySelectorAll('#machine-check-warnings p')).map((p) => [p.className, p.textContent]),
    };
  });

test('the speed sentence', async (t) => {
  const card = (gpu, runs_on = 'graphics_card') => ({ runs_on, gpu });
  const cases = [
    ['not known yet', card({ in_use: null }), null],
    ['not in use, both builds gone', card({ in_use: false }, 'processor'), [MODEL_NOT_RUNNING, 'warn'], { runtime_missing: ['cpu', 'vulkan'] }],
    ['not in use, cpu gone and vulkan blocked', card({ in_use: false }, 'processor'), [MODEL_NOT_RUNNING, 'warn'], { runtime_missing: ['cpu'], runtime_blocked: ['vulkan'] }],
    [
      'not in use, vulkan gone',
      card({ in_use: false }, 'processor'),
      ['Part of MIRVAL was removed from this computer, possibly by your antivirus. MIRVAL is using the processor for now, so answers take longer. Reinstalling MIRVAL restores it.', 'slow'],
      { runtime_missing: ['vulkan'] },
    ],
    ['not in use, vulkan blocked', card({ in_use: false }, 'processor'), ['The graphics card was not available to MIRVAL this time' + HALF_A_MINUTE, 'slow'], { runtime_blocked: ['vulkan'] }],
    ['built-in graphics', card({ in_use: false }, 'built_in_graphics'), ['Running on the built-in graphics - answers may take up to a minute.', 'slow']],
    ['partly on the card', card({ in_use: true, partly: true }), ['Running partly on your graphics card - answers may take several seconds.', 'slow']],
    ['on the card, named', card({ in_use: true, device: 'Radeon 780M' }), ['Running on your graphics card (Radeon 780M) - answers take a second or two.', '']],
    ['on the card, unnamed', card({ in_use: true, device: '' }), ['Running on your graphics card - answers take a second or two.', '']],
    ['no card in use', card({ in_use: false }, 'processor'), ['No suitable graphics card found' + HALF_A_MINUTE, 'slow']],
  ];
  for (const [name, machine, speed, localBrain] of cases) {
    await t.test(name, async (t) => {
      const rig = await page(t, { machine, local_brain: { state: 'ready', ...(localBrain || {}) } });
      await rig.tick(0);
      assert.deepEqual(await band(rig), { shown: speed !== null, speed, warnings: [] });
    });
  }
});

test('the warnings, said once', async (t) => {
  const below = (gb) => `This computer has ${gb} GB of memory (RAM). MIRVAL needs at least 16 GB - the model on this computer may be very slow or may not start.`;
  const cases = [
    ['7.5 GB usable of less installed is enough for a cloud account', { ram: { ok: false, gb: 7.5, installed: false, minimum_gb: 16 } }, {}, [MEMORY_SHORT]],
    ['7.5 GB installed is below the minimum', { ram: { ok: false, gb: 7.5, installed: true, minimum_gb: 16 } }, {}, [below(7.5)]],
    ['7.5 GB, installed not said', { ram: { ok: false, gb: 7.5, minimum_gb: 16 } }, {}, [below(7.5)]],
    ['7.1 GB usable is below the minimum', { ram: { ok: false, gb: 7.1, installed: false, minimum_gb: 16 } }, {}, [below(7.1)]],
    ['12 GB while the local model converses says nothing', { ram: { ok: false, gb: 12, minimum_gb: 16 } }, { local_converses: true }, []],
    [
      'an old system and a full disk, in that order',
      { disk: { ok: false, free_gb: 3.5, minimum_gb: 12 }, windows: { ok: false } },
      {},
      ['This version of the system is older than the oldest one MIRVAL supports.',
        'Only 3.5 GB is free on the drive that holds the model. MIRVAL needs at least 12 GB free.'],
    ],
    ['a missing ok says nothing', { windows: {}, ram: { gb: 2 }, disk: { free_gb: 1 } }, {}, []],
  ];
  for (const [name, facts, mode, warnings] of cases) {
    await t.test(name, async (t) => {
      const rig = await page(t, { machine: { runs_on: 'processor', ...facts }, mode: { mode: 'cpu', ...mode } });
      await rig.tick(0);
      const expected = warnings.map((w) => ['warn', 'Warning: ' + w]);
      assert.deepEqual(await band(rig), { shown: warnings.length > 0, speed: null, warnings: expected });
      await rig.tick(4000);
      assert.deepEqual((await band(rig)).warnings, expected, 'worked out once');
    });
  }
});

test('when the machine check asks and when it stops', async (t) => {
  const unknown = { machine: { runs_on: 'processor', gpu: { in_use: null } } };
  const cases = [
    {
      name: 'every 2 s while the card is not known, then never again once said',
      steps: [
        [unknown, [0, 800, 2000, 4000], { 0: 1, 800: 1, 2000: 1, 4000: 1 }],
        [{ machine: { runs_on: 'graphics_card', gpu: { in_use: true } } }, [6000, 8000, 20000], { 6000: 1 }],
      ],
    },
    {
      name: 'no graphics facts at all: one pass',
      steps: [[{ machine: { runs_on: 'processor' } }, [0, 800, 2000, 10000], { 0: 1, 800: 1 }]],
    },
    {
      name: 'an engine that could not measure is asked again',
      steps: [
        [{ machine: { error: 'no facts' } }, [0, 800, 2000, 4000], { 0: 1, 800: 1, 2000: 1, 4000: 1 }],
        [{ error: 'engine busy' }, [6000], { 6000: 1 }],
      ],
    },
    {
      name: 'a transfer skips passes but keeps the rhythm',
      transfer: true,
      // The This computer screen puts its check off too, and asks at 4800 once it is over.
      steps: [[unknown, [0, 800, 2000, 4000], {}]],
      after: [unknown, [6000, 8000], { 6000: 2, 8000: 1 }],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await page(t, c.steps[0][0]);
      if (c.transfer) await rig.run(() => { document.documentElement.dataset.beingTransfer = 'true'; });
      let offset = 0;
      for (const [status, times, expected] of c.steps) {
        await rig.set('engine_call:status', ok(status));
        assert.deepEqual(await requestsAt(rig, times.map((x) => x - offset)), Object.fromEntries(
          Object.entries(expected).map(([k, v]) => [Number(k) - offset, v])));
        offset = times.at(-1);
      }
      if (c.after) {
        await rig.run(() => { document.documentElement.dataset.beingTransfer = 'false'; });
        const [, times, expected] = c.after;
        assert.deepEqual(await requestsAt(rig, times.map((x) => x - offset)), Object.fromEntries(
          Object.entries(expected).map(([k, v]) => [Number(k) - offset, v])));
      }
    });
  }
});

test('a cloud mode takes back a processor sentence and ends the check; a pending speed check keeps it going', async (t) => {
  const processor = { runs_on: 'processor', gpu: { in_use: false } };
  const rig = await page(t, { machine: processor, mode: { mode: 'cpu', local_converses: true, speed_check: true } });
  await rig.tick(0);
  assert.deepEqual((await band(rig)).speed, ['No suitable graphics card found' + HALF_A_MINUTE, 'slow']);
  await rig.set('engine_call:status', ok({ machine: processor, mode: { mode: 'cloud', local_converses: false } }));
  await rig.tick(2000);
  assert.deepEqual(await band(rig), { shown: false, speed: null, warnings: [] });
  const asked = (await rig.calls('engine_call:status')).length;
  await rig.tick(4000);
  // Only the This computer screen asks now (its 5 s rhythm from 800 ms).
  assert.equal((await rig.calls('engine_call:status')).length - asked, 1);
});

test('Hide keeps the band away for good', async (t) => {
  const rig = await page(t, { machine: { runs_on: 'processor', gpu: { in_use: null } } });
  await rig.run(() => document.getElementById('machine-check-hide').click());
  await rig.set('engine_call:status', ok({ machine: { runs_on: 'processor', gpu: { in_use: false }, disk: { ok: false, free_gb: 1, minimum_gb: 12 } } }));
  await rig.tick(0);
  const b = await band(rig);
  assert.equal(b.shown, false);
  assert.equal(b.warnings.length, 1, 'it is still filled in');
});
