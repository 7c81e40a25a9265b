// The page side of the command bridge, added to the top-level document of every page at document
// start. invoke(name, args) either fetches the call endpoint, and the engine adds the document's
// Origin, or (engines with a message road of their own) posts the call as a web message, and the
// engine names the sending document; the program checks that origin before anything else. Calls
// posted as messages are answered through __answer with the number the call was posted with.
// Channels are page objects passed inside args: they
// travel as a handle text, and the program delivers their messages through __deliver with an
// index per channel, which is used here to hand them to onmessage in order.
(function () {
  'use strict';
  // Engines that run document-start scripts in child frames too: a frame never gets the bridge.
  if (window.top !== window) return;
  // The names pages know the bridge by: {global, alias, channelTag}, from the configuration.
  const names = __PAGE_NAMES__;
  if (window[names.global]) return;
  // "fetch" or "message": how calls travel.
  const road = '__CALL_ROAD__';

  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  // Names this document; a message for another document's channel is never handed on here.
  const token = Array.from(random, (b) => alphabet[b % alphabet.length]).join('');
  const channels = new Map();
  let nextChannel = 1;
  // The page's own scripts may replace fetch; calls keep the engine's.
  const send = window.fetch.bind(window);
  const webview = road === 'message' && window.chrome ? window.chrome.webview : undefined;
  const post = webview ? webview.postMessage.bind(webview) : null;
  // Calls posted and not answered yet, by number.
  const waiting = new Map();
  let nextCall = 1;
  // The channels serialised by the call being made: the program accepts a channel handle only
  // when the call that carries it lists it, so a handle written by hand is refused.
  let passing = null;

  class Channel {
    #id;
    #next = 0;
    #early = new Map();
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      if (passing) passing.add(this.#id);
      return names.channelTag + ':' + token + ':' + this.#id;
    }
    _receive(index, message) {
      if (index < this.#next) return;
      // In order, as the program sends them: handed on without being kept.
      if (index === this.#next && this.#early.size === 0) {
        this.#next++;
        this.#hand(message);
        return;
      }
      this.#early.set(index, message);
      while (this.#early.has(this.#next)) {
        const m = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#next++;
        this.#hand(m);
      }
    }
    #hand(message) {
      if (typeof this.onmessage === 'function') {
        try {
          this.onmessage(message);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  function deliver(forToken, batch) {
    if (forToken !== token) return;
    for (const [id, index, message] of batch) {
      const channel = channels.get(id);
      if (channel) channel._receive(index, message);
    }
  }

  function answer(forToken, id, resolved, value) {
    if (forToken !== token) return;
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    if (resolved) call.resolve(value);
    else call.reject(value);
  }

  function postCall(name, bytes, body, passed) {
    return new Promise((resolve, reject) => {
      if (!post) {
        reject(new Error('this page cannot call the program'));
        return;
      }
      const id = nextCall++;
      const message = { call: id, token, name };
      if (bytes) {
        const view = ArrayBuffer.isView(body)
          ? new Uint8Array(body.buffer, body.byteOffset, body.byteLength)
          : new Uint8Array(body);
        message.bytes = Array.from(view);
      } else {
        message.body = body;
      }
      if (passed.length) message.channels = token + ':' + passed.join(',');
      waiting.set(id, { resolve, reject });
      try {
        post(message);
      } catch (e) {
        waiting.delete(id);
        reject(e);
      }
    });
  }

  async function invoke(name, args) {
    // The arguments are JSON text, or raw bytes (whose content no command reads). A web message
    // carries them as they are. Over fetch they travel in the URL, the JSON text or a mark for
    // the bytes: the request carries no body, so it stays simple (no preflight) and the program
    // never has to read one.
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let body;
    let passed;
    passing = new Set();
    try {
      body = bytes ? args : JSON.stringify(args === undefined ? {} : args);
    } finally {
      passed = Array.from(passing);
      passing = null;
    }
    if (road === 'message') return postCall(String(name), bytes, body, passed);
    let url = '__CALL_ENDPOINT__' + encodeURIComponent(String(name));
    url += bytes ? '?bytes=1' : '?args=' + encodeURIComponent(body);
    if (passed.length) url += '&channels=' + token + ':' + passed.join(',');
    const response = await send(url, { method: 'POST' });
    const text = await response.text();
    let value = null;
    if (text.length) {
      try {
        value = JSON.parse(text);
      } catch (e) {
        value = text;
      }
    }
    if (response.ok) return value;
    throw value;
  }

  const bridge = Object.freeze({ invoke, Channel, __deliver: deliver, __answer: answer });
  Object.defineProperty(window, names.global, { value: bridge, enumerable: false });
  if (names.alias && !(names.alias in window)) {
    Object.defineProperty(window, names.alias, {
      value: Object.freeze({ invoke, Channel }),
      enumerable: false,
    });
  }
  if (!('Channel' in window)) window.Channel = Channel;
})();
