// Every screen a person meets, checked by axe-core against WCAG 2.1 A and AA in both themes, and
// what the checker cannot see: toggles that say whether their panel is open, no focus on a
// control beneath an open panel, error lines that are announced.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { BRAINS, READY, bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
// The checker goes in through the debugging protocol, which the page's policy does not govern:
// the page keeps its real policy, and a script tag of the test's own would break it.
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const TOP = 'engine_call:memory/top?limit=12';

// The violations on the page as it stands: rule, element and what is wrong.
async function violations(rig) {
  await rig.page.evaluate(AXE);
  const running = rig.page.evaluate((tags) => axe.run(document, { runOnly: { type: 'tag', values: tags } }).then((r) =>
    r.violations.flatMap((v) => v.nodes.map((n) => v.id + ' ' + n.target.join(' ') + ': ' + n.failureSummary.replace(/\s+/g, ' ')))), WCAG_21_AA);
  // The checker waits on timers of its own, and the page's clock only moves when it is told to.
  let done = false;
  running.then(() => { done = true; }, () => { done = true; });
  while (!done) await rig.page.clock.runFor(1);
  return running;
}

async function inBothThemes(rig, name) {
  for (const theme of ['dark', 'light']) {
    await rig.run((th) => { document.documentElement.dataset.theme = th; }, theme);
    assert.deepEqual(await violations(rig), [], name + ", " + theme);
  }
}

// A mode the computer chose and has introduced: Settings shows its row, and no card asks about it.
const MODE = { mode: 'cpu', chosen_by: 'computer', reason: 'no graphics card', introduced: true, local_converses: true };
const UNBORN = { born: false, natures: ['calm', 'curious'], local_brain: { state: 'ready', answering: 'model' } };
const PANEL_ANSWERS = {
  'engine_call:brains': ok(BRAINS),
  [TOP]: ok({ episodes: [{ id: 7, text: 'We walked by the river', role: 'you', strong: true }] }),
  'engine_call:profile': ok({ enabled: true, shown: [{ id: 'f1', kind: 'city', value: 'Lisbon' }] }),
  'engine_call:continuity': ok({ enabled: true, item: { episode_id: 3, text: 'the trip', date: '2026-02-27' } }),
  'engine_call:settings': ok({ settings: { idle_minutes: { value: 20, min: 5, max: 120, default: 20, adjustable: true }, memory_days: { value: 365, adjustable: false } } }),
  app_info: ok({ built_at: 1795100951, sha256: 'ab'.repeat(32), diagnostic_log: '/home/ada/.local/state/mirval/logs/app.log' }),
  update_settings: ok({ check_for_updates_automatically: true }),
  licence_text: ok('MIT Licence\n\nPermission is hereby granted.'),
  'engine_call:mode/choose': ok({ mode: { next_start: 'cloud' } }),
};
// The same panels with every request refused, so that each error line shows.
const PANEL_FAILURES = {
  'engine_call:brains': ok({ error: 'the vault is locked' }),
  [TOP]: ok({ error: 'memory is busy' }),
  'engine_call:profile': ok({ error: 'no' }),
  'engine_call:continuity': ok({ error: 'no' }),
  'engine_call:settings': ok({ error: 'no' }),
  app_info: no('The shell could not say.'),
  update_settings: no('not yet'),
  licence_text: no('The licence file could not be read.'),
  'engine_call:mode/choose': ok({ error: 'settings are read-only' }),
};

test('boot, birth with its errors, and the conversation with a failed send, the share bar and a memory to continue from', async (t) => {
  const booting = await open(t, { answers: { engine_status: hold } });
  await inBothThemes(booting, 'boot');

  const birth = await open(t, { answers: { engine_status: ok(READY), 'engine_call:status': ok(UNBORN) } });
  await birth.run(() => {
    document.getElementById('birth-go').click();
    document.getElementById('import').open = true;
    document.getElementById('import-go').click();
  });
  assert.equal(await birth.text('birth-err'), 'A name, please.');
  await inBothThemes(birth, 'birth with its errors');

  // An answered turn with its label, its report link and Keep for later, then a failed send.
  const chat = await openChat(open, t, bornStatus(), {
    ...PANEL_ANSWERS,
    'engine_call:continuity/continue': ok({ episode_id: 3, text: 'About the trip:' }),
    engine_converse: [hold, no('The engine is not running.')],
  });
  for (const message of ['hello', 'and now?']) {
    await chat.page.fill('#text', message);
    await chat.page.press('#text', 'Enter');
    await chat.settle();
    if (message !== 'hello') break;
    const conv = await chat.run(() => convId);
    await chat.emit({ conversation: conv, seq: 1, line: { t: 'token', text: 'Hi there' } });
    await chat.emit({ conversation: conv, seq: 2, line: { t: 'done', said: 'ep-1', brain: 'local' } });
    await chat.release('engine_converse', ok(0));
  }
  assert.deepEqual((await chat.notes()).at(-1), ['bad', 'engine: The engine is not running.']);
  assert.equal(await chat.run(() => document.querySelectorAll('#log .keep-row button, #log .msg .report').length), 2);
  // Then the share bar open and the "Continuing from" bar, set from Memory's Keep for later.
  await chat.run(() => openPanel('memory'));
  await chat.run(() => Array.from(document.querySelectorAll('#later-item button')).find((b) => b.textContent === 'Continue').click());
  await chat.page.click('#share-toggle');
  for (const id of ['share', 'continue-ref']) assert.equal(await chat.visible(id), true, id + ' is shown');
  await inBothThemes(chat, 'the conversation with a failed send, the share bar and a memory to continue from');
});

