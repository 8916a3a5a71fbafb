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
// The list as `list` gives it (the same call the assistants' tool makes): a window's title, or its
// application's name while it has none, its id, and whether it has the focus. Read again on every
// window event, when the hub gains or loses the focus, and every few seconds, since a window
// losing the focus to another program tells nobody.
/** @param {TessarinDesktopWindow} w */
const windowName = (w) => w.title || (w.id === "main" ? "Orrery" : APPS[/** @type {keyof typeof APPS} */ (w.app)]?.name || w.app);

async function showWindows() {
  const list = await desktop.windows.list();
  const items = list.map((w) => {
    const li = document.createElement("li");
    li.className = "clickable" + (w.focused ? " focused" : "");
    li.textContent = windowName(w);
    const id = document.createElement("span");
    id.className = "id";
    id.textContent = w.id + (w.focused ? " · focused" : "");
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
// The bridge for clients that only start programs, at a version this hub was tried with.
const BRIDGE = "mcp-remote@0.15.1";
// The newest refusal already in the log.
let refusalsSeen = 0;

/** @param {string} token */
const masked = (token) => "••••" + token.slice(-4);

/**
 * The configuration in the shapes clients take, with `token` as given. The program entry and the
 * command line hand the bridge its header through the environment, never in its arguments,
 * which every user of the computer can read in the process list. The command line carries no
 * token at all: it runs as it is, with or without a shell (the bridge reads the variable
 * itself), and a shell that stays while it runs shows nothing secret either.
 * @param {string} url
 * @param {string} token
 */
function configsFor(url, token) {
  const headers = { Authorization: `Bearer ${token}` };
  const args = ["-y", BRIDGE, url, "--transport", "http-only", "--header", "Authorization:${ORRERY_AUTH}"];
  return {
    config: JSON.stringify({ mcpServers: { orrery: { type: "http", url, headers } } }, null, 2),
    "config-servers": JSON.stringify({ servers: { orrery: { type: "http", url, headers } } }, null, 2),
    "config-stdio": JSON.stringify(
      { mcpServers: { orrery: { command: "npx", args, env: { ORRERY_AUTH: `Bearer ${token}` } } } },
      null,
      2,
    ),
    "config-command": `npx ${args.slice(0, -1).join(" ")} 'Authorization:\${ORRERY_AUTH}'`,
    "config-env": `ORRERY_AUTH=Bearer ${token}`,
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

/**
 * Shows `text` in the notice `id`, or hides it when `text` is empty.
 * @param {string} id @param {string} text
 */
function notice(id, text) {
  $(id).textContent = text;
  $(id).hidden = !text;
}

/** @param {TessarinDesktopControlStatus} status */
function showServer(status) {
  running = status.running;
  $("server-state").textContent = running ? `on, port ${status.port}` : status.portTaken ? "port taken" : "off";
  $("server-state").classList.toggle("on", running);
  $("server-toggle").textContent = running ? "Stop" : "Start";
  /** @type {HTMLButtonElement} */ ($("server-token")).disabled = !running;
  $("server-off-hint").hidden = running || !!status.portTaken;
  $("server-details").hidden = !running;
  $("config-card").hidden = !running;
  const taken = !running && status.portTaken;
  notice(
    "notice-port-taken",
    taken
      ? `Port ${taken.port} is in use by another program of yours (perhaps another Orrery), so assistants set up ` +
          `for it reach that program, not this hub. Quit that program and press Start, or use another port: then ` +
          `give every assistant the new configuration.`
      : "",
  );
  $("notice-port-taken-actions").hidden = !taken;
  const moved = running && status.moved;
  notice(
    "notice-moved",
    moved
      ? `Port ${moved.from} was held by ${moved.by === "another user" ? "a program of another user" : "a program whose owner the system would not name"}` +
          ` when Orrery started, and assistants set up earlier may have sent it their token. So Orrery made a new token ` +
          `and moved to port ${status.port}: give every assistant the new configuration below. The old token is refused.`
      : "",
  );
  notice(
    "notice-run-only",
    running && !status.kept
      ? `This token is for this run only: the desktop's credential store could not keep it (${status.keptWhy}). ` +
          `Assistants set up with it are refused once Orrery quits. Unlock the keyring (or install one, such as ` +
          `GNOME Keyring) and start Orrery again to get a token that lasts.`
      : "",
  );
  if (!running) notice("notice-new-token", "");
  shown = running ? /** @type {TessarinDesktopControlRunning} */ (status) : null;
  showDetails();
  if (running) showRefusals(/** @type {TessarinDesktopControlRunning} */ (status).refused);
}

/** @param {TessarinDesktopControlRunning["refused"]} refused */
function showRefusals(refused) {
  notice("refused-count", refused.count ? `Refused since the start: ${refused.count}.` : "");
  for (const r of refused.recent) {
    if (r.seq <= refusalsSeen) continue;
    refusalsSeen = r.seq;
    const why = {
      "no token": "no token",
      "old token": "an old token: give the assistant the new configuration",
      "wrong token": "a token that is not this hub's",
      "web page": "a web page",
      "wrong host": "a foreign host name",
    }[r.reason];
    logLine(`${new Date(r.at).toLocaleTimeString()} refused (${r.status}): ${why || r.reason}`, "refused");
  }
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
    // A port taken by the person's own program leaves it off for now, but not by choice.
    if (!status.portTaken) localStorage.setItem(LEFT_ON, String(status.running));
    showServer(status);
  } catch (e) {
    showError(e);
  }
});

// A new token asks first: every assistant must then get the new configuration.
$("server-token").addEventListener("click", () => {
  $("token-confirm").hidden = false;
  /** @type {HTMLElement} */ ($("token-confirm-yes")).focus();
});
$("token-confirm-no").addEventListener("click", () => ($("token-confirm").hidden = true));
$("token-confirm-yes").addEventListener("click", async () => {
  $("token-confirm").hidden = true;
  $("server-error").hidden = true;
  try {
    await desktop.control.newToken();
  } catch (e) {
    // The new token works for this run even when it could not be kept; the error says so.
    showError(e);
  }
  showServer(await desktop.control.server());
  notice(
    "notice-new-token",
    "New token made: the old one is refused from now on. Give every assistant the new configuration below.",
  );
});

$("server-other-port").addEventListener("click", async () => {
  $("server-error").hidden = true;
  try {
    const status = await desktop.control.start({ otherPort: true });
    showServer(status);
    if (status.running) {
      notice("notice-new-token", `Now on port ${status.port}: give every assistant the new configuration below.`);
    }
  } catch (e) {
    showError(e);
  }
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

/** @param {string} text @param {string} [className] */
function logLine(text, className) {
  const li = document.createElement("li");
  li.textContent = text;
  if (className) li.className = className;
  $("requests").prepend(li);
  while ($("requests").children.length > 50) /** @type {ChildNode} */ ($("requests").lastChild).remove();
}

/** @param {any} msg a JSON-RPC message, as a tool sent it */
function logRequest(msg) {
  if (typeof msg.method !== "string" || msg.method.startsWith("notifications/")) return;
  const tool = msg.method === "tools/call" && msg.params && typeof msg.params.name === "string" ? ` ${msg.params.name}` : "";
  logLine(`${new Date().toLocaleTimeString()} ${msg.method}${tool}`);
}

// What changes without telling the hub: refusals, and windows losing the focus to other programs.
function refresh() {
  showWindows().catch(() => {});
  if (running) {
    desktop.control
      .server()
      .then((status) => status.running && showRefusals(status.refused))
      .catch(() => {});
  }
}

// ---- Start -----------------------------------------------------------------------------
if (desktop && desktop.windows) {
  const answer = OrreryMcp.create(desktop, APPS);
  desktop.control.onRequest((msg, session, reply) => {
    logRequest(msg);
    answer(msg, session).then(reply, () => reply(null));
  });
  desktop.windows.onChange(() => showWindows().catch(() => {}));
  window.addEventListener("focus", refresh);
  window.addEventListener("blur", refresh);
  setInterval(refresh, 2000);
  showApps();
  showWindows();
  showAssistants().catch(showError);
} else {
  /** @type {HTMLElement} */ (document.querySelector("main")).innerHTML = '<p class="card wide">This page is the hub of the suite edition of the desktop shell.</p>';
}
