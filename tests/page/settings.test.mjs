import assert from 'node:assert/strict';
import { test } from 'node:test';
import { READY, bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const NOT_YET = 'This feature is not available yet.';
const INFO = { built_at: 1795100951, sha256: 'ab'.repeat(32), diagnostic_log: '/home/ada/.local/state/mirval/logs/app.log' };
const CHOICES = {
  idle_minutes: { value: 20, min: 5, max: 120, default: 20, adjustable: true },
  summary_every: { value: 12, min: 1, max: null, default: 12, adjustable: true },
  language: { value: 'Deutsch', values: ['English', 'Deutsch'], default: 'English', adjustable: true },
  motto: { value: 'calm', min: null, max: null, default: 'calm', adjustable: true },
  memory_days: { value: 365, min: null, max: null, default: 365, adjustable: false },
  level: { value: 2, values: [1, 2, 3], default: 1, adjustable: true },
};

const openSettings = (rig) => rig.run(() => document.getElementById('settings-toggle').click());
const versions = (rig) => Promise.all(['ver-app', 'ver-engine', 'ver-date', 'ver-build', 'diagnostic-log', 'settings-err'].map((id) => rig.text(id)));

test('versions, the log and the warnings, with and without the engine', async (t) => {
  const cases = [
    {
      name: 'the engine not ready yet: what the shell knows, and no error',
      shell: { ready: false, error: null, warnings: ['Local diagnostics could not be saved.', 'The update log could not be saved.'] },
      info: INFO,
      shown: ['0.3.6', 'unknown', '2026-11-19 15:09:11 UTC', 'ab'.repeat(32), INFO.diagnostic_log, ''],
      band: 'Local diagnostics could not be saved. The update log could not be saved.',
    },
    {
      name: 'a ready engine names its version',
      shell: READY,
      info: { ...INFO, diagnostic_log: null },
      status: bornStatus({ version: '2.4.0', engine_version: '9' }),
      shown: ['0.3.6', '2.4.0', '2026-11-19 15:09:11 UTC', 'ab'.repeat(32), 'Log location unavailable.', ''],
      band: null,
    },
    {
      name: 'keys missing or of the wrong type read as not known',
      shell: { ready: true, error: null, warnings: 'x' },
      info: { built_at: '1795100951', sha256: 7, diagnostic_log: '' },
      status: bornStatus({ engine_version: 3 }),
      shown: ['0.3.6', 'unknown', 'unknown', 'unknown', 'Log location unavailable.', ''],
      band: null,
    },
    {
      name: 'an engine with an error stops before its routes',
      shell: { ready: true, error: 'The engine stopped unexpectedly.', warnings: [] },
      info: INFO,
      shown: ['0.3.6', 'unknown', '2026-11-19 15:09:11 UTC', 'ab'.repeat(32), INFO.diagnostic_log, ''],
      band: null,
      routes: 0,
    },
    {
      name: 'app_info failing',
      shell: READY,
      info: no('internal error'),
      shown: ['0.3.6', 'unknown', 'unknown', 'unknown', 'Log location unavailable.', 'Engine details are unavailable. You can still use Help above.'],
      band: null,
      routes: 0,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, c.status || bornStatus(), {
        'engine_call:settings': ok({ settings: CHOICES }),
        update_settings: no(NOT_YET),
      });
      await rig.set('engine_status', ok(c.shell));
      await rig.set('app_info', c.info.reject ? c.info : ok(c.info));
      const before = (await rig.calls('engine_call:status')).length;
      await openSettings(rig);
      assert.deepEqual(await versions(rig), c.shown);
      assert.equal(await rig.visible('shell-warning'), c.band !== null);
      assert.equal(await rig.text('shell-warning'), c.band ?? '');
      const routes = (await rig.calls('engine_call:status')).length - before;
      assert.equal(routes, c.routes ?? (c.shell.ready && !c.shell.error ? 1 : 0));
    });
  }
});

