import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
// A status that keeps every poll of the page going: the main poll, the machine check (the
// graphics card is not known yet), the This computer screen (a mode) and the update band.
const BUSY_STATUS = bornStatus({
  mode: { mode: 'cpu', local_converses: true, introduced: true },
  machine: { runs_on: 'processor', gpu: { in_use: null } },
});
const CONFIRM_TEXT =
  'This replaces your current being with the being in the backup file. Your current being will be kept as a safety copy on this computer.';

async function settings(t, more = {}) {
  const rig = await openChat(open, t, BUSY_STATUS, { update_status: ok({ version: null, idle: true }), ...more });
  await rig.page.click('#settings-toggle');
  await rig.tick(0);
  return rig;
}

const transfer = (rig) => rig.run(() => document.documentElement.dataset.beingTransfer);
const buttonsOff = (rig) =>
  rig.run(() => ['support-backup', 'support-restore', 'support-diagnostics'].map((id) => document.getElementById(id).disabled));
const polls = async (rig) => (await rig.calls('engine_call:status')).length + (await rig.calls('update_status')).length;
const dialog = (rig) =>
  rig.run(() => {
    const d = document.getElementById('being-transfer-dialog');
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    return {
      open: d.open,
      title: document.getElementById('being-transfer-title').textContent,
      text: document.getElementById('being-transfer-text').textContent,
      path: document.getElementById('being-transfer-path').textContent,
      buttons: ['being-transfer-cancel', 'being-transfer-restore', 'being-transfer-continue'].filter(shown),
      focus: document.activeElement.id,
    };
  });
const lines = async (rig) => [await rig.text('support-result'), await rig.text('support-err')];

async function chooseFile(rig, path = '/home/a/Ada.qov.export') {
  await rig.set('choose_being_backup', ok(path));
  await rig.page.click('#support-restore');
  await rig.settle();
}

test('the page holds still for the whole of each operation, and after a restore until the reload', async (t) => {
  const cases = [
    { name: 'a backup', command: 'backup_being', start: (rig) => rig.page.click('#support-backup'), answer: ok({ path: '/b.qov.export' }) },
    { name: 'a diagnostics export', command: 'export_diagnostics', start: (rig) => rig.page.click('#support-diagnostics'), answer: ok(true) },
    { name: 'choosing a backup file', command: 'choose_being_backup', start: (rig) => rig.page.click('#support-restore'), answer: ok(null) },
    {
      name: 'a restore that succeeds',
      command: 'restore_being',
      start: async (rig) => {
        await chooseFile(rig);
        assert.equal(await transfer(rig), 'false', 'waiting for the confirmation is not a transfer');
        await rig.page.click('#being-transfer-restore');
      },
      answer: ok({ safety_copy: '/home/a/.being-before-restore' }),
      stays: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await settings(t, { [c.command]: hold });
      await rig.tick(3000);
      assert.equal(await transfer(rig), 'false');
      await c.start(rig);
      await rig.settle();
      assert.equal(await transfer(rig), 'true');
      assert.deepEqual(await buttonsOff(rig), [true, true, true]);
      const before = await polls(rig);
      await rig.tick(12000);
      assert.equal(await polls(rig), before, 'no status is asked while it runs');

      await rig.release(c.command, c.answer);
      if (c.stays) {
        assert.equal(await transfer(rig), 'true');
        await rig.tick(12000);
        assert.equal(await polls(rig), before, 'nor after the restore, until the reload');
        const d = await dialog(rig);
        assert.deepEqual([d.title, d.path, d.buttons, d.focus],
          ['Being restored', '/home/a/.being-before-restore', ['being-transfer-continue'], 'being-transfer-continue']);
        await Promise.all([rig.page.waitForEvent('load'), rig.page.click('#being-transfer-continue')]);
        await rig.settle();
        assert.equal(await transfer(rig), 'false', 'the reload starts the page afresh');
        assert.equal((await rig.calls('engine_status')).length, 1);
        return;
      }
      assert.equal(await transfer(rig), 'false');
      assert.deepEqual(await buttonsOff(rig), [false, false, false]);
      await rig.tick(3000);
      assert.ok((await polls(rig)) > before, 'the polls go on afterwards');
    });
  }
});

