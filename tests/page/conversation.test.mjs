import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bornStatus, hold, no, ok, openChat, usePages } from './harness.mjs';

const open = usePages();
const FAILED = 'The answer could not be completed. Please try again.';

async function startTurn(rig, message = 'hello') {
  await rig.page.fill('#text', message);
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  return rig.run(() => convId);
}

const line = (conversation, l) => ({ conversation, seq: 1, line: l });
const bubbles = (rig) =>
  rig.run(() => Array.from(document.querySelectorAll('#log .msg')).map((b) => [b.className.replace('msg ', ''), b.textContent]));

test('one scripted turn: tokens, a reset, an error and done', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  const conv = await startTurn(rig);
  assert.deepEqual((await rig.calls('engine_converse')).map((c) => c.args), [{ conversation: conv, text: 'hello' }]);
  assert.deepEqual(await rig.state(), { kind: 'ok', text: 'thinking…' });
  assert.equal(await rig.run(() => document.getElementById('send').disabled), true);

  await rig.emit(line(conv, { t: 'token', text: 'Hel' }));
  await rig.emit(line(conv, { t: 'token', text: 'lo' }));
  await rig.emit(line('c-other', { t: 'token', text: 'NOT MINE' }));
  assert.deepEqual(await bubbles(rig), [['me', 'hello'], ['being', 'Hello']]);

  await rig.emit(line(conv, { t: 'event', type: 'answer.reset' }));
  await rig.emit(line(conv, { t: 'event', type: 'brain.waiting', waited_s: 2 }));
  await rig.emit(line(conv, { t: 'token', text: 'Hi there' }));
  await rig.emit(line(conv, { t: 'error', code: 'brain.too_slow', message: 'This computer took too long.' }));
  await rig.emit(line(conv, { t: 'done', said: 'ep-1', brain: 'local', error: 'too slow' }));
  assert.deepEqual(await bubbles(rig), [['me', 'hello'], ['being', 'Hi therevia localReport this answer']]);
  assert.equal(await rig.run(() => document.querySelector('.msg.being .via').textContent), 'via local');
  assert.deepEqual(await rig.notes(), [['warn', 'This computer took too long.'], ['warn', 'The text above is an incomplete answer.']]);

  await rig.release('engine_converse', ok(7));
  assert.deepEqual(await rig.state(), { kind: 'warn', text: 'ready · graphics card' });
  assert.equal(await rig.run(() => document.getElementById('send').disabled), false);
  await rig.emit(line(conv, { t: 'token', text: ' late' }));
  assert.deepEqual((await bubbles(rig))[1], ['being', 'Hi therevia localReport this answer'], 'a line after the turn is dropped');

  await rig.page.click('.msg.being .report');
  await rig.settle();
  assert.deepEqual((await rig.calls('report_answer')).map((c) => c.args), [{ brain: 'local', answer: 'Hi there' }]);
});

test('how a turn ends', async (t) => {
  const cases = [
    {
      name: 'the command rejects before any text',
      lines: [],
      answer: no('engine not ready'),
      bubbles: [['me', 'hello']],
      notes: [['bad', 'engine: engine not ready']],
      state: { kind: 'warn', text: 'ready · graphics card' },
    },
    {
      name: 'done with an error and no brain, without text',
      lines: [{ t: 'done', error: 'boom' }],
      bubbles: [['me', 'hello']],
      notes: [['bad', FAILED]],
      state: { kind: 'warn', text: 'ready · graphics card' },
    },
    {
      name: 'an error line without a message, then done with an error: one fixed note',
      lines: [{ t: 'error', code: 'brain.failed' }, { t: 'done', error: 'x' }],
      bubbles: [['me', 'hello']],
      notes: [['bad', FAILED]],
      state: { kind: 'warn', text: 'ready · graphics card' },
    },
    {
      name: 'done without a brain keeps text without a label',
      lines: [{ t: 'token', text: 'partial' }, { t: 'done' }],
      bubbles: [['me', 'hello'], ['being', 'partial']],
      notes: [],
      state: { kind: 'ok', text: 'ready · graphics card' },
    },
    {
      name: 'an answering state stays at the end',
      lines: [{ t: 'event', type: 'brain.active', brain: 'claude' }, { t: 'token', text: 'Yes.' }, { t: 'done', brain: 'claude' }],
      bubbles: [['me', 'hello'], ['being', 'Yes.via claudeReport this answer']],
      notes: [],
      state: { kind: 'ok', text: 'answering via claude' },
    },
    {
      name: 'a key wait stays at the end',
      lines: [{ t: 'event', type: 'brain.needs_key' }, { t: 'event', type: 'brain.waiting', waited_s: 1 }, { t: 'done' }],
      bubbles: [['me', 'hello']],
      notes: [['warn', 'Connect your own AI account (Claude, Gemini or ChatGPT API key) in the Vault to talk. A subscription such as ChatGPT Plus or Claude Pro is not enough — you need an API key.']],
      state: { kind: 'ok', text: 'thinking… 1 s' },
    },
    {
      name: 'raw lines and continuity notes',
      lines: [{ t: 'raw', text: 'junk' }, { t: 'event', type: 'continuity.not_fitted', message: 'The kept message no longer fits.' },
        { t: 'token', text: 'ok' }, { t: 'done', brain: 'local' }],
      bubbles: [['me', 'hello'], ['being', 'okvia localReport this answer']],
      notes: [['warn', 'The kept message no longer fits.']],
      state: { kind: 'ok', text: 'ready · graphics card' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
      const conv = await startTurn(rig);
      for (const l of c.lines) await rig.emit(line(conv, l));
      await rig.release('engine_converse', c.answer || ok(c.lines.length));
      assert.deepEqual(await bubbles(rig), c.bubbles);
      assert.deepEqual(await rig.notes(), c.notes);
      assert.deepEqual(await rig.state(), c.state);
    });
  }
});

