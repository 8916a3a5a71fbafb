// @ts-check
"use strict";

/**
 * The elements of index.html that are more than an HTMLElement to this script, by id.
 * @typedef {{ editor: HTMLTextAreaElement, title: HTMLInputElement, save: HTMLButtonElement, art: HTMLImageElement }} Elements
 */
/**
 * The page's element of that id; every id used is in index.html.
 * @template {string} Id
 * @param {Id} id
 * @returns {Id extends keyof Elements ? Elements[Id] : HTMLElement}
 */
const $ = (id) => /** @type {any} */ (document.getElementById(id));
// The account and cloud members are used only once the start below has found them.
const desktop = /** @type {TessarinDesktopWith<"account" | "cloud">} */ (window.tessarinDesktop);
/** @param {string} path */
const baseName = (path) => path.slice(path.lastIndexOf("/") + 1);
const text = {
  decode: (/** @type {Uint8Array} */ b) => new TextDecoder().decode(b),
  encode: (/** @type {string} */ s) => new TextEncoder().encode(s),
};

// ---- This window ------------------------------------------------------------------------
async function showInfo() {
  const facts = $("info");
  if (!desktop) {
    facts.innerHTML = "<dt>Shell</dt><dd>Not running in the desktop shell.</dd>";
    return;
  }
  const info = await desktop.info();
  /** @type {Partial<TessarinDesktopShellFlags>} */
  const flags = window.__qsShellFlags || {};
  const rows = [
    ["App", `${info.app || "—"} ${info.version || ""}`],
    ["Shell", `${info.shell} on ${info.platform}`],
    ["Window", info.windowId],
    ["Sign-in", flags.account === false ? "off in this build" : "available"],
    ["Edition", info.suite ? "suite" : "single app"],
  ];
  facts.replaceChildren(...rows.flatMap(([k, v]) => {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = k;
    dd.textContent = v;
    return [dt, dd];
  }));
}

$("fullscreen").addEventListener("click", () => {
  if (document.fullscreenElement) document.exitFullscreen();
  else document.documentElement.requestFullscreen();
});
document.addEventListener("fullscreenchange", () => {
  $("fullscreen").textContent = document.fullscreenElement ? "Leave full screen" : "Full screen";
});

const title = $("title");
title.value = document.title;
title.addEventListener("input", () => { document.title = title.value; });

// ---- Notes ------------------------------------------------------------------------------
/** @type {string | null} */
let currentPath = null;
/** @param {string} message @param {boolean} [isError] */
const status = (message, isError) => {
  const line = $("notes-status");
  line.textContent = message;
  line.classList.toggle("error", !!isError);
};
const textFilters = [{ name: "Text", extensions: ["txt", "md", "json", "csv"] }];

/** @param {string | null} path */
function setCurrent(path) {
  currentPath = path;
  $("file-name").textContent = path || "No file open";
  $("save").disabled = !path;
}

/** @param {string} path */
async function openPath(path) {
  try {
    $("editor").value = text.decode(await desktop.readFile(path));
    setCurrent(path);
    status(`Opened ${baseName(path)}.`);
  } catch (/** @type {any} */ e) {
    status(`Could not open ${baseName(path)}: ${e.message}`, true);
  }
}

/** @param {string} path */
async function saveTo(path) {
  try {
    await desktop.writeFile(path, text.encode($("editor").value));
    setCurrent(path);
    status(`Saved ${baseName(path)} at ${new Date().toLocaleTimeString()}.`);
  } catch (/** @type {any} */ e) {
    status(`Could not save: ${e.message}`, true);
  }
}

$("open").addEventListener("click", async () => {
  const paths = await desktop.openDialog({ title: "Open a note", filters: textFilters });
  if (paths) await openPath(paths[0]);
});
$("save").addEventListener("click", () => currentPath && saveTo(currentPath));
$("save-as").addEventListener("click", async () => {
  const path = await desktop.saveDialog({ title: "Save the note", defaultPath: currentPath || "note.txt", filters: textFilters });
  if (path) await saveTo(path);
});
document.addEventListener("keydown", (e) => {
  if ((e.ctrlKey || e.metaKey) && e.key === "s") {
    e.preventDefault();
    (currentPath ? $("save") : $("save-as")).click();
  }
});

// ---- A folder ---------------------------------------------------------------------------
$("folder").addEventListener("click", async () => {
  const folder = await desktop.openFolderDialog({ title: "Choose a folder" });
  if (!folder) return;
  $("folder-name").textContent = folder;
  const list = $("entries");
  try {
    const entries = await desktop.listDir(folder);
    list.replaceChildren(...entries.map((entry) => {
      const li = document.createElement("li");
      li.textContent = (entry.dir ? "📁 " : "📄 ") + entry.name;
      if (!entry.dir) {
        li.classList.add("clickable");
        li.title = "Open in Notes";
        li.addEventListener("click", () => openPath(`${folder}/${entry.name}`));
      }
      return li;
    }));
    if (entries.length === 0) list.innerHTML = '<li class="empty">The folder is empty.</li>';
  } catch (/** @type {any} */ e) {
    list.innerHTML = "";
    $("folder-name").textContent = `Could not list ${folder}: ${e.message}`;
  }
});

