// A real MCP client against the shell's control endpoint, with the official TypeScript SDK's
// Streamable HTTP transport: connect with the bearer token, list the tools, open an application,
// list the windows, end the session. Prints one JSON object per step on standard output.
//
//   node mcp_client.mjs URL TOKEN APP
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, app] = process.argv.slice(2);
const say = (step, value) => console.log(JSON.stringify({ step, value }));

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "shell-e2e", version: "1.0.0" });
try {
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
        Authorization: `Bearer ${token}`,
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
} catch (e) {
  say("error", String(e && e.stack ? e.stack : e));
  process.exit(1);
}
