// The page side of the command bridge, added to the main frame of every page at document start.
// invoke(name, args) posts the call to the ipc scheme; the engine adds the frame's Origin, which
// the program checks before anything else. Channels are page objects passed inside args: they
// travel as a handle text, and the program delivers their messages through __deliver with an
// index per channel, which is used here to hand them to onmessage in order.
(function () {
  'use strict';
  // The names pages know the bridge by: {global, alias, channelTag}, from the configuration.
  const names = __PAGE_NAMES__;
  if (window[names.global]) return;

  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  // Names this document; a message for another document's channel is never handed on here.
  const token = Array.from(random, (b) => alphabet[b % alphabet.length]).join('');
  const channels = new Map();
  let nextChannel = 1;
  // The page's own scripts may replace fetch; calls keep the engine's.
  const send = window.fetch.bind(window);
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

  async function invoke(name, args) {
    // The arguments travel in the URL, JSON text or a mark for raw bytes (whose content no
    // command reads): the request carries no body, so it stays simple (no preflight) and the
    // program never has to read one.
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let query;
    let passed;
    passing = new Set();
    try {
      query = bytes
        ? 'bytes=1'
        : 'args=' + encodeURIComponent(JSON.stringify(args === undefined ? {} : args));
    } finally {
      passed = Array.from(passing);
      passing = null;
    }
    let url = '__CALL_ENDPOINT__' + encodeURIComponent(String(name)) + '?' + query;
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

  const bridge = Object.freeze({ invoke, Channel, __deliver: deliver });
  Object.defineProperty(window, names.global, { value: bridge, enumerable: false });
  if (names.alias && !(names.alias in window)) {
    Object.defineProperty(window, names.alias, {
      value: Object.freeze({ invoke, Channel }),
      enumerable: false,
    });
  }
  if (!('Channel' in window)) window.Channel = Channel;
})();