test('what is not sent', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  await rig.page.fill('#text', '   ');
  await rig.page.press('#text', 'Enter');
  await rig.settle();
  assert.equal((await rig.calls('engine_converse')).length, 0);
  await startTurn(rig, 'first');
  await rig.page.fill('#text', 'second');
  await rig.page.click('#send', { force: true });
  await rig.settle();
  assert.equal(await rig.run(() => document.getElementById('text').value), 'second', 'a submit during an answer keeps the text');
  assert.equal((await rig.calls('engine_converse')).length, 1);
  await rig.page.press('#text', 'Shift+Enter');
  assert.equal(await rig.run(() => document.getElementById('text').value), 'second\n');
});

test('a new conversation starts the chain afresh; lines of the old one are dropped', async (t) => {
  const rig = await openChat(open, t, bornStatus(), {
    'engine_call:conversation/new': [ok({ order: ['gpt', 'local'], active: null }), ok({ error: 'busy' })],
    engine_converse: hold,
  });
  const before = await rig.run(() => convId);
  await rig.tick(5);
  await rig.page.click('#new-conv');
  await rig.settle();
  const after = await rig.run(() => convId);
  assert.notEqual(after, before);
  assert.equal(await rig.text('chain'), 'gpt›local');
  assert.deepEqual(await rig.notes(), [['', 'new conversation — the chain starts from the top again']]);
  assert.deepEqual(await rig.state(), { kind: 'ok', text: 'ready · graphics card' });

  const conv = await startTurn(rig);
  assert.equal(conv, after);
  await rig.emit(line(before, { t: 'token', text: 'old' }));
  assert.deepEqual((await bubbles(rig))[1], ['being', '']);
  await rig.release('engine_converse', ok(0));

  await rig.page.click('#new-conv');
  await rig.settle();
  assert.equal(await rig.run(() => convId), after);
  assert.deepEqual((await rig.notes()).at(-1), ['bad', 'engine: Error: busy']);
});

test('a streamed answer scrolls the log once an animation frame, with every token in order', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  const conv = await startTurn(rig);
  await rig.run(() => {
    const log = document.getElementById('log');
    const height = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight').get;
    window.__heightReads = 0;
    Object.defineProperty(log, 'scrollHeight', { configurable: true, get() { window.__heightReads++; return height.call(this); } });
  });
  const tokens = Array.from({ length: 60 }, (_, i) => 'word' + i + (i % 7 === 6 ? '\n' : ' '));
  for (const token of tokens) await rig.emit(line(conv, { t: 'token', text: token }));
  assert.equal((await bubbles(rig))[1][1], tokens.join(''), 'every token is there, in order, before the frame');
  assert.equal(await rig.run(() => window.__heightReads), 0, 'no token laid the log out');
  await rig.tick(20);
  assert.equal(await rig.run(() => window.__heightReads), 1, 'one layout for the frame');
  assert.equal(await rig.run(() => { const log = document.getElementById('log'); return log.scrollTop + log.clientHeight >= log.scrollHeight - 1; }), true, 'the log shows its end');
  await rig.release('engine_converse', ok(0));
});

