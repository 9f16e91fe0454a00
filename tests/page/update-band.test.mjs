import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const READY_UPDATE = ok({ version: '0.4.0', idle: true });
const INSTALL_FAILED = 'The update could not be installed. Please close and reopen MIRVAL to try again.';

const chat = (t, more = {}) => openChat(open, t, bornStatus(), { update_status: READY_UPDATE, ...more });
const disabled = (rig, ids) => rig.run((list) => list.map((id) => document.getElementById(id).disabled), ids);

test('the band waits for quiet: typing hides it, a click on the band does not, Later asks for a minute', async (t) => {
  const rig = await chat(t);
  await rig.tick(4000);
  assert.equal(await rig.visible('update-ready'), false, 'four seconds after load is not quiet enough');
  await rig.tick(1000);
  assert.equal(await rig.visible('update-ready'), true);
  assert.equal(await rig.text('update-ready-text'), 'Update ready — 0.4.0');

  // Keys typed without a pause keep it away; five seconds after the last it is back.
  for (let i = 0; i < 4; i++) {
    await rig.page.focus('#text');
    await rig.page.keyboard.type('ab');
    assert.equal(await rig.visible('update-ready'), false);
    await rig.tick(3000);
  }
  assert.equal(await rig.visible('update-ready'), false);
  await rig.tick(2000);
  assert.equal(await rig.visible('update-ready'), true);

  await rig.page.click('#update-ready-text');
  await rig.tick(1000);
  assert.equal(await rig.visible('update-ready'), true, 'a click on the band is no activity');
  await rig.page.click('#log');
  assert.equal(await rig.visible('update-ready'), false, 'a click anywhere else is');
  await rig.tick(5000);

  await rig.page.click('#update-later');
  await rig.settle();
  assert.equal(await rig.visible('update-ready'), false);
  assert.equal((await rig.calls('postpone_update')).length, 1);
  await rig.tick(59000);
  assert.equal(await rig.visible('update-ready'), false);
  await rig.tick(1000);
  assert.equal(await rig.visible('update-ready'), true);
  // The longer quiet time stays for the rest of the page load.
  await rig.page.click('#log');
  await rig.tick(30000);
  assert.equal(await rig.visible('update-ready'), false);
  assert.equal((await rig.calls('postpone_update')).length, 1);
});

test('the band from the keyboard: Tab and Shift+Tab reach both buttons without hiding it', async (t) => {
  const rig = await chat(t, { install_update: hold });
  await rig.page.focus('#text');
  await rig.tick(6000);
  assert.equal(await rig.visible('update-ready'), true);
  const focused = () => rig.run(() => document.activeElement.id);
  // Presses until the focus is on the wanted element, at most a page's worth of stops.
  async function tabTo(id, key) {
    for (let i = 0; i < 40 && (await focused()) !== id; i++) await rig.page.keyboard.press(key);
    return focused();
  }

  assert.equal(await tabTo('update-later', 'Shift+Tab'), 'update-later', 'backwards from the message box');
  await rig.page.keyboard.press('Shift');
  await rig.page.keyboard.press('Control');
  await rig.settle();
  assert.equal(await tabTo('update-restart', 'Shift+Tab'), 'update-restart');
  await rig.tick(1000);
  assert.equal(await rig.visible('update-ready'), true, 'moving the focus is no activity');

  await rig.page.focus('#settings-toggle');
  assert.equal(await tabTo('update-restart', 'Tab'), 'update-restart', 'forwards from the header');
  assert.equal(await tabTo('update-later', 'Tab'), 'update-later');
  await rig.page.keyboard.press('Enter');
  await rig.settle();
  assert.equal((await rig.calls('postpone_update')).length, 1, 'Later chosen by its key');
  assert.equal(await rig.visible('update-ready'), false);

  await rig.tick(60000);
  assert.equal(await rig.visible('update-ready'), true);
  await rig.page.focus('#text');
  assert.equal(await tabTo('update-restart', 'Shift+Tab'), 'update-restart');
  await rig.page.keyboard.press('Enter');
  await rig.settle();
  assert.equal((await rig.calls('install_update')).length, 1, 'Restart now chosen by its key');

  // A typed key is still activity.
  await rig.release('install_update', { reject: 'Update storage is unavailable.' });
  await rig.tick(60000);
  assert.equal(await rig.visible('update-ready'), true);
  await rig.page.focus('#text');
  await rig.page.keyboard.press('a');
  assert.equal(await rig.visible('update-ready'), false);
});

