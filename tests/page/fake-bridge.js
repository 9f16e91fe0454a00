// A scriptable stand-in for the shell's bridge object, put into the page before its scripts run,
// with the same three operations (invoke, listen, getVersion) and the same rejection form (a plain
// text). Tests script it through window.__fake:
//   set(key, ...answers)   answers for a command ("engine_status") or an engine route
//                          ("engine_call:status"); a queue whose last answer sticks.
//                          An answer is {value}, {reject: text} or {hold: true}.
//   release(key, answer)   settles the oldest held call of that key.
//   emit(event, payload)   delivers an event to the page's listeners.
//   calls                  every invoke, as {command, args, key}.
(() => {
  'use strict';
  const answers = new Map();
  const held = new Map();
  const calls = [];
  const listeners = new Map();
  const violations = [];

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  const keyOf = (command, args) =>
    command === 'engine_call' && args && typeof args === 'object' ? 'engine_call:' + args.route : command;

  function settle(answer, resolve, reject) {
    if (answer && 'reject' in answer) reject(answer.reject);
    else resolve(answer ? answer.value : null);
  }

  function nextAnswer(key) {
    const list = answers.get(key);
    if (!list || list.length === 0) return { value: null };
    return list.length > 1 ? list.shift() : list[0];
  }

  function invoke(command, args) {
    const key = keyOf(command, args);
    calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)), key });
    return new Promise((resolve, reject) => {
      const answer = nextAnswer(key);
      if (answer && answer.hold) {
        if (!held.has(key)) held.set(key, []);
        held.get(key).push({ resolve, reject });
      } else {
        settle(answer, resolve, reject);
      }
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => listeners.get(event).delete(handler));
  }

  window.__fake = {
    calls,
    violations,
    set(key, ...list) {
      answers.set(key, list);
    },
    release(key, answer) {
      const waiting = held.get(key);
      if (!waiting || waiting.length === 0) throw new Error('no held call for ' + key);
      const { resolve, reject } = waiting.shift();
      settle(answer, resolve, reject);
    },
    emit(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) handler({ payload });
    },
    listening(event) {
      return (listeners.get(event) || new Set()).size;
    },
  };

  window.__MIRVAL__ = Object.freeze({ invoke, listen, getVersion: () => Promise.resolve('0.3.6') });
})();
