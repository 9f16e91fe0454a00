import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, no, ok, READY, usePages } from './harness.mjs';

const open = usePages();
const UNBORN = { born: false, natures: ['calm', 'curious'], local_brain: { state: 'ready', answering: 'model' } };
const BODY = { type: 'webkitgtk', capabilities: ['text', 'window'] };

function openBirth(t, more = {}) {
  return open(t, { answers: { engine_status: ok(READY), 'engine_call:status': ok(UNBORN), ...more } });
}

// The routes the page sent, in order, without the status polls.
async function routes(rig) {
  return (await rig.calls()).filter((c) => c.command === 'engine_call' && c.args.route !== 'status').map((c) => [c.args.route, c.args.body]);
}

test('the birth screen opens with the natures offered', async (t) => {
  const rig = await openBirth(t);
  assert.ok(await rig.visible('birth'));
  assert.deepEqual(await rig.run(() => Array.from(document.querySelectorAll('#nature option')).map((o) => [o.value, o.textContent])),
    [['calm', 'calm'], ['curious', 'curious']]);
  assert.equal(await rig.run(() => document.activeElement.id), 'name');
  assert.equal(await rig.run(() => document.getElementById('name').maxLength), 40);
  assert.ok(!(await rig.visible('role-speaks')));
  await rig.draw({ born: false, mode: { local_converses: false } });
  assert.equal(await rig.text('birth-line'), 'One being, born once, on this computer. Its memory stays here.');
});

test('giving birth', async (t) => {
  const cases = [
    {
      name: 'a name of blanks is refused and nothing is sent',
      typed: '   ',
      err: 'A name, please.',
      routes: [],
      chat: false,
    },
    {
      name: 'a trimmed name and the chosen nature, then the body, then the conversation',
      typed: '  Ada  ',
      nature: 'curious',
      birth: ok(bornStatus({ name: 'Ada', nature: 'curious' })),
      err: '',
      routes: [['birth', { name: 'Ada', nature: 'curious' }], ['body', BODY], ['brains', {}], ['continuity', {}]],
      chat: true,
      notes: [['', 'Ada was born here.']],
    },
    {
      name: 'an engine refusal shows its text; the form stays',
      typed: 'Ada',
      birth: ok({ error: 'a being already lives here' }),
      err: 'Error: a being already lives here',
      routes: [['birth', { name: 'Ada', nature: 'calm' }]],
      chat: false,
    },
    {
      name: 'the being is born even when the body request fails: the conversation, with that failure of its own',
      typed: 'Ada',
      birth: ok(bornStatus()),
      body: no('MIRVAL is restarting. Please wait.'),
      err: '',
      routes: [['birth', { name: 'Ada', nature: 'calm' }], ['body', BODY], ['brains', {}], ['continuity', {}]],
      chat: true,
      notes: [['', 'Ada was born here.'], ['bad', 'body: MIRVAL is restarting. Please wait.']],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const more = {};
      if (c.birth) more['engine_call:birth'] = c.birth;
      if (c.body) more['engine_call:body'] = c.body;
      const rig = await openBirth(t, more);
      await rig.page.fill('#name', c.typed);
      if (c.nature) await rig.page.selectOption('#nature', c.nature);
      await rig.page.click('#birth-go');
      await rig.settle();
      assert.equal(await rig.text('birth-err'), c.err);
      assert.deepEqual(await routes(rig), c.routes);
      assert.equal(await rig.visible('chat'), c.chat);
      assert.equal(await rig.run(() => document.getElementById('birth-go').disabled), c.chat);
      if (c.notes) assert.deepEqual(await rig.notes(), c.notes);
      if (!c.chat) assert.equal(await rig.run(() => document.getElementById('name').value), c.typed);
    });
  }
});