test('what each outcome says', async (t) => {
  const cases = [
    { name: 'backup saved', button: 'support-backup', command: 'backup_being', answer: ok({ path: '/home/a/Ada.qov.export' }), lines: ['Backup saved: /home/a/Ada.qov.export', ''], focus: 'support-backup' },
    { name: 'backup cancelled', button: 'support-backup', command: 'backup_being', answer: ok(null), lines: ['', ''], focus: 'support-backup' },
    {
      name: 'backup refused by the shell',
      button: 'support-backup',
      command: 'backup_being',
      answer: no('Please wait until your being has finished, then try again.'),
      lines: ['', 'Backup not saved: Please wait until your being has finished, then try again.'],
      focus: 'support-backup',
    },
    { name: 'one leading "Error: " is dropped', button: 'support-backup', command: 'backup_being', answer: no('Error: Error: disk full'), lines: ['', 'Backup not saved: Error: disk full'], focus: 'support-backup' },
    { name: 'file choice cancelled', button: 'support-restore', command: 'choose_being_backup', answer: ok(null), lines: ['', ''], focus: 'support-restore' },
    {
      name: 'file choice failed',
      button: 'support-restore',
      command: 'choose_being_backup',
      answer: no('The backup file picker could not open.'),
      lines: ['', 'Could not open the backup file: The backup file picker could not open.'],
      focus: 'support-restore',
    },
    { name: 'diagnostics written', button: 'support-diagnostics', command: 'export_diagnostics', answer: ok(true), lines: ['Diagnostics exported.', ''] },
    { name: 'diagnostics cancelled', button: 'support-diagnostics', command: 'export_diagnostics', answer: ok(false), lines: ['Export cancelled.', ''] },
    {
      name: 'diagnostics refused: always the fixed sentence',
      button: 'support-diagnostics',
      command: 'export_diagnostics',
      answer: no('Choose a filename ending in .zip.'),
      lines: ['', 'Diagnostics could not be exported. Try again.'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await settings(t, { [c.command]: hold });
      await rig.run(() => {
        document.getElementById('support-result').textContent = 'old';
        document.getElementById('support-err').textContent = 'old';
      });
      await rig.page.click('#' + c.button);
      await rig.settle();
      if (c.command === 'export_diagnostics') {
        assert.deepEqual(await lines(rig), ['Exporting diagnostics...', '']);
        assert.equal((await dialog(rig)).open, false, 'no dialog of the page');
      } else {
        const d = await dialog(rig);
        assert.equal(d.open, true);
        assert.deepEqual(d.buttons, []);
      }
      await rig.release(c.command, c.answer);
      assert.deepEqual(await lines(rig), c.lines);
      assert.equal((await dialog(rig)).open, false);
      if (c.focus) assert.equal(await rig.run(() => document.activeElement.id), c.focus);
    });
  }
});