test('the being\'s choices', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:settings': ok({ settings: CHOICES }), update_settings: no(NOT_YET) });
  await openSettings(rig);
  const rows = await rig.run(() =>
    Array.from(document.querySelectorAll('#settings .choice-row')).map((row) => {
      const control = row.querySelector('input, select');
      return [row.firstChild.textContent, control.tagName.toLowerCase() + (control.type ? ':' + control.type : ''), control.value,
        control.disabled, control.title, row.querySelectorAll('button').length];
    }),
  );
  assert.deepEqual(rows, [
    ['Minutes of quiet before the being tidies its memory', 'input:number', '20', false, 'between 5 and 120 (edition default 20)', 1],
    ['Replies between two summaries (with your own key this costs credit)', 'input:number', '12', false, 'between 1 and … (edition default 12)', 1],
    ['Language the being speaks', 'select:select-one', 'Deutsch', false, 'edition default English', 1],
    ['motto', 'input:text', 'calm', false, 'edition default calm', 1],
    ['memory_days', 'input:number', '365', true, 'fixed by this edition', 0],
    ['level', 'select:select-one', '2', false, 'edition default 1', 1],
  ]);
  assert.equal(await rig.run(() => document.querySelector('#settings input[type=number]').min), '5');

  const save = (row, value) =>
    rig.run(([r, v]) => {
      const node = document.querySelectorAll('#settings .choice-row')[r];
      const control = node.querySelector('input, select');
      if (control.tagName === 'SELECT') control.selectedIndex = v;
      else control.value = v;
      node.querySelector('button').click();
    }, [row, value]);
  const sent = async () => (await rig.calls('engine_call:settings')).map((c) => c.args.body).filter((b) => 'key' in b);

  await rig.set('engine_call:settings', ok({ settings: { ...CHOICES, idle_minutes: { ...CHOICES.idle_minutes, value: 45 } } }));
  await save(0, '45');
  await save(5, 2);
  await save(3, 'bold');
  assert.deepEqual(await sent(), [{ key: 'idle_minutes', value: 45 }, { key: 'level', value: 3 }, { key: 'motto', value: 'bold' }]);
  assert.equal(await rig.run(() => document.querySelector('#settings input').value), '45', 'the reply is drawn');

  // An emptied number is not sent as 0 or null; the panel says why.
  await save(1, '');
  assert.equal((await sent()).length, 3);
  assert.equal(await rig.text('settings-err'), '"Replies between two summaries (with your own key this costs credit)" needs a number before it can be saved.');

  await rig.set('engine_call:settings', ok({ error: 'idle_minutes is out of range' }));
  await save(0, '500');
  assert.equal(await rig.text('settings-err'), 'Error: idle_minutes is out of range');
  await rig.set('engine_call:settings', no('MIRVAL is restarting. Please wait.'));
  await save(0, '50');
  assert.equal(await rig.text('settings-err'), 'MIRVAL is restarting. Please wait.');
  assert.equal(await rig.run(() => document.querySelectorAll('#settings .choice-row').length), 6, 'a failure keeps the rows');

  // A current value outside its own list leaves nothing chosen, so nothing is sent.
  await rig.run(() => Settings.renderSettings({ level: { value: 9, values: [1, 2], adjustable: true } }));
  const count = (await sent()).length;
  await rig.run(() => document.querySelector('#settings button').click());
  assert.equal((await sent()).length, count);
  assert.equal(await rig.text('settings-err'), '"level" needs a choice before it can be saved.');
});

