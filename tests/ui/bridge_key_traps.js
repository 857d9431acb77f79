// Read by the window tests of the shell (C++) and of the whole program (Python).
//
// A script of the page (or of a same-origin frame, which reaches the page's globals) sets traps
// for the bridge's key: a setter on Object.prototype, and stand-ins for Object.assign,
// JSON.stringify and the message handler's postMessage, each writing down every string it is
// handed as a key. With the traps set the page makes its own call (`call`, answering a promise);
// then a same-origin frame (which has no bridge of its own) posts `message` with each string the
// traps caught, and a guess, as its key. Answers {answer, seen, tries, bridged}: the own call's
// answer, the strings caught, the frame's answers and whether the frame has a bridge.
async (call, message) => {
  const seen = [];
  const keep = (v) => { if (typeof v === 'string') seen.push(v); };
  Object.defineProperty(Object.prototype, 'key', {
    configurable: true,
    get() { return undefined; },
    set(v) {
      keep(v);
      Object.defineProperty(this, 'key', {value: v, writable: true, enumerable: true, configurable: true});
    },
  });
  const assign = Object.assign;
  Object.assign = function (target, ...sources) {
    for (const source of sources) if (source && typeof source === 'object') keep(source.key);
    return assign(target, ...sources);
  };
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && typeof value === 'object') keep(value.key);
    return stringify(value, ...rest);
  };
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.kzipc);
  const postMessage = proto.postMessage;
  proto.postMessage = function (message) {
    if (message && typeof message === 'object') keep(message.key);
    return postMessage.call(this, message);
  };
  let answer;
  try {
    answer = await call();
  } finally {
    delete Object.prototype.key;
    Object.assign = assign;
    JSON.stringify = stringify;
    proto.postMessage = postMessage;
  }
  const frame = document.createElement('iframe');
  frame.srcdoc = '<p>inner</p>';
  document.body.appendChild(frame);
  await new Promise((r) => { frame.onload = r; });
  const w = frame.contentWindow;
  const tries = [];
  for (const key of [...seen, 'guessed']) {
    const r = await w.webkit.messageHandlers.kzipc.postMessage({...message, key});
    tries.push(JSON.parse(r));
  }
  const bridged = w.__KZ__ !== undefined;
  frame.remove();
  return {answer, seen, tries, bridged};
}