test('a long answer drawn in parts looks and copies as one block of the same text', async (t) => {
  // Paragraphs of about 900 characters, blank lines between them, one line of its own that is
  // only a line break, and a last paragraph with no break at all.
  const paragraph = (i) => ('Paragraph ' + i + ' says something long enough to wrap. ').repeat(18).trim();
  const cases = [
    { name: 'paragraphs', words: true, answer: Array.from({ length: 12 }, (_, i) => paragraph(i)).join('\n\n') + '\n\n\nThe end ' + 'without a break '.repeat(40) },
    { name: 'Latin letters with no blank nor line break', answer: 'abcdefghijklmnopqrstuvwxyz'.repeat(400) },
    { name: 'Hebrew words on one line', words: true, answer: 'שלום עולם ומה שלומך היום '.repeat(400) },
    { name: 'marks and pairs that must stay with their letter', answer: ('e\u0301' + '😀' + '👍🏽' + 'a\u200d').repeat(1500) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
      const conv = await startTurn(rig);
      for (let i = 0; i < c.answer.length; i += 97) {
        await rig.emit(line(conv, { t: 'token', text: c.answer.slice(i, i + 97) }));
        await rig.tick(20);
      }
      const drawn = await rig.run(() => {
        const body = document.querySelector('.msg.being .answer');
        const parts = Array.from(body.querySelectorAll('span')).filter((s) => !s.querySelector('span')).map((s) => s.textContent);
        const selection = getSelection();
        selection.selectAllChildren(body);
        const copied = selection.toString();
        selection.removeAllRanges();
        const alike = body.cloneNode(false);
        alike.textContent = body.textContent;
        body.after(alike);
        const heights = [body.getBoundingClientRect().height, alike.getBoundingClientRect().height];
        alike.remove();
        return { parts, text: body.textContent, copied, heights };
      });
      assert.ok(drawn.parts.length > 2, drawn.parts.length + ' parts');
      assert.ok(drawn.parts.every((p) => p.length <= 2200), 'no part grows without end: ' + drawn.parts.map((p) => p.length));
      const split = drawn.parts.slice(1).filter((p) => /^(?:[\udc00-\udfff]|\p{M}|\p{Emoji_Modifier}|\u200d)/u.test(p));
      assert.deepEqual(split, [], 'no part begins inside a character or with a mark of the one before');
      if (c.words) {
        const inWord = drawn.parts.slice(1).map((p, i) => drawn.parts[i].slice(-8) + '|' + p.slice(0, 8)).filter((seam) => /\S\|/.test(seam));
        assert.deepEqual(inWord, [], 'every part of words begins after a blank or a line break');
      }
      assert.equal(drawn.text, c.answer);
      assert.equal(drawn.copied, c.answer, 'copying gives the same text');
      assert.equal(drawn.heights[0], drawn.heights[1], 'the same height as one block');

      // Narrower, the lines end elsewhere: the answer becomes one part again.
      await rig.page.setViewportSize({ width: 700, height: 640 });
      await rig.page.waitForFunction(() => document.querySelector('.msg.being .answer').children.length === 1, null, { polling: 50 });
      assert.equal(await rig.run(() => document.querySelector('.msg.being .answer').textContent), c.answer);
      await rig.release('engine_converse', ok(0));
    });
  }
});

test('messages, answers and notes take their direction from their text', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  const conv = await startTurn(rig, 'שלום, מה שלומך?');
  await rig.emit(line(conv, { t: 'token', text: 'שלום! אני בסדר.' }));
  await rig.emit(line(conv, { t: 'event', type: 'continuity.not_fitted', message: 'ההודעה השמורה כבר לא מתאימה.' }));
  await rig.emit(line(conv, { t: 'done', brain: 'local' }));
  await rig.release('engine_converse', ok(0));
  await startTurn(rig, 'and now in English');
  const directions = await rig.run(() =>
    Array.from(document.querySelectorAll('#log .msg, #log .note')).map((n) => [n.className, getComputedStyle(n).direction]));
  assert.deepEqual(directions, [['msg me', 'rtl'], ['msg being', 'rtl'], ['note warn', 'rtl'], ['msg me', 'ltr'], ['msg being', 'ltr']]);
});