test('bringing in a being', async (t) => {
  const cases = [
    {
      name: 'an empty path is refused',
      path: '  ',
      password: 'secret',
      err: 'The path to the export package, please.',
      routes: [],
      chat: false,
    },
    {
      name: 'no password sends an empty one; a D1 being says its key stayed behind',
      path: ' /home/ada/Ada.qov.export ',
      password: '',
      reply: ok(bornStatus({ name: 'Ada', degradation: 'D1' })),
      err: '',
      routes: [['import', { path: '/home/ada/Ada.qov.export', password: '' }], ['body', BODY], ['brains', {}], ['continuity', {}]],
      chat: true,
      notes: [['', 'Ada arrived from another computer. Its private key stayed there, so it reads its memory but cannot sign new things here yet.']],
      state: { kind: 'warn', text: 'D1 — private key not on this computer' },
    },
    {
      name: 'the being has arrived even when the body request fails: the conversation, with that failure of its own',
      path: '/home/ada/Ada.export',
      password: 'pw',
      reply: ok(bornStatus({ name: 'Ada' })),
      body: ok({ error: 'body refused' }),
      err: '',
      routes: [['import', { path: '/home/ada/Ada.export', password: 'pw' }], ['body', BODY], ['brains', {}], ['continuity', {}]],
      chat: true,
      notes: [['', 'Ada arrived from another computer. '], ['bad', 'body: Error: body refused']],
      state: { kind: 'ok', text: 'ready · graphics card' },
    },
    {
      name: 'a wrong password: the error, and the password must be typed again',
      path: '/x.export',
      password: 'wrong',
      reply: ok({ error: 'the password does not open this package' }),
      err: 'Error: the password does not open this package',
      routes: [['import', { path: '/x.export', password: 'wrong' }]],
      chat: false,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const more = {};
      if (c.reply) more['engine_call:import'] = c.reply;
      if (c.body) more['engine_call:body'] = c.body;
      const rig = await openBirth(t, more);
      await rig.page.click('#import summary');
      await rig.page.fill('#import-path', c.path);
      await rig.page.fill('#import-password', c.password);
      await rig.page.click('#import-go');
      await rig.settle();
      assert.equal(await rig.text('import-err'), c.err);
      assert.deepEqual(await routes(rig), c.routes);
      assert.equal(await rig.visible('chat'), c.chat);
      const passwordLeft = await rig.run(() => document.getElementById('import-password').value);
      assert.equal(passwordLeft, c.routes.length ? '' : c.password);
      if (c.notes) assert.deepEqual(await rig.notes(), c.notes);
      assert.equal(await rig.visible('birth'), !c.chat);
      if (c.state) assert.deepEqual(await rig.state(), c.state);
      if (!c.chat && c.routes.length) assert.equal(await rig.run(() => document.getElementById('import-go').disabled), false);
    });
  }
});

test('an existing being never tells the engine its body', async (t) => {
  const rig = await open(t, { answers: { engine_status: ok(READY), 'engine_call:status': ok(bornStatus()) } });
  await rig.tick(3000);
  assert.deepEqual((await routes(rig)).filter(([r]) => r === 'body'), []);
});

test('a birth card taller than a small window can be scrolled from its top to its end', async (t) => {
  const rig = await open(t, { answers: { engine_status: ok(READY), 'engine_call:status': ok(UNBORN) }, viewport: { width: 480, height: 360 } });
  await rig.run(() => { document.getElementById('import').open = true; });
  const reach = await rig.run(() => {
    const screen = document.getElementById('birth');
    const card = screen.querySelector('.birth-card');
    const area = screen.getBoundingClientRect();
    screen.scrollTop = 0;
    const top = card.getBoundingClientRect().top;
    screen.scrollTop = screen.scrollHeight;
    const bottom = card.getBoundingClientRect().bottom;
    return { taller: card.offsetHeight > area.height, top: top >= area.top, bottom: bottom <= area.bottom };
  });
  assert.deepEqual(reach, { taller: true, top: true, bottom: true });
});
