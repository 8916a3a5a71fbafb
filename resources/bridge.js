// The page bridge: window.tessarinDesktop, the whole desktop API of a page, and the global
// callbacks through which the shell pushes events into the page. It runs in the main frame of
// every shell window, after the flags script and before any script of the page.
(function () {
  "use strict";

  if (window.top !== window || "tessarinDesktop" in window) return;
  const ipc = window.__tessarinIpc;
  if (!ipc || typeof ipc.invoke !== "function") return;
  const invoke = ipc.invoke;

  // The engine answers a notification permission request made without a click "denied", even
  // where the permission is granted, so a page that asks on load would never show one. Where it
  // is granted already, the answer is "granted", as browsers give it.
  if (typeof Notification === "function" && typeof Notification.requestPermission === "function") {
    const askTheEngine = Notification.requestPermission.bind(Notification);
    Object.defineProperty(Notification, "requestPermission", {
      configurable: true,
      writable: true,
      value: function requestPermission(callback) {
        if (Notification.permission !== "granted") return askTheEngine(callback);
        if (typeof callback === "function") queueMicrotask(() => callback("granted"));
        return Promise.resolve("granted");
      },
    });
  }

  let windowsListener = null;
  let controlListener = null;
  let accountListener = null;
  let listener = null; // open files
  const waiting = []; // path lists that arrived before an open-files listener

  // Failures reach pages as the transport gives them: an Error with the whole text as its
  // message and the code the shell sent with it ("not_allowed"); what comes without a code (the
  // transport's own) has "error".
  const call = invoke;

  function bytesOf(data) {
    if (data instanceof Uint8Array) return data;
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    throw new TypeError("writeFile needs bytes (Uint8Array)");
  }

  const isBytes = (v) => ArrayBuffer.isView(v) || v instanceof ArrayBuffer;
  const text = (v) => String(v);
  const utf8 = (s) => new TextEncoder().encode(s);

  function toUint8Array(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer || Array.isArray(value)) return new Uint8Array(value);
    return value;
  }

  // The cloud proxy's framed reply: status (u16, big-endian), header length N (u32,
  // big-endian), N bytes of header JSON, then the body. The transport may hand over the head and
  // the body apart, [head, body], the body already in a buffer of its own.
  function decodeReply(reply) {
    const split = Array.isArray(reply);
    const bytes = split ? reply[0] : reply instanceof ArrayBuffer ? new Uint8Array(reply) : reply;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const status = view.getUint16(0);
    const n = view.getUint32(2);
    const headers = JSON.parse(new TextDecoder().decode(bytes.subarray(6, 6 + n)));
    const body = split ? reply[1] : bytes.slice(6 + n);
    return {
      status,
      headers,
      body,
      json: () => JSON.parse(new TextDecoder().decode(body)),
    };
  }

  function define(name, value) {
    Object.defineProperty(window, name, { value });
  }

  define("__qsDesktopOpen", (paths) => {
    if (!Array.isArray(paths) || paths.length === 0) return;
    const copy = paths.slice();
    if (listener) listener(copy);
    else waiting.push(copy);
  });

  define("__qsDesktopAccount", (status) => {
    if (accountListener) accountListener(status);
  });

  define("__qsDesktopWindows", (event) => {
    if (windowsListener) windowsListener(event);
  });

  define("__qsDesktopControl", (id, msg, session) => {
    let used = false;
    const reply = (answer) => {
      if (used) return;
      used = true;
      invoke("qs_control_reply", { id, answer: answer === undefined ? null : answer }).then(undefined, () => {});
    };
    if (!controlListener) {
      used = true;
      invoke("qs_control_reply", { id, answer: null, missing: true }).then(undefined, () => {});
      return;
    }
    try {
      controlListener(msg, session, reply);
    } catch (e) {
      const hasId = msg !== null && typeof msg === "object" && Object.prototype.hasOwnProperty.call(msg, "id");
      reply({ jsonrpc: "2.0", id: hasId ? msg.id : null, error: { code: -32603, message: "Internal error" } });
    }
  });

  const bridge = {
    version: 1,

    openDialog(o = {}) {
      return call("qs_open_dialog", {
        opts: { multiple: !!o.multiple, filters: o.filters || [], title: o.title || null },
      });
    },
    saveDialog(o = {}) {
      return call("qs_save_dialog", {
        opts: { defaultPath: o.defaultPath || null, filters: o.filters || [], title: o.title || null },
      });
    },
    openFolderDialog(o = {}) {
      return call("qs_open_folder_dialog", { opts: { title: o.title || null } });
    },
    readFile(path) {
      return call("qs_read_file", { path: text(path) }).then(toUint8Array);
    },
    writeFile(path, data) {
      const bytes = bytesOf(data);
      return call("qs_write_file", bytes, { headers: { "x-qs-path": encodeURIComponent(text(path)) } }).then(
        () => undefined,
      );
    },
    stat(path) {
      return call("qs_stat", { path: text(path) });
    },
    listDir(path) {
      return call("qs_list_dir", { path: text(path) });
    },
    launchFiles() {
      return call("qs_launch_files");
    },
    onOpenFiles(cb) {
      listener = typeof cb === "function" ? cb : null;
      while (listener && waiting.length > 0) listener(waiting.shift());
    },
    info() {
      return call("qs_info");
    },

    account: Object.freeze({
      status: () => call("qs_account_status"),
      signIn: () => call("qs_account_sign_in"),
      cancel: () => call("qs_account_cancel"),
      signOut: () => call("qs_account_sign_out"),
      openDevicePage: () => call("qs_account_open_device"),
      open: () => call("qs_account_window"),
      closeWindow: () => call("qs_close_window"),
      onChange(cb) {
        accountListener = typeof cb === "function" ? cb : null;
      },
    }),

    cloud: Object.freeze({
      request(o = {}) {
        const method = (o.method ? text(o.method) : "GET").toUpperCase();
        let body;
        let type;
        if (o.body === undefined || o.body === null) {
          body = new Uint8Array(0);
          type = o.contentType || "application/octet-stream";
        } else if (typeof o.body === "string") {
          body = utf8(o.body);
          type = o.contentType || "text/plain; charset=utf-8";
        } else if (isBytes(o.body)) {
          body = bytesOf(o.body);
          type = o.contentType || "application/octet-stream";
        } else {
          body = utf8(JSON.stringify(o.body));
          type = "application/json";
        }
        return call("qs_cloud_request", body, {
          headers: {
            "x-qs-method": method,
            "x-qs-path": o.path ? text(o.path) : "",
            "x-qs-content-type": text(type),
          },
        }).then(decodeReply);
      },
    }),

    windows: Object.freeze({
      open(o = {}) {
        return call("qs_windows_open", {
          args: {
            app: o.app ? text(o.app) : "",
            paths: Array.from(o.paths || [], text),
            search: o.search ? text(o.search) : "",
          },
        });
      },
      list: () => call("qs_windows_list"),
      focus: (id) => call("qs_windows_focus", { id: text(id) }),
      focusHub: () => call("qs_windows_focus_hub"),
      closeSelf: () => call("qs_close_window"),
      onChange(cb) {
        windowsListener = typeof cb === "function" ? cb : null;
      },
    }),

    control: Object.freeze({
      start: (options) => call("qs_control_start", options && options.otherPort ? { otherPort: true } : {}),
      stop: () => call("qs_control_stop"),
      server: () => call("qs_control_server"),
      newToken: () => call("qs_control_new_token"),
      dropSession: (id) => call("qs_control_drop_session", { id: text(id) }),
      onRequest(cb) {
        controlListener = typeof cb === "function" ? cb : null;
      },
    }),

    updates: Object.freeze({
      status: () => call("qs_updates_status"),
      check: () => call("qs_updates_check"),
      setAuto: (on) => call("qs_updates_set_auto", { on: !!on }),
    }),
  };

  // Features this build does not have are not offered at all.
  const flags = window.__qsShellFlags || {};
  if (flags.account === false) {
    delete bridge.account;
    delete bridge.cloud;
  }
  if (flags.suite !== true) {
    delete bridge.windows;
    delete bridge.control;
  }

  Object.defineProperty(window, "tessarinDesktop", {
    value: Object.freeze(bridge),
    enumerable: true,
    writable: false,
    configurable: false,
  });

  // Element fullscreen would otherwise fill only the web view: make the window follow.
  document.addEventListener("fullscreenchange", () => {
    invoke("qs_set_fullscreen", { on: !!document.fullscreenElement }).then(undefined, () => {});
  });
})();