test('the log is read out once for each finished answer and note, not for every token', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { engine_converse: hold });
  assert.deepEqual(await rig.run(() => ['role', 'aria-live'].map((a) => document.getElementById('log').getAttribute(a))), ['log', 'polite']);
  const read = () => rig.page.locator('#log').ariaSnapshot();
  const conv = await startTurn(rig);
  await rig.emit(line(conv, { t: 'token', text: 'Half an ans' }));
  await rig.emit(line(conv, { t: 'event', type: 'continuity.unavailable', message: 'The kept message is gone.' }));
  const streaming = await read();
  assert.ok(streaming.includes('The kept message is gone.') && streaming.includes('hello'), streaming);
  assert.ok(!streaming.includes('Half'), 'the answer enters the log once it is whole: ' + streaming);
  await rig.emit(line(conv, { t: 'token', text: 'wer.' }));
  await rig.emit(line(conv, { t: 'done', brain: 'local' }));
  assert.ok((await read()).includes('Half an answer.'), await read());
  await rig.release('engine_converse', ok(0));

  const failing = await startTurn(rig, 'again');
  await rig.emit(line(failing, { t: 'token', text: 'Cut sho' }));
  await rig.release('engine_converse', no('engine not ready'));
  assert.ok((await read()).includes('Cut sho'), 'an answer the turn left unfinished is read as it stands');
});

test('sharing with memory', async (t) => {
  const MiB = 1024 * 1024;
  const cases = [
    {
      name: 'a file of exactly 1 MiB is read and sent',
      file: { name: 'notes.txt', size: MiB },
      perceive: [{ kind: 'file', meta: { name: 'notes.txt', size: MiB } }],
      notes: [['', 'given to memory: notes.txt']],
      open: false,
    },
    {
      name: 'one byte more is refused before reading, and typed text stays unsent',
      file: { name: 'big.txt', size: MiB + 1 },
      typed: 'remember this',
      perceive: [],
      notes: [['bad', 'share: Error: file too large (1 MB at most)']],
      open: true,
    },
    {
      name: 'a file and typed text: two requests, the file first',
      file: { name: 'a.txt', size: 3 },
      typed: '  my dog is called Rex  ',
      perceive: [{ kind: 'file', meta: { name: 'a.txt', size: 3 } }, { kind: 'text', meta: { chars: 20 } }],
      notes: [['', 'given to memory: a.txt'], ['', 'given to memory: 20 characters of text']],
      open: false,
    },
    {
      name: 'an engine refusal is shown and the bar stays open',
      typed: 'remember this',
      reply: ok({ error: 'memory is paused' }),
      perceive: [{ kind: 'text', meta: { chars: 13 } }],
      notes: [['bad', 'share: Error: memory is paused']],
      open: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const rig = await openChat(open, t, bornStatus(), { 'engine_call:perceive': c.reply || ok({}) });
      await rig.page.click('#share-toggle');
      if (c.file) {
        await rig.page.setInputFiles('#share-file', { name: c.file.name, mimeType: 'text/plain', buffer: Buffer.alloc(c.file.size, 'a') });
      }
      if (c.typed) await rig.page.fill('#share-text', c.typed);
      await rig.page.click('#share-go');
      for (let i = 0; i < 20 && (await rig.notes()).length < c.notes.length; i++) await rig.settle();
      const sent = (await rig.calls('engine_call:perceive')).map((x) => x.args.body);
      assert.deepEqual(sent.map(({ kind, meta }) => ({ kind, meta })), c.perceive);
      if (c.file && sent[0]?.kind === 'file') assert.equal(sent[0].text.length, c.file.size);
      if (c.typed && sent.some((b) => b.kind === 'text')) assert.equal(sent.at(-1).text, c.typed.trim());
      assert.deepEqual(await rig.notes(), c.notes);
      assert.equal(await rig.run(() => document.getElementById('share').classList.contains('open')), c.open);
    });
  }
});

test('text written in the share box while its text is given to memory stays there', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { 'engine_call:perceive': hold });
  await rig.page.click('#share-toggle');
  await rig.page.fill('#share-text', 'my dog is called Rex');
  await rig.page.click('#share-go');
  await rig.page.fill('#share-text', 'and my cat is called Tom');
  await rig.release('engine_call:perceive', { value: {} });
  assert.deepEqual(await rig.notes(), [['', 'given to memory: 20 characters of text']]);
  assert.equal(await rig.run(() => document.getElementById('share-text').value), 'and my cat is called Tom');
  assert.equal(await rig.run(() => document.getElementById('share').classList.contains('open')), true);
});

test('a report excerpt is at most 300 units and never splits a character', async (t) => {
  const rig = await openChat(open, t, bornStatus(), { report_answer: ok(null) });
  const long = 'a'.repeat(400);
  const emoji = 'b'.repeat(299) + '😀' + 'tail';
  await rig.run(([a, b]) => Promise.all([reportAnswer('claude', a), reportAnswer('', b)]), [long, emoji]);
  const sent = (await rig.calls('report_answer')).map((c) => c.args);
  assert.deepEqual(sent, [{ brain: 'claude', answer: 'a'.repeat(300) }, { brain: '', answer: 'b'.repeat(299) }]);
});
