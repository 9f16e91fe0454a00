// The page's look measured in the browser: room for the panels under every band, controls that
// show their whole text, greyed fixed values and readable warnings, in both themes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BRAINS, bornStatus, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const SIZES = [[900, 640], [480, 360]];
const BANDS = ['release-notice', 'update-ready', 'update-error', 'shell-warning', 'model-card', 'this-computer', 'machine-check'];

// A first start after an update on a computer that lacks things: every band has something to say.
const EVERY_BAND = {
  status: bornStatus({
    mode: { mode: 'gpu', model: 'qwen-7b', confirm: true, download_mb: 5200, introduced: false, local_converses: true, computer: { ram_gb: 15.6, cores: 8, card: 'RTX 4060', vram_mib: 8192 } },
    machine: { runs_on: 'graphics_card', gpu: { in_use: true, device: 'RTX 4060' }, windows: { ok: false }, disk: { ok: false, free_gb: 3.5, minimum_gb: 12 } },
    local_brain: { phase: 'downloading', state: 'loading', model: 'qwen-7b', download: { total: 4321000000, received: 1234000000, progress: 0.2856, speed_bps: 11800000, eta_s: 262 } },
  }),
  answers: {
    engine_status: ok({ ready: true, error: null, warnings: ['Local diagnostics could not be saved. Check free space and folder permissions.'], download_start: null }),
    release_info: ok({ version: '0.4.0', updated: true, notes: 'Faster answers.' }),
    update_status: ok({ version: '0.4.0', idle: true }),
    install_update: no('An update check is running. Please try again shortly.'),
  },
};

// Every band shown: the install refusal fills the error band, and the update is offered again.
async function withEveryBand(t, [width, height]) {
  const rig = await openChat((tt, o) => open(tt, { ...o, viewport: { width, height } }), t, EVERY_BAND.status, EVERY_BAND.answers);
  await rig.tick(6000);
  await rig.run(() => document.getElementById('update-restart').click());
  await rig.tick(6000);
  return rig;
}

const box = (rig, id) => rig.run((i) => {
  const r = document.getElementById(i).getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, height: r.height };
}, id);

test('every band at once leaves a panel and the message box their room', async (t) => {
  for (const size of SIZES) {
    await t.test(size.join('×'), async (t) => {
      const rig = await withEveryBand(t, size);
      const [, height] = size;
      for (const id of BANDS) assert.equal(await rig.visible(id), true, id + ' is shown');

      const bands = await box(rig, 'bands');
      assert.ok(bands.height <= 0.41 * height, `the bands take ${bands.height} px of ${height}`);
      assert.equal(await rig.run(() => document.scrollingElement.scrollHeight <= window.innerHeight), true, 'the page itself does not scroll');
      // What does not fit is reached by scrolling the bands alone.
      await rig.run(() => { const b = document.getElementById('bands'); b.scrollTop = b.scrollHeight; });
      const last = await box(rig, 'machine-check');
      assert.ok(last.bottom <= bands.bottom + 1 && last.bottom > bands.top, 'the last band scrolls into view');

      const message = await box(rig, 'text');
      assert.ok(message.top >= bands.bottom && message.bottom <= height, `the message box lies on screen (${message.top}–${message.bottom})`);
      assert.ok(message.height >= 30);
      const log = await box(rig, 'log');
      assert.ok(log.height >= 40, `the conversation keeps ${log.height} px`);

      // Opened without a click, which would count as activity and take the update band away.
      await rig.run(() => openPanel('settings'));
      const panel = await box(rig, 'settings-screen');
      assert.ok(panel.height >= 0.35 * height && panel.bottom <= height, `the panel is ${panel.height} px tall`);
      assert.equal(await rig.visible('update-ready'), true);
    });
  }
});

