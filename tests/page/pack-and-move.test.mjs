import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const HINT = 'export-onedrive';

async function vault(t, more = {}, status = bornStatus()) {
  const rig = await openChat(open, t, status, more);
  await rig.page.click('#vault-toggle');
  await rig.settle();
  return rig;
}

async function pack(rig, { folder = '', password = '' } = {}) {
  await rig.page.fill('#export-folder', folder);
  await rig.page.fill('#export-password', password);
  await rig.page.click('#export-go');
  await rig.page.click('#export-confirm-go');
  await rig.settle();
}

const exportArgs = async (rig) => (await rig.calls('engine_call:export')).map((c) => c.args.body);

test('which folders lie in OneDrive', async (t) => {
  const rig = await vault(t);
  const cases = [
    ['C:\\Users\\a\\OneDrive - Example\\Packages', true],
    ['C:\\Users\\a\\OneDrive\\Packages', true],
    ['/home/a/onedrive', true],
    ['ONEDRIVE', true],
    ['/home/a/OneDrive - /x', true],
    ['C:\\Users\\a\\OneDriveBackup\\x', false],
    ['C:\\Users\\a\\My OneDrive\\x', false],
    ['C:\\Users\\a\\OneDrive -x\\y', false],
    ['/home/a/Documents', false],
    ['', false],
  ];
  const got = await rig.run((list) => list.map(([path]) => inOneDrive(path)), cases);
  assert.deepEqual(got, cases.map(([, expected]) => expected));
});

test('the OneDrive hint follows the folder field and the Documents folder', async (t) => {
  const cases = [
    { name: 'Documents in OneDrive, field empty', documents: ok(true), typed: [['', true], ['/home/a/Packages', false], ['C:\\Users\\a\\OneDrive - Example\\Packages', true], ['   ', true]] },
    { name: 'Documents elsewhere', documents: ok(false), typed: [['', false], ['/mnt/OneDrive/x', true]] },
    { name: 'the query failing means no hint', documents: no('This feature is not available yet.'), typed: [['', false]] },
    { name: 'an answer that is not exactly true means no', documents: ok('true'), typed: [['', false]] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await vault(t, { documents_in_onedrive: c.documents });
      assert.equal((await rig.calls('documents_in_onedrive')).length, 1);
      for (const [typed, shown] of c.typed) {
        await rig.page.fill('#export-folder', typed);
        assert.equal(await rig.visible(HINT), shown, JSON.stringify(typed));
      }
    });
  }
});

test('Choose folder: a folder fills the field, a cancel keeps what was typed, a failure is shown', async (t) => {
  const cases = [
    { name: 'a folder', answer: ok('C:\\Users\\a\\OneDrive\\Packs'), field: 'C:\\Users\\a\\OneDrive\\Packs', hint: true, err: '' },
    { name: 'cancelled', answer: ok(null), field: '/typed/here', hint: false, err: '' },
    { name: 'a failure', answer: no('The folder picker could not open.'), field: '/typed/here', hint: false, err: 'The folder picker could not open.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await vault(t, { choose_export_folder: hold });
      await rig.page.fill('#export-folder', '/typed/here');
      await rig.page.click('#export-browse');
      await rig.settle();
      assert.equal(await rig.run(() => document.getElementById('export-browse').disabled), true);
      await rig.release('choose_export_folder', c.answer);
      assert.equal(await rig.run(() => document.getElementById('export-folder').value), c.field);
      assert.equal(await rig.visible(HINT), c.hint);
      assert.equal(await rig.text('vault-err'), c.err);
      assert.equal(await rig.run(() => document.getElementById('export-browse').disabled), false);
    });
  }
});

test('the confirmation names the being, and Escape or Cancel close only it', async (t) => {
  const named = await vault(t);
  await named.page.click('#export-go');
  assert.equal(await named.text('export-confirm-text'),
    'Pack Ada to move to another computer? After packing, Ada will no longer open on this computer until you unpack it here again.');
  assert.equal(await named.run(() => document.activeElement.id), 'export-confirm-cancel');
  await named.page.keyboard.press('Escape');
  assert.equal(await named.visible('export-confirm'), false);
  assert.equal(await named.visible('vault'), true, 'the Vault stays open');
  assert.equal(await named.run(() => document.activeElement.id), 'export-go');
  await named.page.click('#export-go');
  await named.page.click('#export-confirm-cancel');
  assert.equal(await named.visible('export-confirm'), false);
  assert.equal(await named.run(() => document.activeElement.id), 'export-go');
  assert.deepEqual(await exportArgs(named), [], 'nothing was sent');

  const nameless = await vault(t, {}, bornStatus({ name: '' }));
  await nameless.page.click('#export-go');
  assert.equal(await nameless.text('export-confirm-text'),
    'Pack your being to move to another computer? After packing, your being will no longer open on this computer until you unpack it here again.');
});