test('the choices box draws only the reply to its latest read or Save', async (t) => {
  const SETTINGS = 'engine_call:settings';
  const at = (value) => ({ settings: { idle_minutes: { ...CHOICES.idle_minutes, value } } });
  const shown = (rig) => rig.run(() => document.querySelector('#settings input').value);
  const save = (rig, value) => rig.run((v) => {
    document.querySelector('#settings input').value = v;
    document.querySelector('#settings button').click();
  }, value);
  // The panel shows 20; a read is out when the person saves 45 (or the other way round).
  const readThenSave = (late) => async (rig) => {
    await rig.set(SETTINGS, hold, ok(at(45)));
    await rig.run(() => openPanel('settings'));
    await save(rig, '45');
    await rig.release(SETTINGS, late);
  };
  const cases = [
    { name: 'a slow read that arrives after a Save', act: readThenSave({ value: at(20) }), shown: '45', err: '' },
    { name: 'a slow read that fails after a Save', act: readThenSave({ reject: 'engine not ready' }), shown: '45', err: '' },
    {
      name: 'a slow Save that arrives after a newer read',
      act: async (rig) => {
        await rig.set(SETTINGS, hold, ok(at(30)));
        await save(rig, '45');
        await rig.run(() => openPanel('settings'));
        await rig.release(SETTINGS, { value: at(45) });
      },
      shown: '30',
      err: '',
    },
    {
      name: 'a slow Save that fails after a newer read still says so',
      act: async (rig) => {
        await rig.set(SETTINGS, hold, ok(at(30)));
        await save(rig, '45');
        await rig.run(() => openPanel('settings'));
        await rig.release(SETTINGS, { reject: 'MIRVAL is restarting. Please wait.' });
      },
      shown: '30',
      err: 'MIRVAL is restarting. Please wait.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { update_settings: no(NOT_YET), [SETTINGS]: ok(at(20)) });
      await openSettings(rig);
      assert.equal(await shown(rig), '20');
      await c.act(rig);
      assert.equal(await shown(rig), c.shown);
      assert.equal(await rig.text('settings-err'), c.err);
    });
  }
});

test('the automatic-check setting', async (t) => {
  const box = (rig) => rig.run(() => {
    const b = document.getElementById('update-automatic');
    return [b.checked, b.disabled, document.getElementById('update-settings-error').textContent];
  });
  await t.test('not available yet: the load failure, the box stays disabled', async (t) => {
    const rig = await openChat(open, t, bornStatus(), { update_settings: no(NOT_YET) });
    await openSettings(rig);
    assert.deepEqual(await box(rig), [true, true, 'Update settings could not be loaded. Close and open Settings to try again.']);
  });
  await t.test('a load, a save, and a failed save that puts the box back', async (t) => {
    const rig = await openChat(open, t, bornStatus(), { update_settings: ok({ check_for_updates_automatically: false }) });
    await openSettings(rig);
    assert.deepEqual(await box(rig), [false, false, '']);
    await rig.set('set_update_settings', ok({ check_for_updates_automatically: true, other: 1 }), no(NOT_YET), ok({ nothing: true }));
    const toggle = () => rig.run(() => document.getElementById('update-automatic').click());
    await toggle();
    assert.deepEqual(await box(rig), [true, false, '']);
    await toggle();
    assert.deepEqual(await box(rig), [true, false, 'Update settings could not be saved. Please try again.']);
    await toggle();
    assert.deepEqual(await box(rig), [true, false, 'Update settings could not be saved. Please try again.'], 'a reply without the setting is a failure');
    assert.deepEqual((await rig.calls('set_update_settings')).map((c) => c.args), [
      { checkForUpdatesAutomatically: true }, { checkForUpdatesAutomatically: false }, { checkForUpdatesAutomatically: false }]);
  });
  await t.test('a change while the setting loads is ignored', async (t) => {
    const rig = await openChat(open, t, bornStatus(), { update_settings: hold });
    await openSettings(rig);
    await rig.run(() => {
      const b = document.getElementById('update-automatic');
      b.checked = false;
      b.dispatchEvent(new Event('change'));
    });
    await rig.release('update_settings', { value: { check_for_updates_automatically: true } });
    assert.deepEqual(await box(rig), [true, false, '']);
    assert.equal((await rig.calls('set_update_settings')).length, 0);
  });
});