test('in the smallest window a tall header scrolls before the bands give up their room', async (t) => {
  const [width, height] = [480, 360];
  const status = bornStatus({
    mode: { mode: 'gpu', model: 'qwen-7b', confirm: true, download_mb: 5200, introduced: true, local_converses: true },
    local_brain: {
      state: 'failed', model: 'qwen2.5-7b-instruct-q4_k_m-with-a-long-name', error: 'model download failed: the connection was reset by the server',
      download: { state: 'failed', total: 4321000000, received: 1234000000, error: 'the connection was reset', retry_in_s: 600, failures: 3 },
    },
  });
  const rig = await openChat((tt, o) => open(tt, { ...o, viewport: { width, height } }), t, status, { update_status: ok({ version: '0.4.0', idle: true }) });
  await rig.tick(6000);
  const bands = await box(rig, 'bands');
  assert.ok(bands.height >= 0.2 * height, `the bands keep ${bands.height} px of ${height}`);
  assert.equal(await rig.run(() => document.scrollingElement.scrollHeight <= window.innerHeight), true, 'the page itself does not scroll');
  for (const id of ['this-computer-go', 'model-retry', 'update-restart', 'update-later']) {
    const seen = await rig.run((i) => {
      const button = document.getElementById(i);
      button.scrollIntoView({ block: 'nearest' });
      const r = button.getBoundingClientRect();
      const strip = document.getElementById('bands').getBoundingClientRect();
      return r.height > 0 && r.top >= strip.top - 1 && r.bottom <= strip.bottom + 1;
    }, id);
    assert.equal(seen, true, id + ' can be brought into view');
  }
  const header = await rig.run(() => {
    const h = document.getElementById('truth');
    h.scrollTop = h.scrollHeight;
    const toggle = document.getElementById('vault-toggle').getBoundingClientRect();
    return toggle.bottom <= h.getBoundingClientRect().bottom + 1;
  });
  assert.equal(header, true, 'the rest of the header is reached by scrolling it');
});

const CHOICES = {
  idle_minutes: { value: 20, min: 5, max: 120, default: 20, adjustable: true },
  language: { value: 'English', values: ['English', 'Deutsch', 'Português (Brasil)'], default: 'English', adjustable: true },
  memory_days: { value: 365, min: null, max: null, default: 365, adjustable: false },
  tone: { value: 'calm', values: ['calm', 'lively'], default: 'calm', adjustable: false },
};

test('Settings: fixed values greyed, every select as wide as its longest choice', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:settings': ok({ settings: CHOICES }), update_settings: no('x') });
  await rig.run(() => openPanel('settings'));
  for (const theme of ['dark', 'light']) {
    await rig.run((th) => { document.documentElement.dataset.theme = th; }, theme);
    const colours = await rig.run(() => {
      const colour = (node) => getComputedStyle(node).color;
      const rows = Array.from(document.querySelectorAll('#settings .choice-row'));
      return {
        dim: colour(document.querySelector('#settings-screen .dim')),
        text: colour(document.getElementById('settings-screen')),
        controls: rows.map((r) => [r.querySelector('input, select').disabled, colour(r.querySelector('input, select'))]),
      };
    });
    for (const [disabled, colour] of colours.controls) {
      assert.equal(colour, disabled ? colours.dim : colours.text, `${theme}: a ${disabled ? 'fixed' : 'free'} value`);
    }
  }
  // A select sized by its own content is as wide as its longest choice needs.
  const squeezed = await rig.run(() => Array.from(document.querySelectorAll('#settings-screen select')).flatMap((select) => {
    const probe = select.cloneNode(true);
    probe.style.font = getComputedStyle(select).font;
    probe.style.position = 'absolute';
    probe.style.width = 'auto';
    probe.style.minWidth = '0';
    document.body.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const has = select.getBoundingClientRect().width;
    return has + 0.5 < need ? [(select.id || select.getAttribute('aria-label')) + ': ' + has + ' < ' + need] : [];
  }));
  assert.deepEqual(squeezed, []);
});

test('the Vault: a name on at most two lines, the whole placeholder of the key field', async (t) => {
  for (const size of SIZES) {
    await t.test(size.join('×'), async (t) => {
      const rig = await openChat((tt, o) => open(tt, { ...o, viewport: { width: size[0], height: size[1] } }), t, bornStatus(), { 'engine_call:brains': ok(BRAINS) });
      await rig.run(() => openPanel('vault'));
      const names = await rig.run(() => Array.from(document.querySelectorAll('#vault-brains .brain-row > div:first-child')).map((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        const lines = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
        return [cell.textContent, lines];
      }));
      assert.deepEqual(names, [['Anthropic ● answered last', 2], ['OpenAI', 1], ['local', 1]]);
      const room = await rig.run(() => {
        const input = document.getElementById('key-value');
        const style = getComputedStyle(input);
        const context = document.createElement('canvas').getContext('2d');
        context.font = style.font;
        const inside = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return [context.measureText(input.placeholder).width, inside];
      });
      assert.ok(room[0] <= room[1], `the placeholder needs ${room[0]} px, the field has ${room[1]}`);
    });
  }
});

