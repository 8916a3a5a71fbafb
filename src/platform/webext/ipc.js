// The command transport as pages see it: window.__tessarinIpc.invoke(command, argument, options).
// Evaluated by the web process extension in each main frame before any page script; `send` is
// the extension's native function, and it is reachable only through `invoke`. A call rejects
// with the shell's text and its code (see Failure).
(function (send) {
  "use strict";
  // A failed call: an Error whose message is the shell's whole text ("not_allowed: ...") and
  // whose code is the failure's ("not_allowed"; "error" for a failure without one). As text it
  // is its message alone, as the transport's failures have always read.
  class Failure extends Error {
    constructor(text, code) {
      super(text);
      this.code = code;
    }
    toString() {
      return this.message;
    }
  }
  const isBytes = (v) => ArrayBuffer.isView(v) || v instanceof ArrayBuffer;
  const toU8 = (v) =>
    v instanceof Uint8Array ? v : v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);

  function invoke(command, argument, options) {
    return new Promise((resolve, reject) => {
      try {
        // Header values as text; the shell reads the names in lower case.
        let headers = "";
        const given = options && options.headers;
        if (given && typeof given === "object") {
          const texts = {};
          for (const name of Object.keys(given)) texts[name] = String(given[name]);
          headers = JSON.stringify(texts);
        }
        let payload;
        if (isBytes(argument)) payload = toU8(argument);
        else if (argument !== undefined) payload = JSON.stringify(argument);
        const settle = (ok, value, code) => (ok ? resolve(value) : reject(new Failure(value, code)));
        // Without headers the argument is left out: each one costs the native side a wrapper.
        if (headers) send(String(command), payload, settle, headers);
        else send(String(command), payload, settle);
      } catch (e) {
        reject(new Failure(String((e && e.message) || e), "error"));
      }
    });
  }

  Object.defineProperty(window, "__tessarinIpc", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})