test('however quiet the person is, the band stays away while the page is busy', async (t) => {
  const cases = [
    { name: 'no update is ready', status: ok({ version: null, idle: true }) },
    { name: 'the shell is not idle', status: ok({ version: '0.4.0', idle: false }) },
    { name: 'the status cannot be read', status: no('This feature is not available yet.') },
    {
      name: 'an answer is in flight',
      more: { engine_converse: hold },
      act: async (rig) => {
        await rig.page.fill('#text', 'hello');
        await rig.page.press('#text', 'Enter');
      },
    },
    {
      name: 'an export runs',
      more: { 'engine_call:export': hold },
      act: (rig) => rig.run(() => { document.getElementById('export-confirm-go').click(); }),
    },
    {
      name: 'a being transfer runs, and no update status is asked meanwhile',
      act: (rig) => rig.run(() => { document.documentElement.dataset.beingTransfer = 'true'; }),
      asks: 0,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await chat(t, { ...(c.status ? { update_status: c.status } : {}), ...(c.more || {}) });
      if (c.act) await c.act(rig);
      await rig.settle();
      const before = (await rig.calls('update_status')).length;
      await rig.tick(20000);
      assert.equal(await rig.visible('update-ready'), false);
      if (c.asks !== undefined) assert.equal((await rig.calls('update_status')).length - before, c.asks);
    });
  }
});

test('Restart now with unsent text that the person keeps restarts nothing', async (t) => {
  const rig = await chat(t);
  await rig.page.fill('#text', 'a draft');
  await rig.tick(6000);
  const asked = [];
  rig.page.once('dialog', (dialog) => {
    asked.push(dialog.message());
    dialog.dismiss();
  });
  await rig.page.click('#update-restart');
  await rig.settle();
  assert.deepEqual(asked, ['Your unsent message will be lost when MIRVAL restarts. Restart now?']);
  assert.equal((await rig.calls('install_update')).length, 0);
  assert.equal((await rig.calls('postpone_update')).length, 1);
  assert.equal(await rig.run(() => document.getElementById('text').value), 'a draft');
  await rig.tick(1000);
  assert.equal(await rig.visible('update-ready'), true, 'the band stays and its quiet time is unchanged');
});

test('Restart now: the installing state, and refusals shown as the shell sent them', async (t) => {
  const cases = [
    { name: 'the shell is busy', answer: no('The update is not ready yet. Please try again when MIRVAL is quiet.'), shown: 'The update is not ready yet. Please try again when MIRVAL is quiet.' },
    { name: 'another check runs', answer: no('An update check is running. Please try again shortly.'), shown: 'An update check is running. Please try again shortly.' },
    { name: 'a rejection that is no text', answer: { reject: { code: 7 } }, shown: INSTALL_FAILED },
    { name: 'after the being moved the controls stay off', answer: no('Update storage is unavailable.'), shown: 'Update storage is unavailable.', moved: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await chat(t, { install_update: hold });
      if (c.moved) await rig.run(() => showMoved());
      await rig.tick(6000);
      await rig.page.click('#update-restart');
      await rig.settle();
      assert.equal(await rig.text('update-error'), 'Restarting to install the update…');
      assert.deepEqual(await disabled(rig, ['send', 'text', 'export-go']), [true, true, true]);
      assert.equal(await rig.visible('update-ready'), false);
      await rig.tick(10000);
      assert.equal(await rig.visible('update-ready'), false, 'no second offer while installing');

      await rig.release('install_update', c.answer);
      assert.equal(await rig.text('update-error'), c.shown);
      assert.deepEqual(await disabled(rig, ['send', 'text', 'export-go']), c.moved ? [true, true, true] : [false, false, false]);
      await rig.tick(6000);
      assert.equal(await rig.visible('update-ready'), true, 'offered again while the shell holds the update');
      assert.equal(await rig.text('update-error'), c.shown, 'the text stays until the next Restart now');
    });
  }
});

test('the release notice and the version label', async (t) => {
  const cases = [
    {
      name: 'the first start after an update shows the notice; the notes wait for What\'s new',
      info: ok({ version: '0.4.0', updated: true, notes: 'Faster answers.\nFewer words.' }),
      version: '0.4.0',
      notice: 'Updated to 0.4.0 — ',
    },
    { name: 'any other start shows none', info: ok({ version: '0.4.0', updated: false, notes: 'x' }), version: '0.4.0' },
    { name: 'without release_info the bridge\'s version is shown', info: no('This feature is not available yet.'), version: '0.3.6' },
    {
      name: 'a notice already shown stays when release_seen fails',
      info: ok({ version: '0.4.0', updated: true, notes: 'n' }),
      seen: no('The version notice could not be saved.'),
      version: '0.3.6',
      notice: 'Updated to 0.4.0 — ',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await chat(t, { release_info: c.info, ...(c.seen ? { release_seen: c.seen } : {}) });
      assert.equal(await rig.text('app-version'), c.version);
      assert.equal(await rig.visible('release-notice'), !!c.notice);
      assert.equal((await rig.calls('release_seen')).length, c.info.value ? 1 : 0);
      if (!c.notice) return;
      assert.equal(await rig.text('release-notice-text'), c.notice);
      assert.equal(await rig.visible('release-notes'), false);
      await rig.page.click('#release-notes-toggle');
      assert.equal(await rig.visible('release-notes'), true);
      assert.equal(await rig.text('release-notes'), c.info.value.notes);
      await rig.page.click('#release-dismiss');
      assert.equal(await rig.visible('release-notice'), false);
    });
  }
});
