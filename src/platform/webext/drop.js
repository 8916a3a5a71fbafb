// Files dropped on a window open as launch files do, unless the page takes the drop itself.
// Evaluated by the web process extension in a script world of the shell's own, beside each main
// frame document that gets the command transport: the page's scripts neither see these listeners
// nor can they imitate a drop (only the engine's own events count). `report` tells the shell that
// the page left a drop alone; which files it carried the shell knows from the drag itself.
//
// The engine fires `drop` only where `dragover` was cancelled, so this cancels it for drags that
// carry addresses (files come as a text/uri-list), except over text fields and file inputs, which
// keep the engine's own handling. Whether the page took the drop shows once the event has been
// dispatched to all of the page's listeners: it cancelled it.
(function (report) {
  "use strict";
  const carriesAddresses = (e) =>
    e.isTrusted && e.dataTransfer !== null && Array.from(e.dataTransfer.types).includes("text/uri-list");
  const editable = (target) =>
    target instanceof HTMLInputElement ||
    target instanceof HTMLTextAreaElement ||
    (target instanceof HTMLElement && target.isContentEditable);

  window.addEventListener(
    "dragover",
    (e) => {
      if (carriesAddresses(e) && !editable(e.target)) e.preventDefault();
    },
    true,
  );
  window.addEventListener(
    "drop",
    (e) => {
      if (!carriesAddresses(e) || editable(e.target)) return;
      setTimeout(() => {
        if (!e.defaultPrevented) report();
      }, 0);
    },
    true,
  );
})
