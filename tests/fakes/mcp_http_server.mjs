// An MCP server over streamable HTTP with JSON replies and session ids, for
// the HTTP transport's tests. Listens on 127.0.0.1 at a free port and prints
// "LISTENING <port>" on standard output once it accepts connections.
import { randomUUID } from "node:crypto";
import express from "express";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

function makeServer() {
  const server = new McpServer({ name: "http-peer", version: "1.0.0" });
  server.registerTool(
    "add",
    { description: "Adds two numbers", inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }] }),
  );
  server.registerTool("session", { description: "The caller's session id" }, async (extra) => ({
    content: [{ type: "text", text: String(extra.sessionId) }],
  }));
  return server;
}

const transports = new Map();
const app = express();
app.use(express.json());
app.post("/mcp", async (req, res) => {
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (sid) {
      res.status(404).json({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, req.body);
});

const listener = app.listen(0, "127.0.0.1", () => {
  process.stdout.write(`LISTENING ${listener.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