test('checking for updates', async (t) => {
  const cases = [
    [ok({ status: 'ready', version: '1.4.0' }), 'Update ready — 1.4.0.', ''],
    [ok({ status: 'ready' }), 'Update ready.', ''],
    [ok({ status: 'no_update' }), 'No update is available.', ''],
    [ok({ status: 'busy' }), 'An update check is already in progress.', ''],
    [ok({ status: 'busy_other_window' }), 'An update check is already running in another window.', ''],
    [ok({ status: 'disabled' }), '', 'The update check could not finish. Please try again.'],
    [ok(null), '', 'The update check could not finish. Please try again.'],
    [no(NOT_YET), '', NOT_YET],
    [no('MIRVAL is already open in another window. Use that window to check for updates.'), '', 'MIRVAL is already open in another window. Use that window to check for updates.'],
    [no(''), '', 'The update check could not finish. Please try again.'],
  ];
  const rig = await openChat(open, t, bornStatus(), { update_settings: no(NOT_YET) });
  await openSettings(rig);
  for (const [answer, status, error] of cases) {
    await rig.set('check_for_updates', hold);
    await rig.run(() => { document.getElementById('update-check').click(); document.getElementById('update-check').click(); });
    assert.equal(await rig.text('update-settings-status'), 'Checking for updates…');
    assert.equal(await rig.run(() => document.getElementById('update-check').disabled), true);
    await rig.release('check_for_updates', answer);
    assert.deepEqual([await rig.text('update-settings-status'), await rig.text('update-settings-error')], [status, error], JSON.stringify(answer));
    assert.equal(await rig.run(() => document.getElementById('update-check').disabled), false);
  }
  assert.equal((await rig.calls('check_for_updates')).length, cases.length, 'a second click while one runs starts nothing');
});

test('warnings, theme, report, licence', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { update_settings: no(NOT_YET), licence_text: ok('MIT Licence\n\n  Permission is hereby granted <b>') });
  const warnings = [
    [{ warnings: ['One.', 'Two.'] }, 'One. Two.'],
    [{ warnings: [] }, null],
    [{}, null],
    [{ warnings: ['Only.', 5] }, 'Only.'],
  ];
  for (const [st, band] of warnings) {
    await rig.run((s) => renderShellWarnings(s), st);
    assert.equal(await rig.visible('shell-warning'), band !== null);
    assert.equal(await rig.text('shell-warning'), band ?? '');
  }

  await openSettings(rig);
  await rig.run(() => { const s = document.getElementById('ui-theme'); s.value = 'light'; s.dispatchEvent(new Event('change')); });
  assert.equal(await rig.run(() => document.documentElement.dataset.theme), 'light');
  await rig.run(() => { const s = document.getElementById('ui-theme'); s.value = 'dark'; s.dispatchEvent(new Event('change')); });
  assert.equal(await rig.run(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await rig.run(() => document.getElementById('report-general').title),
    'Opens your e-mail program with a report to support@mirval.app. Nothing is sent automatically.');
  await rig.set('report_answer', ok(null));
  await rig.run(() => document.getElementById('report-general').click());
  assert.deepEqual((await rig.calls('report_answer')).map((c) => c.args), [{ brain: '', answer: '' }]);

  await rig.run(() => document.getElementById('open-licence').click());
  assert.equal(await rig.run(() => document.getElementById('licence-text').textContent), 'MIT Licence\n\n  Permission is hereby granted <b>');
  assert.equal(await rig.run(() => document.querySelectorAll('#licence-text *').length), 0, 'the text stays text');
  assert.ok(!(await rig.visible('settings-screen')));
  await rig.set('licence_text', hold);
  await rig.run(() => document.getElementById('open-licence').click());
  assert.equal(await rig.text('licence-text'), 'Loading licence...');
  await rig.release('licence_text', { reject: 'The licence file could not be read.' });
  assert.deepEqual([await rig.text('licence-text'), await rig.text('licence-err')], ['', 'The licence file could not be opened. Reinstall MIRVAL to restore it.']);
  await rig.set('licence_text', ok('text'));
  await rig.run(() => document.getElementById('open-licence').click());
  assert.equal(await rig.text('licence-err'), '', 'a new opening clears the old failure');
  await rig.screenshot('settings-licence');
});

test('the licence opened twice shows the second reply, whatever the first one does late', async (t) => {
  const answers = [
    ['a late failure', { reject: 'The licence file could not be read.' }],
    ['a late text', { value: 'an older text' }],
  ];
  for (const [name, late] of answers) {
    await t.test(name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { licence_text: [hold, ok('MIT Licence')] });
      await rig.run(() => document.getElementById('open-licence').click());
      await rig.run(() => document.getElementById('open-licence').click());
      assert.equal(await rig.text('licence-text'), 'MIT Licence');
      await rig.release('licence_text', late);
      assert.deepEqual([await rig.text('licence-text'), await rig.text('licence-err')], ['MIT Licence', '']);
    });
  }
});
