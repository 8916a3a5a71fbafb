// The command transport as pages see it: window.__tessarinIpc.invoke(command, argument, options).
// Evaluated by the web process extension in each main frame before any page script; `send` is
// the extension's native function, and it is reachable only through `invoke`.
(function (send) {
  "use strict";
  const isBytes = (v) => ArrayBuffer.isView(v) || v instanceof ArrayBuffer;
  const toU8 = (v) =>
    v instanceof Uint8Array ? v : v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);

  function invoke(command, argument, options) {
    return new Promise((resolve, reject) => {
      try {
        let headers = "";
        const given = options && options.headers;
        if (given && typeof given === "object") {
          const lower = {};
          for (const name of Object.keys(given)) lower[String(name).toLowerCase()] = String(given[name]);
          headers = JSON.stringify(lower);
        }
        let payload;
        if (isBytes(argument)) payload = toU8(argument);
        else if (argument !== undefined) payload = JSON.stringify(argument);
        send(String(command), payload, headers, resolve, reject);
      } catch (e) {
        reject(String((e && e.message) || e));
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