test('the confirmation keeps the focus and the keys: Tab never reaches the page behind it', async (t) => {
  const rig = await vault(t);
  await rig.page.click('#export-go');
  const inside = () => rig.run(() => {
    const focused = document.activeElement;
    return focused === document.body || document.getElementById('export-confirm').contains(focused);
  });
  // From Cancel past Pack and move: the focus has left the buttons.
  for (let i = 0; i < 2; i++) {
    await rig.page.keyboard.press('Tab');
    assert.equal(await inside(), true, 'Tab ' + (i + 1) + ' left the confirmation');
  }
  await rig.page.keyboard.press('Enter');
  await rig.settle();
  assert.equal(await rig.visible('memory-screen'), false, 'no control behind it was pressed');
  assert.equal(await rig.visible('export-confirm'), true);
  await rig.page.mouse.click(5, 5);
  await rig.page.keyboard.press('Escape');
  assert.equal(await rig.visible('export-confirm'), false, 'Escape closes it wherever the focus went');
  assert.equal(await rig.run(() => document.activeElement.id), 'export-go');
  assert.equal(await rig.run(() => document.getElementById('main').inert), false, 'the page is usable again');
  // Back from Cancel, its first button: one step that reaches the page behind it unless that is
  // inert, whether or not the browser wraps the focus around.
  await rig.page.click('#export-go');
  assert.equal(await rig.run(() => document.activeElement.id), 'export-confirm-cancel');
  await rig.page.keyboard.press('Shift+Tab');
  assert.equal(await inside(), true, 'Shift+Tab from Cancel left the confirmation');
  await rig.page.keyboard.press('Escape');
  assert.deepEqual(await exportArgs(rig), [], 'nothing was sent');
});

test('a pack: what is sent, the password emptied at once, and the outcome', async (t) => {
  const cases = [
    {
      name: 'encrypted and signed: the moved state for good',
      typed: { folder: '  /home/a/Packs  ', password: 'pw 1' },
      sent: { password: 'pw 1', folder: '/home/a/Packs' },
      answer: ok({ path: '/home/a/Packs/Ada.export', encrypted: true, signed: true }),
      note: 'the being moved into the package (password-protected) and signed it. This copy is closed: import the package on the other computer.',
    },
    {
      name: 'empty fields, an unsigned package',
      typed: {},
      sent: { password: '', folder: '' },
      answer: ok({ path: '/home/a/Documents/Ada.export', encrypted: false, signed: false }),
      note: 'the being moved into the package — unsigned, its private key is not on this computer. This copy is closed: import the package on the other computer.',
    },
    {
      name: 'an engine refusal',
      typed: { password: 'secret' },
      sent: { password: 'secret', folder: '' },
      answer: ok({ error: 'the folder /x does not exist' }),
      err: 'the folder /x does not exist',
    },
    {
      name: 'a shell refusal',
      typed: { password: 'secret' },
      sent: { password: 'secret', folder: '' },
      answer: no('MIRVAL is restarting. Please wait.'),
      err: 'MIRVAL is restarting. Please wait.',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await vault(t, { 'engine_call:export': hold });
      await pack(rig, c.typed);
      assert.deepEqual(await exportArgs(rig), [c.sent]);
      assert.equal(await rig.visible('export-confirm'), false);
      assert.equal(await rig.run(() => document.getElementById('export-password').value), '', 'emptied while packing');
      assert.equal(await rig.run(() => document.getElementById('export-go').disabled), true);
      assert.equal(await rig.run(() => exportBusy), true);

      await rig.release('engine_call:export', c.answer);
      assert.equal(await rig.run(() => exportBusy), false);
      assert.equal(await rig.run(() => document.getElementById('export-password').value), '');
      if (c.err) {
        assert.equal(await rig.text('vault-err'), c.err);
        assert.equal(await rig.run(() => document.getElementById('export-go').disabled), false);
        assert.equal(await rig.visible('export-show'), false);
        assert.deepEqual(await rig.state(), { kind: 'ok', text: 'ready · graphics card' });
        assert.deepEqual(await rig.run(() => {
          const go = document.getElementById('export-go').getBoundingClientRect();
          const panel = document.getElementById('vault').getBoundingClientRect();
          return { focused: document.activeElement.id, inView: go.top >= Math.max(panel.top, 0) && go.bottom <= Math.min(panel.bottom, innerHeight) };
        }), { focused: 'export-go', inView: true }, 'the focus is back on Pack and move, in view');
        return;
      }
      assert.equal(await rig.text('export-path'), 'The package is saved here: ' + c.answer.value.path);
      assert.equal(await rig.visible('export-show'), true);
      assert.deepEqual((await rig.notes()).at(-1), ['', c.note]);
      assert.deepEqual(await rig.state(), { kind: 'warn', text: 'moved to another computer — this copy is closed' });
      assert.deepEqual(await rig.run(() => ['send', 'text', 'export-go'].map((id) => document.getElementById(id).disabled)), [true, true, true]);
      assert.equal(await rig.run(() => document.getElementById('text').placeholder), 'This being has moved to the export package.');
      assert.deepEqual(await rig.run(() => {
        const where = document.getElementById('export-path').getBoundingClientRect();
        const panel = document.getElementById('vault').getBoundingClientRect();
        return { focused: document.activeElement.id, inView: where.top >= Math.max(panel.top, 0) && where.bottom <= Math.min(panel.bottom, innerHeight) };
      }), { focused: 'export-path', inView: true }, 'the focus is on the line saying where the package went, in view');
      // For good: a later status saying otherwise, or saying closed, changes nothing.
      await rig.draw(bornStatus());
      await rig.draw(bornStatus({ closed: true }));
      assert.deepEqual(await rig.state(), { kind: 'warn', text: 'moved to another computer — this copy is closed' });
      assert.equal(await rig.run(() => document.getElementById('export-go').disabled), true);
      assert.equal(await rig.run(() => document.getElementById('text').placeholder), 'This being has moved to the export package.');

      await rig.set('engine_call:export/show', no('engine not ready'));
      await rig.page.click('#export-show');
      await rig.settle();
      assert.equal((await rig.calls('engine_call:export/show')).length, 1);
      assert.equal(await rig.text('vault-err'), 'engine not ready');
    });
  }
});