// ---- Files from the desktop -------------------------------------------------------------
/** @param {string[]} paths @param {string} how */
function arrived(paths, how) {
  const list = $("arrivals");
  list.querySelector(".empty")?.remove();
  for (const path of paths) {
    const li = document.createElement("li");
    li.className = "clickable";
    li.textContent = `${baseName(path)} — ${how}, ${new Date().toLocaleTimeString()}`;
    li.title = path;
    li.addEventListener("click", () => openPath(path));
    list.prepend(li);
  }
  // The newest file is what the person asked to see.
  if (paths.length > 0) openPath(paths[paths.length - 1]);
}

// ---- Account and cloud ------------------------------------------------------------------
/** @param {TessarinDesktopAccountStatus} s */
function showAccount(s) {
  const line = $("account-state");
  const who = s.user && (s.user.name || s.user.email);
  /** @type {Record<string, string>} */
  const texts = {
    off: "Sign-in is off in this build.",
    signed_out: "Not signed in.",
    waiting: `Waiting for the code ${s.code || ""} to be approved…`,
    signed_in: who ? `Signed in as ${who}.` : "Signed in.",
  };
  line.textContent = texts[s.state] || s.state;
  if (s.message) line.textContent += " " + s.message;
  $("sign-in").hidden = s.state === "signed_in" || s.state === "off";
  $("sign-out").hidden = s.state !== "signed_in";
  if (s.state === "signed_in") listCloud();
  else if (s.state !== "waiting") $("cloud-list").innerHTML = '<li class="empty">Sign in to see your cloud drawings.</li>';
}

/** @param {string} message @param {boolean} [isError] */
const cloudStatus = (message, isError) => {
  $("cloud-status").textContent = message;
  $("cloud-status").classList.toggle("error", !!isError);
};

async function listCloud() {
  try {
    const answer = await desktop.cloud.request({ path: "/api/v1/sync/" });
    if (answer.status !== 200) return cloudStatus(`The service answered ${answer.status}.`, true);
    const items = answer.json().data || [];
    const list = $("cloud-list");
    list.replaceChildren(...items.map((/** @type {{ name: string, size: number }} */ item) => {
      const li = document.createElement("li");
      li.className = "clickable";
      li.textContent = `☁ ${item.name} — ${item.size} bytes`;
      li.title = "Open in Notes";
      li.addEventListener("click", () => openCloud(item.name));
      return li;
    }));
    if (items.length === 0) list.innerHTML = '<li class="empty">Nothing in the cloud yet.</li>';
    cloudStatus("");
  } catch (/** @type {any} */ e) {
    cloudStatus(`Could not list the cloud: ${e.message}`, true);
  }
}

/** @param {string} name */
async function openCloud(name) {
  try {
    const answer = await desktop.cloud.request({ path: "/api/v1/sync/" + encodeURIComponent(name) });
    if (answer.status !== 200) return cloudStatus(`The service answered ${answer.status}.`, true);
    $("editor").value = text.decode(answer.body);
    setCurrent(null);
    status(`Opened ${name} from the cloud.`);
  } catch (/** @type {any} */ e) {
    cloudStatus(`Could not open ${name}: ${e.message}`, true);
  }
}

$("sign-in").addEventListener("click", () => desktop.account.open().catch((e) => cloudStatus(e.message, true)));
$("sign-out").addEventListener("click", () => desktop.account.signOut().then(showAccount));
$("cloud-refresh").addEventListener("click", listCloud);
$("cloud-save").addEventListener("click", async () => {
  const name = currentPath ? baseName(currentPath) : "note.txt";
  try {
    const answer = await desktop.cloud.request({
      method: "POST", path: "/api/v1/sync/" + encodeURIComponent(name),
      body: $("editor").value, contentType: "text/plain; charset=utf-8",
    });
    if (answer.status !== 200) return cloudStatus(`The service answered ${answer.status}.`, true);
    cloudStatus(`Saved ${name} to the cloud.`);
    listCloud();
  } catch (/** @type {any} */ e) {
    cloudStatus(`Could not save to the cloud: ${e.message}`, true);
  }
});

// ---- Links, pop-ups, artwork ------------------------------------------------------------
$("popup").addEventListener("click", () => {
  window.open("popup.html", "_blank", "width=520,height=360");
});

const art = $("art");
fetch(art.src).then(async (r) => {
  const bytes = (await r.arrayBuffer()).byteLength;
  $("art-info").textContent = `A large image served from the application's own files: ${(bytes / 1048576).toFixed(1)} MiB.`;
}).catch(() => { $("art-info").textContent = "The image could not be loaded."; });

// ---- Start ------------------------------------------------------------------------------
if (desktop) {
  desktop.onOpenFiles((paths) => arrived(paths, "opened from the desktop"));
  desktop.launchFiles().then((paths) => paths.length && arrived(paths, "given at start"));
  if (desktop.account) {
    desktop.account.onChange(showAccount);
    desktop.account.status().then(showAccount);
  } else {
    $("account-card").hidden = true;
    $("cloud-card").hidden = true;
  }
}
showInfo();
