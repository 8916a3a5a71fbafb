// @ts-check
"use strict";

/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id)); // every id used is in index.html
// The hub's bridge has the suite's members; the start below checks for them.
const desktop = /** @type {TessarinDesktopWith<"windows" | "control">} */ (window.tessarinDesktop);

const APPS = {
  glimmerstave: { name: "Glimmerstave", glyph: "✦", blurb: "Notes and sheets, kept on your disk." },
  inkwell: { name: "Inkwell", glyph: "✒", blurb: "A quiet place for drafts." },
};

// ---- Applications ----------------------------------------------------------------------
function showApps() {
  $("apps").replaceChildren(
    ...Object.entries(APPS).map(([id, app]) => {
      const card = document.createElement("div");
      card.className = "app";
      card.innerHTML = `<div class="glyph"></div><h3></h3><p class="hint"></p><button>Open</button>`;
      /** @type {HTMLElement} */ (card.querySelector(".glyph")).textContent = app.glyph;
      /** @type {HTMLElement} */ (card.querySelector("h3")).textContent = app.name;
      /** @type {HTMLElement} */ (card.querySelector("p")).textContent = app.blurb;
      /** @type {HTMLElement} */ (card.querySelector("button")).addEventListener("click", () => desktop.windows.open({ app: id }).catch(showError));
      return card;
    }),
  );
}

// ---- Open windows ----------------------------------------------------------------------
async function showWindows() {
  const list = await desktop.windows.list();
  const items = list.map((w) => {
    const li = document.createElement("li");
    li.className = "clickable" + (w.focused ? " focused" : "");
    li.textContent = w.title || w.app;
    const id = document.createElement("span");
    id.className = "id";
    id.textContent = w.id;
    li.append(id);
    li.addEventListener("click", () => (w.id === "main" ? desktop.windows.focusHub() : desktop.windows.focus(w.id)));
    return li;
  });
  $("windows").replaceChildren(...items);
}

// ---- Assistants ------------------------------------------------------------------------
let running = false;
let revealed = false;
/** @type {TessarinDesktopControlRunning | null} */
let shown = null;
// What the copy buttons copy where it differs from what is shown: the token whole.
/** @type {Record<string, string>} */
const copyText = {};
// Whether the person left the endpoint on, for the next launch.
const LEFT_ON = "orrery.assistants.on";

/** @param {string} token */
const masked = (token) => "•".repeat(12) + token.slice(-4);

/**
 * The configuration in the shapes clients take, with `token` as given.
 * @param {string} url
 * @param {string} token
 */
function configsFor(url, token) {
  const headers = { Authorization: `Bearer ${token}` };
  return {
    config: JSON.stringify({ mcpServers: { orrery: { type: "http", url, headers } } }, null, 2),
    "config-servers": JSON.stringify({ servers: { orrery: { type: "http", url, headers } } }, null, 2),
    "config-command": `npx -y mcp-remote ${url} --header "Authorization: Bearer ${token}"`,
  };
}

function showDetails() {
  if (!shown) return;
  const token = revealed ? shown.token : masked(shown.token);
  $("server-url").textContent = shown.url;
  $("server-key").textContent = token;
  $("server-key").classList.toggle("masked", !revealed);
  $("server-reveal").textContent = revealed ? "Hide" : "Show";
  $("server-reveal").setAttribute("aria-pressed", String(revealed));
  copyText["server-key"] = shown.token;
  const whole = configsFor(shown.url, shown.token);
  const visible = configsFor(shown.url, token);
  for (const [id, text] of Object.entries(visible)) {
    $(id).textContent = text;
    copyText[id] = whole[/** @type {keyof typeof whole} */ (id)];
  }
}

/** @param {TessarinDesktopControlStatus} status */
function showServer(status) {
  running = status.running;
  $("server-state").textContent = running ? `on, port ${status.port}` : "off";
  $("server-state").classList.toggle("on", running);
  $("server-toggle").textContent = running ? "Stop" : "Start";
  /** @type {HTMLButtonElement} */ ($("server-token")).disabled = !running;
  $("server-off-hint").hidden = running;
  $("server-details").hidden = !running;
  $("config-card").hidden = !running;
  shown = running ? /** @type {TessarinDesktopControlRunning} */ (status) : null;
  showDetails();
}

/** @param {any} e what was thrown */
function showError(e) {
  $("server-error").hidden = false;
  $("server-error").textContent = e.message || String(e);
}

/** @param {string} text */
async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (e) {
    // Pages of a private scheme may not count as secure contexts; the older way still works.
  }
  const area = document.createElement("textarea");
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

/**
 * A copy button: `copy` names the element whose text it copies; `label` keeps its own label while
 * it says "Copied", and `copiedTimer` is the timer that puts the label back.
 * @typedef {HTMLElement & { dataset: { copy: string, label: string }, copiedTimer?: number }} CopyButton
 */
document.addEventListener("click", (event) => {
  const target = /** @type {CopyButton | null} */ (/** @type {Element} */ (event.target).closest("[data-copy]"));
  if (!target) return;
  copy(copyText[target.dataset.copy] ?? $(target.dataset.copy).textContent ?? "").then(() => {
    // The button's own label, kept from before the first click: a second click while it still
    // says "Copied" must not make that its label.
    target.dataset.label ??= target.textContent;
    target.textContent = "Copied";
    clearTimeout(target.copiedTimer);
    target.copiedTimer = setTimeout(() => (target.textContent = target.dataset.label), 1200);
  });
});

$("server-toggle").addEventListener("click", async () => {
  $("server-error").hidden = true;
  try {
    if (running) await desktop.control.stop();
    else await desktop.control.start();
    const status = await desktop.control.server();
    localStorage.setItem(LEFT_ON, String(status.running));
    showServer(status);
  } catch (e) {
    showError(e);
  }
});

$("server-token").addEventListener("click", async () => {
  $("server-error").hidden = true;
  try {
    await desktop.control.newToken();
  } catch (e) {
    // The new token works for this run even when it could not be kept; the error says so.
    showError(e);
  }
  showServer(await desktop.control.server());
});

$("server-reveal").addEventListener("click", () => {
  revealed = !revealed;
  showDetails();
});

// Starts the endpoint again when the person left it on.
async function showAssistants() {
  let status = await desktop.control.server();
  if (!status.running && localStorage.getItem(LEFT_ON) === "true") status = await desktop.control.start();
  showServer(status);
}

/** @param {any} msg a JSON-RPC message, as a tool sent it */
function logRequest(msg) {
  if (typeof msg.method !== "string" || msg.method.startsWith("notifications/")) return;
  const li = document.createElement("li");
  const tool = msg.method === "tools/call" && msg.params && typeof msg.params.name === "string" ? ` ${msg.params.name}` : "";
  li.textContent = `${new Date().toLocaleTimeString()} ${msg.method}${tool}`;
  $("requests").prepend(li);
  while ($("requests").children.length > 50) /** @type {ChildNode} */ ($("requests").lastChild).remove();
}

// ---- Start -----------------------------------------------------------------------------
if (desktop && desktop.windows) {
  const answer = OrreryMcp.create(desktop, APPS);
  desktop.control.onRequest((msg, session, reply) => {
    logRequest(msg);
    answer(msg, session).then(reply, () => reply(null));
  });
  desktop.windows.onChange(() => showWindows().catch(() => {}));
  showApps();
  showWindows();
  showAssistants().catch(showError);
} else {
  /** @type {HTMLElement} */ (document.querySelector("main")).innerHTML = '<p class="card wide">This page is the hub of the suite edition of the desktop shell.</p>';
}
