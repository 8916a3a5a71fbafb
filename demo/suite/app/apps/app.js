// @ts-check
"use strict";
// Shared by the suite's application pages: who this window is, and the files it was opened with.
(async function () {
  /** @param {string} id */
  const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id)); // the ids of the apps' pages
  // An application window of the suite has the suite's members; the next line checks.
  const desktop = /** @type {TessarinDesktopWith<"windows">} */ (window.tessarinDesktop);
  if (!desktop || !desktop.windows) return;
  $("hub").addEventListener("click", () => desktop.windows.focusHub());
  $("close").addEventListener("click", () => desktop.windows.closeSelf());
  const info = await desktop.info();
  const rows = [["Window", info.windowId], ["Suite", `${info.app} ${info.version}`], ["Shell", info.shell]];
  $("info").replaceChildren(...rows.flatMap(([k, v]) => {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = k;
    dd.textContent = v;
    return [dt, dd];
  }));
  const files = await desktop.launchFiles();
  if (files.length) {
    $("files").replaceChildren(...files.map((path) => {
      const li = document.createElement("li");
      li.textContent = path;
      return li;
    }));
  }
})();
