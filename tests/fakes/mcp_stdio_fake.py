#!/usr/bin/env python3
"""A scripted MCP server over standard streams for the stdio transport's and
the server lifecycle's tests. The first argument names the behaviour:

  normal        answers initialize (tools and prompts capabilities), then
                "echo" requests with their params, "env" with its
                environment, "fail" with error -32042, and tools/list with
                two tools; everything else with error -32601
  chatty        as normal, but prints a "#" banner, an empty line, plain
                text and a request of its own before each answer, ends its
                lines with CRLF, and answers a wrong id first
  bare          answers initialize with a result that has no capabilities
  refuse        answers initialize with error -32601
  silent        reads its input and never answers
  stubborn      as silent, and ignores SIGTERM
  init_only     answers initialize, then never answers again
  huge          answers initialize, then prints a line of two million bytes
  exit          answers initialize, then exits
  escape        as normal, but leaves the process group it leads for its
                parent's, ignores SIGTERM and stays after end of input
  lingering     as normal, with a child in its group that, sent SIGTERM,
                takes half a second before it writes "term" to the file
                named by FAKE_MARK and exits

Every request it receives is appended, one JSON line each, to the file named
by the environment variable FAKE_LOG when that is set.
"""
import json
import os
import signal
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
if mode in ("stubborn", "escape"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "escape":
    os.setpgid(0, os.getpgid(os.getppid()))
if mode == "lingering":
    LINGER = (
        "import os, signal, sys, time\n"
        "def term(*_):\n"
        "    time.sleep(0.5)\n"
        "    with open(os.environ['FAKE_MARK'], 'w') as f:\n"
        "        f.write('term')\n"
        "    os._exit(0)\n"
        "signal.signal(signal.SIGTERM, term)\n"
        "print('ready', flush=True)\n"
        "while True:\n"
        "    time.sleep(1)\n"
    )
    import subprocess
    lingerer = subprocess.Popen([sys.executable, "-c", LINGER], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    lingerer.stdout.readline()
eol = "\r\n" if mode == "chatty" else "\n"


def send(obj):
    sys.stdout.write(json.dumps(obj) + eol)
    sys.stdout.flush()


def log(msg):
    path = os.environ.get("FAKE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(msg) + "\n")


def answer(msg):
    method, rid = msg.get("method"), msg.get("id")
    if method == "initialize":
        if mode == "refuse":
            return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no initialize here"}}
        result = {"protocolVersion": "2025-06-18", "serverInfo": {"name": "fake", "version": "1"}}
        if mode != "bare":
            result["capabilities"] = {"tools": {}, "prompts": {"listChanged": False}, "logging": None}
        return {"jsonrpc": "2.0", "id": rid, "result": result}
    if mode == "init_only":
        return None
    if mode == "huge":
        sys.stdout.write("x" * 2_000_000 + "\n")
        sys.stdout.flush()
        return None
    if method == "echo":
        return {"jsonrpc": "2.0", "id": rid, "result": {"params": msg.get("params")}}
    if method == "env":
        return {"jsonrpc": "2.0", "id": rid, "result": dict(os.environ)}
    if method == "fail":
        return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32042, "message": "custom"}}
    if method == "tools/list":
        return {"jsonrpc": "2.0", "id": rid,
                "result": {"tools": [{"name": "read"}, {"name": "write", "inputSchema": {"type": "object"}}],
                           "nextCursor": "2"}}
    return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": f"unknown method {method}"}}


for line in sys.stdin:
    msg = json.loads(line)
    log(msg)
    if mode in ("silent", "stubborn") or "id" not in msg:
        continue
    reply = answer(msg)
    if reply is None:
        continue
    if mode == "chatty":
        sys.stdout.write("# fake server 1.0" + eol + eol + "starting up" + eol)
        send({"jsonrpc": "2.0", "id": 99, "method": "roots/list"})
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        send({"jsonrpc": "2.0", "id": str(msg["id"]), "result": "wrong id"})
    send(reply)
    if mode == "exit":
        sys.exit(0)

if mode in ("stubborn", "escape"):
    while True:
        time.sleep(1)