test('the log while a long answer streams: checked in both themes, reached and scrolled from the keyboard, the focus left in the message box', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  await rig.page.fill('#text', 'tell me a long story');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  const conv = await rig.run(() => convId);
  const words = 'Once upon a time there was a being that wrote long answers, line after line. '.repeat(120);
  for (let i = 0; i < words.length; i += 400) {
    await rig.emit({ conversation: conv, seq: i + 1, line: { t: 'token', text: words.slice(i, i + 400) } });
    await rig.tick(20);
  }
  const log = () => rig.run(() => {
    const node = document.getElementById('log');
    return { focused: document.activeElement.id, scrolls: node.scrollHeight > node.clientHeight, top: node.scrollTop,
      read: [node.getAttribute('role'), node.getAttribute('aria-live'), document.querySelector('.msg.being').getAttribute('aria-hidden')] };
  });
  const { top: end, ...streaming } = await log();
  assert.deepEqual(streaming, { focused: 'text', scrolls: true, read: ['log', 'polite', 'true'] },
    'the focus stays in the message box, and the answer is kept from the reader until it is whole');
  await inBothThemes(rig, 'a long answer while it streams');

  // Shift+Tab from the message box reaches the log, whose keys scroll it; Tab goes back.
  await rig.page.keyboard.press('Shift+Tab');
  assert.equal((await log()).focused, 'log');
  await rig.page.keyboard.press('PageUp');
  // The browser may scroll smoothly, at its own pace.
  await rig.page.waitForFunction((at) => document.getElementById('log').scrollTop < at, end, { polling: 50, timeout: 10000 });
  await rig.page.keyboard.press('Tab');
  assert.equal((await log()).focused, 'text');
  await rig.emit({ conversation: conv, seq: words.length + 1, line: { t: 'done', brain: 'local' } });
  await rig.release('engine_converse', ok(0));
});

test('each panel and the licence, as they answer and as they fail', async (t) => {
  for (const [name, answers, modeNote] of [
    ['answering', PANEL_ANSWERS, 'From the next start: your own cloud AI.'],
    ['failing', PANEL_FAILURES, 'The mode could not be saved: settings are read-only'],
  ]) {
    const rig = await openChat(open, t, bornStatus({ memory_brief: { episodes: 3 }, mode: MODE }), answers);
    await rig.tick(800);
    for (const panel of ['memory', 'vault', 'settings']) {
      await rig.run((p) => openPanel(p), panel);
      if (panel === 'settings') {
        // The mode row with the line its choice writes.
        rig.page.once('dialog', (d) => d.accept());
        await rig.page.selectOption('#mode-choice', 'cloud');
        await rig.settle();
        assert.equal(await rig.text('mode-note'), modeNote);
      }
      await inBothThemes(rig, panel + ', ' + name);
    }
    await rig.run(() => document.getElementById('open-licence').click());
    await inBothThemes(rig, 'the licence, ' + name);
  }
});

test('the bands, each confirmation and each dialog', async (t) => {
  const bands = await openChat(open, t, bornStatus({
    mode: { mode: 'gpu', model: 'qwen-7b', confirm: true, download_mb: 5200, introduced: false, local_converses: true },
    machine: { runs_on: 'graphics_card', gpu: { in_use: true, device: 'RTX 4060' }, disk: { ok: false, free_gb: 3.5, minimum_gb: 12 } },
    local_brain: { state: 'failed', model: 'qwen-7b', download: { state: 'failed', total: 4321000000, received: 1234000000, error: 'the connection was reset' } },
  }), {
    engine_status: ok({ ...READY, warnings: ['Local diagnostics could not be saved.'] }),
    release_info: ok({ version: '0.4.0', updated: true, notes: 'Faster answers.' }),
    update_status: ok({ version: '0.4.0', idle: true }),
    'engine_call:model/retry': ok({ error: 'still offline' }),
    install_update: no('An update check is running. Please try again shortly.'),
  });
  await bands.tick(6000);
  await bands.run(() => document.getElementById('update-restart').click());
  await bands.tick(6000);
  await bands.run(() => {
    document.getElementById('release-notes-toggle').click();
    document.getElementById('model-retry').click();
  });
  for (const id of ['release-notice', 'update-ready', 'update-error', 'shell-warning', 'model-card', 'this-computer', 'machine-check']) {
    assert.equal(await bands.visible(id), true, id + ' is shown');
  }
  await inBothThemes(bands, 'every band');

  const rig = await openChat(open, t, bornStatus(), { ...PANEL_ANSWERS, choose_being_backup: ok('/home/ada/being.backup') });
  await rig.run(() => openPanel('vault'));
  await rig.page.click('#export-go');
  await inBothThemes(rig, 'the Pack-and-move confirmation');
  await rig.page.keyboard.press('Escape');

  await rig.run(() => openPanel('memory'));
  await rig.run(() => document.querySelector('#memory-list .memory-row button').click());
  await inBothThemes(rig, 'the forget dialog');
  await rig.run(() => document.getElementById('forget-cancel').click());

  await rig.run(() => openPanel('settings'));
  await rig.run(() => document.getElementById('support-restore').click());
  assert.equal(await rig.run(() => document.getElementById('being-transfer-dialog').open), true);
  await inBothThemes(rig, 'the restore confirmation');
});