test('a restore: the confirmation, Escape, and a failure', async (t) => {
  const rig = await settings(t, { restore_being: hold });
  await chooseFile(rig);
  assert.deepEqual(await dialog(rig), {
    open: true,
    title: 'Restore my being?',
    text: CONFIRM_TEXT,
    path: '/home/a/Ada.qov.export',
    buttons: ['being-transfer-cancel', 'being-transfer-restore'],
    focus: 'being-transfer-cancel',
  });
  await rig.page.keyboard.press('Escape');
  await rig.settle();
  assert.equal((await dialog(rig)).open, false, 'Escape cancels the confirmation');
  assert.equal(await rig.run(() => document.activeElement.id), 'support-restore');
  await rig.run(() => document.getElementById('being-transfer-restore').click());
  assert.equal((await rig.calls('restore_being')).length, 0, 'the cancelled file is forgotten');

  await chooseFile(rig);
  await rig.page.click('#being-transfer-restore');
  await rig.settle();
  assert.deepEqual((await rig.calls('restore_being')).map((c) => c.args), [{ path: '/home/a/Ada.qov.export' }]);
  const running = await dialog(rig);
  assert.deepEqual([running.title, running.text, running.path, running.buttons],
    ['Restore my being', 'Restoring your being. Please wait while MIRVAL restarts.', '/home/a/Ada.qov.export', []]);
  await rig.page.keyboard.press('Escape');
  await rig.settle();
  assert.equal((await dialog(rig)).open, true, 'Escape does nothing while the restore runs');

  await rig.release('restore_being', no('Your being could not pause safely. No files were replaced.'));
  assert.deepEqual(await lines(rig), ['', 'Could not restore your being: Your being could not pause safely. No files were replaced.']);
  assert.equal((await dialog(rig)).open, false);
  assert.equal(await transfer(rig), 'false');
  assert.equal(await rig.run(() => document.activeElement.id), 'support-restore');
});

test('work that was done before the restart failed is not called a failure', async (t) => {
  const saved = 'The files were saved at /home/a/.being-before-restore. Your being could not restart. Please close and reopen MIRVAL.';
  const cases = [
    { name: 'a backup', command: 'backup_being', start: (rig) => rig.page.click('#support-backup'), answer: no(saved), err: saved },
    {
      name: 'a restore',
      command: 'restore_being',
      start: async (rig) => {
        await chooseFile(rig);
        await rig.page.click('#being-transfer-restore');
      },
      answer: no(saved),
      err: saved,
    },
    // Only the shell's own opening counts; the same words later in a text are a failure's.
    {
      name: 'a failure that quotes the words later',
      command: 'backup_being',
      start: (rig) => rig.page.click('#support-backup'),
      answer: no('Disk full. The files were saved at nowhere'),
      err: 'Backup not saved: Disk full. The files were saved at nowhere',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await settings(t, { [c.command]: hold });
      await c.start(rig);
      await rig.settle();
      await rig.release(c.command, c.answer);
      assert.deepEqual(await lines(rig), ['', c.err]);
      assert.equal(await transfer(rig), 'false');
    });
  }
});

test('after a restore only Continue reacts; a result without a safety copy shows an empty path', async (t) => {
  const rig = await settings(t, { restore_being: ok({}) });
  await chooseFile(rig);
  await rig.page.click('#being-transfer-restore');
  await rig.settle();
  const d = await dialog(rig);
  assert.deepEqual([d.title, d.text, d.path], ['Being restored', 'Your previous being is kept as a safety copy here:', '']);
  await rig.page.keyboard.press('Escape');
  await rig.settle();
  assert.equal((await dialog(rig)).open, true);
  await rig.page.click('#support-diagnostics', { timeout: 500 }).catch(() => {});
  await rig.run(() => document.getElementById('support-backup').click());
  assert.equal((await rig.calls('export_diagnostics')).length + (await rig.calls('backup_being')).length, 0);
});

test('a status reply asked for before a transfer is dropped, also when the transfer has ended', async (t) => {
  const cases = [
    { name: 'no transfer in between: drawn', between: false, moved: true },
    { name: 'a diagnostics export began and ended in between: dropped', between: true, moved: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), {
        'engine_call:status': [ok(bornStatus()), hold],
        export_diagnostics: ok(true),
      });
      await rig.tick(1000);
      if (c.between) {
        await rig.run(() => document.getElementById('support-diagnostics').click());
        assert.equal(await rig.text('support-result'), 'Diagnostics exported.');
        assert.equal(await transfer(rig), 'false');
      }
      // Every status request held so far, the main poll's among them, gets the stale reply.
      await rig.run((reply) => {
        for (;;) {
          try {
            window.__fake.release('engine_call:status', reply);
          } catch (e) {
            return;
          }
        }
      }, ok(bornStatus({ closed: true })));
      await rig.settle();
      assert.equal((await rig.state()).text === 'moved to another computer — this copy is closed', c.moved);
    });
  }
});
