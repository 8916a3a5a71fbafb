// @ts-check
// The hub's Model Context Protocol server. The shell relays every JSON-RPC message that a tool
// posts to its loopback endpoint; this answers it. Tools can list the suite's windows, open an
// application (with files the person already gave the suite) and bring a window to the front.
"use strict";

window.OrreryMcp = (function () {
  // The revisions spoken, newest first. The stateless one needs no handshake: each request names
  // its version in `_meta`. The others begin with initialize; one naming a version of these gets
  // it back, any other gets the newest of them.
  const STATELESS_VERSIONS = ["2026-07-28"];
  const SESSION_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];
  const PROTOCOL_VERSIONS = [...STATELESS_VERSIONS, ...SESSION_VERSIONS];
  const META_VERSION = "io.modelcontextprotocol/protocolVersion";
  const META_CAPABILITIES = "io.modelcontextprotocol/clientCapabilities";
  const SERVER_INFO = { name: "orrery-hub", title: "Orrery", version: "0.4.0" };
  const INSTRUCTIONS = "Use list to see the suite's windows, open to start an application, focus to bring one forward.";
  // How long a client may keep the tools and the discovery answer: they change only with a new
  // version of the suite.
  const CACHE = { ttlMs: 3600000, cacheScope: "private" };

  /** @param {unknown} id @param {unknown} result */
  const ok = (id, result) => ({ jsonrpc: "2.0", id, result });
  /** @param {unknown} id @param {number} code @param {string} message */
  const failure = (id, code, message) => ({ jsonrpc: "2.0", id, error: { code, message } });
  /** @param {unknown} value */
  const text = (value) => ({ content: [{ type: "text", text: typeof value === "string" ? value : JSON.stringify(value, null, 2) }] });
  /** @param {string} message */
  const toolError = (message) => ({ content: [{ type: "text", text: message }], isError: true });

  /** @param {Record<string, OrreryApp>} apps */
  function tools(apps) {
    return [
      {
        name: "list",
        title: "List windows",
        description: "Lists the suite's open windows: the hub and every application window, with id, app, title and focus.",
        inputSchema: { type: "object", properties: {}, additionalProperties: false },
        annotations: { readOnlyHint: true },
      },
      {
        name: "open",
        title: "Open an application",
        description:
          "Opens a new window of a suite application. Optional paths must be files the person already opened in the suite.",
        inputSchema: {
          type: "object",
          properties: {
            app: { type: "string", enum: Object.keys(apps), description: "The application to open" },
            paths: { type: "array", items: { type: "string" }, description: "Files to hand to the new window" },
          },
          required: ["app"],
          additionalProperties: false,
        },
      },
      {
        name: "focus",
        title: "Focus a window",
        description: "Brings a window of the suite to the front, by the id that list gives.",
        inputSchema: {
          type: "object",
          properties: { id: { type: "string", description: "A window id such as main or app-inkwell-1" } },
          required: ["id"],
          additionalProperties: false,
        },
      },
    ];
  }

  /** @typedef {ReturnType<typeof tools>[number]} Tool */

  // The first argument the tool's schema does not name, if any.
  /** @param {string} name a tool's name @param {object} args @param {Record<string, OrreryApp>} apps */
  function unknownArgument(name, args, apps) {
    const known = /** @type {Tool} */ (tools(apps).find((t) => t.name === name)).inputSchema.properties;
    return Object.keys(args).find((k) => !Object.prototype.hasOwnProperty.call(known, k));
  }

  /**
   * @param {TessarinDesktopWith<"windows">} desktop
   * @param {Record<string, OrreryApp>} apps
   * @returns {OrreryAnswer}
   */
  function create(desktop, apps) {
    const windows = desktop.windows;
    const calls = {
      async list() {
        return text(await windows.list());
      },
      /** @param {any} args the tool's arguments, as it sent them */
      async open(args) {
        if (typeof args.app !== "string") return toolError("app must be a string");
        if (args.paths !== undefined && !(Array.isArray(args.paths) && args.paths.every((/** @type {unknown} */ p) => typeof p === "string"))) {
          return toolError("paths must be an array of strings");
        }
        const { id } = await windows.open({ app: args.app, paths: args.paths || [] });
        return text(`Opened ${args.app} in window ${id}.`);
      },
      /** @param {any} args */
      async focus(args) {
        if (typeof args.id !== "string") return toolError("id must be a string");
        if (args.id === "main") await windows.focusHub();
        else await windows.focus(args.id);
        return text(`Window ${args.id} is in front.`);
      },
    };

    /**
     * A stateless request's answer: its result says it is complete and who answered.
     * @param {unknown} id @param {Record<string, unknown>} result
     */
    const done = (id, result) =>
      ok(id, { ...result, resultType: "complete", _meta: { "io.modelcontextprotocol/serverInfo": SERVER_INFO } });

    /** @param {unknown} id @param {any} params @param {string} method */
    async function answerStateless(id, params, method) {
      const meta = params._meta;
      const version = meta[META_VERSION];
      if (!STATELESS_VERSIONS.includes(version)) {
        return { jsonrpc: "2.0", id, error: { code: -32022, message: "Unsupported protocol version",
                                              data: { supported: PROTOCOL_VERSIONS, requested: version } } };
      }
      const capabilities = meta[META_CAPABILITIES];
      if (!capabilities || typeof capabilities !== "object" || Array.isArray(capabilities)) {
        return failure(id, -32602, `_meta must carry ${META_CAPABILITIES}`);
      }
      switch (method) {
        case "server/discover":
          return done(id, {
            supportedVersions: PROTOCOL_VERSIONS,
            capabilities: { tools: {} },
            instructions: INSTRUCTIONS,
            ...CACHE,
          });
        case "tools/list":
          return done(id, { tools: tools(apps), ...CACHE });
        case "tools/call": {
          const answered = await callTool(id, params);
          return "result" in answered ? done(id, /** @type {Record<string, unknown>} */ (answered.result)) : answered;
        }
        default:
          // initialize, ping and the rest are not part of this revision.
          return failure(id, -32601, `Method not found: ${method}`);
      }
    }

    /** @param {unknown} id @param {any} params */
    async function callTool(id, params) {
      if (typeof params.name !== "string") return failure(id, -32602, "The tool's name must be a string");
      if (!Object.prototype.hasOwnProperty.call(calls, params.name)) {
        return failure(id, -32602, `Unknown tool: ${params.name}`);
      }
      const call = calls[/** @type {keyof typeof calls} */ (params.name)];
      const args =
        params.arguments && typeof params.arguments === "object" && !Array.isArray(params.arguments)
          ? params.arguments
          : {};
      const unknown = unknownArgument(params.name, args, apps);
      if (unknown !== undefined) return ok(id, toolError(`Unknown argument: ${unknown}`));
      try {
        return ok(id, await call(args));
      } catch (/** @type {any} */ e) {
        return ok(id, toolError(e && e.message ? e.message : String(e)));
      }
    }

    return async function answer(msg) {
      const isRequest = Object.prototype.hasOwnProperty.call(msg, "id");
      const id = isRequest ? msg.id : null;
      if (typeof msg.method !== "string") {
        // A response to us has no method and needs nothing; a request with a bad one is invalid.
        const isResponse = !("method" in msg) && ("result" in msg || "error" in msg);
        return isRequest && !isResponse ? failure(id, -32600, "Invalid Request") : null;
      }
      const params = msg.params && typeof msg.params === "object" ? msg.params : {};
      // A request that names its version in `_meta` is of the stateless revision, unless that is
      // a version with sessions (whose clients may send any `_meta`), or it is an initialize.
      const meta = params._meta && typeof params._meta === "object" ? params._meta : null;
      if (msg.method !== "initialize" && meta && META_VERSION in meta && !SESSION_VERSIONS.includes(meta[META_VERSION])) {
        return isRequest ? answerStateless(id, { ...params, _meta: meta }, msg.method) : null;
      }
      switch (msg.method) {
        case "initialize": {
          const asked = params.protocolVersion;
          return ok(id, {
            protocolVersion: SESSION_VERSIONS.includes(asked) ? asked : SESSION_VERSIONS[0],
            capabilities: { tools: { listChanged: false } },
            serverInfo: SERVER_INFO,
            instructions: INSTRUCTIONS,
          });
        }
        case "ping":
          return ok(id, {});
        case "tools/list":
          return ok(id, { tools: tools(apps) });
        case "tools/call":
          return callTool(id, params);
        default:
          return isRequest ? failure(id, -32601, `Method not found: ${msg.method}`) : null;
      }
    };
  }

  return { create, PROTOCOL_VERSIONS };
})();
