// Real MCP clients against the shell's control endpoint: connect with the bearer token, list the
// tools, open an application, list the windows, end. Prints one JSON object per step on standard
// output, and at the end the requests as they went over the wire.
//
//   node mcp_client.mjs URL TOKEN_FILE APP [CLIENT]
//
// The token comes in a file, so that this program's own arguments do not show it.
//
// CLIENT is one of
//   sdk             the official TypeScript SDK (v1), with its Streamable HTTP transport (the default)
//   client:MODE     the official SDK's v2 client; MODE is "legacy", "auto" or a version to pin
//   ai-sdk          the AI SDK's MCP client as it comes (it asks server/discover first)
//   ai-sdk:legacy   the same with protocolVersionDiscovery off: it begins with initialize
//   stdio:FILE      the official SDK's stdio transport, starting the program entry in FILE (an
//                   object with command, args and env) as a client that only starts programs
//                   does: no shell; then it looks at the process list while the program runs
import { readFileSync } from "node:fs";

const [url, tokenFile, app, which = "sdk"] = process.argv.slice(2);
const token = readFileSync(tokenFile, "utf8").trim();
const say = (step, value) => console.log(JSON.stringify({ step, value }));

// What each request carried: its method, the headers that name its version, session and method,
// and the version in its _meta.
const wire = [];
const watched = async (input, init = {}) => {
  const headers = new Headers(init.headers);
  let body = null;
  try {
    body = typeof init.body === "string" ? JSON.parse(init.body) : null;
  } catch {}
  wire.push({
    http: init.method ?? "GET",
    method: body?.method ?? null,
    version: headers.get("mcp-protocol-version"),
    session: headers.has("mcp-session-id"),
    mcpMethod: headers.get("mcp-method"),
    mcpName: headers.get("mcp-name"),
    meta: body?.params?._meta?.["io.modelcontextprotocol/protocolVersion"] ?? null,
  });
  return fetch(input, init);
};
const auth = { Authorization: `Bearer ${token}` };

async function officialV1() {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: auth }, fetch: watched });
  const client = new Client({ name: "shell-e2e", version: "1.0.0" });
  await client.connect(transport);
  say("connected", { sessionId: transport.sessionId, server: client.getServerVersion(),
                     protocolVersion: transport.protocolVersion ?? null });
  say("tools", (await client.listTools()).tools.map((t) => t.name));
  say("open", await client.callTool({ name: "open", arguments: { app } }));
  say("list", await client.callTool({ name: "list", arguments: {} }));
  say("bad", await client.callTool({ name: "open", arguments: { app: "nope" } }));
  say("extra", await client.callTool({ name: "open", arguments: { app, path: ["/tmp/a"] } }));
  const ended = transport.sessionId;
  await transport.terminateSession();
  say("terminated", transport.sessionId ?? null);
  await client.close();
  say("closed", true);

  // Beyond what the SDK client shows: the ended session is refused, and an initialize naming an
  // older protocol version gets that version back.
  const post = (body, session) =>
    fetch(url, {
      method: "POST",
      headers: {
        ...auth,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        ...(session ? { "Mcp-Session-Id": session } : {}),
      },
      body: JSON.stringify(body),
    });
  say("after end", (await post({ jsonrpc: "2.0", id: 9, method: "tools/list" }, ended)).status);
  const older = await post({ jsonrpc: "2.0", id: 10, method: "initialize",
                             params: { protocolVersion: "2025-03-26", capabilities: {},
                                       clientInfo: { name: "shell-e2e", version: "1.0.0" } } });
  say("older", (await older.json()).result.protocolVersion);
}

async function officialV2(mode) {
  const { Client, StreamableHTTPClientTransport } = await import("@modelcontextprotocol/client");
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: auth }, fetch: watched });
  const negotiation = mode === "legacy" || mode === "auto" ? mode : { pin: mode };
  const client = new Client({ name: "shell-e2e", version: "1.0.0" }, { versionNegotiation: { mode: negotiation } });
  await client.connect(transport);
  say("connected", { server: client.getServerVersion()?.name ?? null,
                     protocolVersion: client.protocolVersion ?? transport.protocolVersion ?? null });
  say("tools", (await client.listTools()).tools.map((t) => t.name));
  say("open", await client.callTool({ name: "open", arguments: { app } }));
  say("bad", await client.callTool({ name: "open", arguments: { app: "nope" } }));
  await client.close();
  say("closed", true);
}

async function aiSdk(discovery) {
  const { createMCPClient } = await import("@ai-sdk/mcp");
  const client = await createMCPClient({
    transport: { type: "http", url, headers: auth, fetch: watched },
    protocolVersionDiscovery: discovery,
  });
  say("connected", { server: client.serverInfo?.name ?? null, protocolVersion: client.protocolVersion ?? null });
  say("tools", (await client.listTools()).tools.map((t) => t.name));
  say("open", await client.callTool({ name: "open", arguments: { app } }));
  say("bad", await client.callTool({ name: "open", arguments: { app: "nope" } }));
  await client.close();
  say("closed", true);
}

async function stdio(file) {
  const { execFileSync } = await import("node:child_process");
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
  const entry = JSON.parse(readFileSync(file, "utf8"));
  const transport = new StdioClientTransport({ command: entry.command, args: entry.args,
                                               env: { ...process.env, ...entry.env }, stderr: "inherit" });
  const client = new Client({ name: "shell-e2e", version: "1.0.0" });
  await client.connect(transport);
  say("tools", (await client.listTools()).tools.map((t) => t.name));
  const processes = execFileSync("ps", ["-eo", "args"], { encoding: "utf8" });
  say("ps", { bridge: processes.includes("mcp-remote"), token: processes.includes(token) });
  await client.close();
  say("closed", true);
}

try {
  if (which === "sdk") await officialV1();
  else if (which.startsWith("stdio:")) await stdio(which.slice("stdio:".length));
  else if (which.startsWith("client:")) await officialV2(which.slice("client:".length));
  else if (which === "ai-sdk") await aiSdk(true);
  else if (which === "ai-sdk:legacy") await aiSdk(false);
  else throw new Error(`unknown client ${which}`);
  say("wire", wire);
} catch (e) {
  say("wire", wire);
  say("error", String(e && e.stack ? e.stack : e) + (e && e.cause ? `\ncause: ${e.cause.stack ?? e.cause}` : ""));
  process.exit(1);
}