test('each panel toggle says whether its panel is open', async (t) => {
  const rig = await openChat(open, t, bornStatus(), PANEL_ANSWERS);
  const expanded = () => rig.run(() => ['memory-toggle', 'vault-toggle', 'settings-toggle'].map((id) => document.getElementById(id).getAttribute('aria-expanded')));
  assert.deepEqual(await expanded(), ['false', 'false', 'false']);
  const steps = [
    ['memory-toggle', ['true', 'false', 'false']],
    ['vault-toggle', ['false', 'true', 'false']],
    ['vault-toggle', ['false', 'false', 'false']],
    ['settings-toggle', ['false', 'false', 'true']],
    ['open-licence', ['false', 'false', 'false']],
  ];
  for (const [id, shown] of steps) {
    await rig.run((i) => document.getElementById(i).click(), id);
    assert.deepEqual(await expanded(), shown, id);
  }
});

test('Tab never stops on a control that lies beneath an open panel', async (t) => {
  for (const [width, height] of [[900, 640], [480, 360]]) {
    await t.test(width + '×' + height, async (t) => {
      const rig = await openChat((tt, o) => open(tt, { ...o, viewport: { width, height } }), t, bornStatus(), {
        ...PANEL_ANSWERS, engine_converse: hold,
      });
      await rig.page.click('#share-toggle');
      await rig.page.fill('#text', 'hello');
      await rig.page.press('#text', 'Enter');
      await rig.settle();
      const conv = await rig.run(() => convId);
      await rig.emit({ conversation: conv, seq: 1, line: { t: 'token', text: 'Hi' } });
      await rig.emit({ conversation: conv, seq: 2, line: { t: 'done', said: 'ep-1', brain: 'local' } });
      await rig.release('engine_converse', ok(0));
      for (const panel of ['vault', 'settings']) {
        await rig.run((p) => openPanel(p), panel);
        const beneath = [];
        for (let i = 0; i < 80; i++) {
          await rig.page.keyboard.press('Tab');
          const hidden = await rig.run(() => {
            const focused = document.activeElement;
            const open = document.querySelector('#main > .panel:not(.hidden)');
            if (!focused || focused === document.body || open.contains(focused)) return null;
            const box = focused.getBoundingClientRect();
            const over = open.getBoundingClientRect();
            const under = box.left >= over.left - 1 && box.top >= over.top - 1 && box.bottom <= over.bottom + 1;
            return under ? focused.id || focused.textContent : null;
          });
          if (hidden !== null) beneath.push(hidden);
        }
        assert.deepEqual(beneath, [], panel);
      }
      await rig.run(() => openPanel(null));
      assert.equal(await rig.run(() => document.querySelectorAll('#chat [inert]').length), 0, 'closing the panel gives them back');
    });
  }
});

test('the error lines of the panels and of Keep for later are announced', async (t) => {
  const rig = await openChat(open, t, bornStatus({ mode: MODE }), { engine_converse: hold });
  await rig.tick(800);
  await rig.page.fill('#text', 'hello');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  const conv = await rig.run(() => convId);
  await rig.emit({ conversation: conv, seq: 1, line: { t: 'done', said: 'ep-1', brain: 'local' } });
  await rig.release('engine_converse', ok(0));
  const announced = await rig.run(() => Object.fromEntries(
    ['settings-err', 'mode-note', 'profile-err', 'later-err', 'memory-err', 'licence-err', 'vault-err', 'support-err', 'update-settings-error', 'forget-error']
      .map((id) => [id, document.getElementById(id)])
      .concat([['keep for later', document.querySelector('.keep-row span')]])
      .map(([name, node]) => [name, ['status', 'alert'].includes(node.getAttribute('role')) || node.hasAttribute('aria-live')]),
  ));
  assert.deepEqual(Object.entries(announced).filter(([, yes]) => !yes).map(([name]) => name), []);
});
