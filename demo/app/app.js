"use strict";

const $ = (id) => document.getElementById(id);

// Window title: the shell follows the document title.
const title = $("title");
title.value = document.title;
title.addEventListener("input", () => { document.title = title.value; });

// Pop-up: opens inside the shell, tied to this page.
$("popup").addEventListener("click", () => {
  window.open("popup.html", "_blank", "width=520,height=360");
});

// Artwork: show how large the served asset was.
const art = $("art");
fetch(art.src, { method: "HEAD" }).then(async () => {
  const bytes = (await (await fetch(art.src)).arrayBuffer()).byteLength;
  $("art-info").textContent = `${(bytes / 1048576).toFixed(1)} MiB, ${art.naturalWidth || "…"} × ${art.naturalHeight || "…"} pixels`;
}).catch(() => { $("art-info").textContent = "The image could not be loaded."; });
