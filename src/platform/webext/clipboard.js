// Clipboard reads are for the application's own documents. Evaluated by the web process extension
// in every other document (a frame of another origin, a sandboxed or srcdoc frame, about:blank)
// before any of its scripts run: its reads fail as the engine's own refusal does. The engine asks
// the shell for a read's permission without saying which frame asks, so the frame is judged here.
// The methods are replaced for good (neither writable nor configurable), and every new document
// and frame gets this anew, so a page cannot bring the engine's own back.
(function () {
  "use strict";
  if (typeof Clipboard === "undefined") return;
  const refuse = () => Promise.reject(new DOMException("Read permission denied.", "NotAllowedError"));
  for (const name of ["read", "readText"]) {
    Object.defineProperty(Clipboard.prototype, name, {
      value: function () {
        return refuse();
      },
      writable: false,
      configurable: false,
      enumerable: true,
    });
  }
})();