test('no pack and no folder picker while an update installs or a being transfer runs', async (t) => {
  const cases = [
    { name: 'an update installs', act: (rig) => rig.run(() => { updateInstalling = true; }) },
    { name: 'a being transfer runs', act: (rig) => rig.run(() => { document.documentElement.dataset.beingTransfer = 'true'; }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await vault(t);
      await c.act(rig);
      await rig.run(() => {
        document.getElementById('export-confirm-go').click();
        document.getElementById('export-browse').click();
      });
      assert.deepEqual(await exportArgs(rig), []);
      assert.equal((await rig.calls('choose_export_folder')).length, 0);
    });
  }
});

// What the person does while the package is made must not stay behind in the closed copy: every
// action that changes the being is held until the pack fails, as it is once the being has moved.
test('while a pack runs nothing changes the being; a pack that fails lifts the hold', async (t) => {
  const rig = await vault(t, {
    'engine_call:export': hold,
    'engine_call:memory/top?limit=12': ok({ episodes: [{ id: 7, text: 'The garden', role: 'we', strong: true }] }),
    'engine_call:settings': ok({ settings: { idle_minutes: { value: 20, min: 5, max: 120, default: 20, adjustable: true } } }),
  });
  const click = (selector) => rig.run((s) => document.querySelector(s).click(), selector);
  const inPanel = async (which, selector) => {
    await rig.run((w) => openPanel(w), which);
    await click(selector);
  };
  const actions = [
    {
      name: 'Send',
      key: 'engine_converse',
      act: () => rig.run(() => {
        document.getElementById('text').value = 'said while packing';
        document.getElementById('compose').requestSubmit();
      }),
    },
    { name: 'New', key: 'engine_call:conversation/new', act: () => click('#new-conv') },
    {
      name: 'Forget',
      key: 'engine_call:memory/forget',
      act: async () => {
        await inPanel('memory', '#memory-list .memory-row button');
        if (await rig.run(() => document.getElementById('forget-dialog').open)) await click('#forget-confirm');
      },
    },
    { name: 'the facts switch', key: 'engine_call:settings', changes: true, act: () => inPanel('memory', '#profile-switch') },
    { name: 'a choice saved', key: 'engine_call:settings', changes: true, act: () => inPanel('settings', '#settings .choice-row button') },
    {
      name: 'Give to memory',
      key: 'engine_call:perceive',
      act: async () => {
        await rig.run(() => document.getElementById('share').classList.add('open'));
        await rig.page.fill('#share-text', 'a text for memory');
        await click('#share-go');
      },
    },
  ];
  const sent = async (a) => (await rig.calls(a.key)).filter((c) => !a.changes || 'key' in c.args.body).length;
  const controls = () => rig.run(() => ['send', 'new-conv'].map((id) => document.getElementById(id).disabled));

  await pack(rig);
  assert.deepEqual(await controls(), [true, true], 'Send and New show the hold');
  for (const a of actions) {
    await a.act();
    assert.equal(await sent(a), 0, a.name + ' went out while packing');
  }
  assert.equal(await rig.run(() => document.getElementById('text').value), 'said while packing', 'the typed message stays');
  assert.equal(await rig.run(() => document.getElementById('forget-dialog').open), false);

  await rig.release('engine_call:export', ok({ error: 'the folder /x does not exist' }));
  assert.deepEqual(await controls(), [false, false]);
  for (const a of actions) {
    const before = await sent(a);
    await a.act();
    assert.equal(await sent(a), before + 1, a.name + ' is held still after the pack failed');
  }

  // Once a status says the being has moved, the same hold stands for good.
  await rig.draw(bornStatus({ closed: true }));
  assert.deepEqual(await controls(), [true, true]);
  for (const a of actions) {
    const before = await sent(a);
    await a.act();
    assert.equal(await sent(a), before, a.name + ' went out after the being moved');
  }
});