// WCAG contrast of an element's text against what lies behind it, from the computed styles.
function contrastOf(id, selector) {
  const rgba = (text) => {
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    return [r, g, b, a];
  };
  const node = selector ? document.querySelector(selector) : document.getElementById(id);
  const layers = [];
  for (let at = node; at; at = at.parentElement) {
    const bg = rgba(getComputedStyle(at).backgroundColor);
    if (bg[3] > 0) layers.push(bg);
    if (bg[3] === 1) break;
  }
  let ground = [255, 255, 255];
  for (const [r, g, b, a] of layers.reverse()) ground = [r, g, b].map((c, i) => c * a + ground[i] * (1 - a));
  const [r, g, b, a] = rgba(getComputedStyle(node).color);
  const ink = [r, g, b].map((c, i) => c * a + ground[i] * (1 - a));
  const lum = (rgb) => {
    const [R, G, B] = rgb.map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  };
  const [hi, lo] = [lum(ink), lum(ground)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('warning texts reach 4.5:1 in both themes, on every ground they stand on', async (t) => {
  const rig = await withEveryBand(t, SIZES[0]);
  await rig.draw(bornStatus({ local_brain: { state: 'stopped', model: 'qwen-7b' } }));
  await rig.run(() => note('qwen-7b did not answer — moving down the chain', 'warn'));
  const texts = [
    ['shell-warning'], ['update-error'], [null, '#machine-check-warnings .warn'], [null, '#local-model.warn b'], [null, '#log .note.warn'],
  ];
  for (const theme of ['dark', 'light']) {
    await rig.run((th) => { document.documentElement.dataset.theme = th; }, theme);
    for (const [id, selector] of texts) {
      const ratio = await rig.page.evaluate(`(${contrastOf})(${JSON.stringify(id)}, ${JSON.stringify(selector)})`);
      assert.ok(ratio >= 4.5, `${theme}: ${id || selector} at ${ratio.toFixed(2)}:1`);
    }
  }
});

// Pictures of the changed panels for a person to look at (build/test-output/*.png).
test('pictures: the bands, Settings and the Vault at both sizes in both themes', async (t) => {
  const scrollTo = (rig, id) => rig.run((i) => {
    const panel = document.getElementById('settings-screen');
    panel.scrollTop = document.getElementById(i).offsetTop - 120;
  }, id);
  for (const size of SIZES) {
    for (const theme of ['dark', 'light']) {
      await t.test(`${size.join('x')} ${theme}`, async (t) => {
        const name = (what) => `${what}-${size.join('x')}-${theme}`;
        const theme_ = (rig) => rig.run((th) => { document.documentElement.dataset.theme = th; }, theme);

        const bands = await withEveryBand(t, size);
        await theme_(bands);
        await bands.screenshot(name('bands'));
        await bands.run(() => openPanel('settings'));
        await bands.screenshot(name('bands-settings'));

        const rig = await openChat((tt, o) => open(tt, { ...o, viewport: { width: size[0], height: size[1] } }), t, bornStatus(), {
          'engine_call:settings': ok({ settings: CHOICES }),
          'engine_call:brains': ok(BRAINS),
          update_settings: ok({ check_for_updates_automatically: true }),
          backup_being: no('The files were saved at /home/ada/Documents/Ada-2026-03-01.qov.export. Your being could not restart. Please close and reopen MIRVAL.'),
        });
        await theme_(rig);
        await rig.run(() => openPanel('vault'));
        await rig.screenshot(name('vault'));
        await rig.run(() => openPanel('settings'));
        await scrollTo(rig, 'settings');
        await rig.screenshot(name('settings-choices'));
        await rig.run(() => document.getElementById('support-backup').click());
        await scrollTo(rig, 'support-backup');
        await rig.screenshot(name('settings-backup'));
      });
    }
  }
});
