#!/usr/bin/env python3
"""A scriptable fake model server for tests (Python standard library only).

Speaks HTTP/1.1 on 127.0.0.1 (or --bind ADDRESS) with an OS-chosen port (optionally over TLS) and
serves the two model APIs the providers talk to:
  - Messages API: POST .../messages, JSON or `event:`/`data:` server-sent events;
  - chat completions: POST .../chat/completions, JSON or `data:` events ending
    with `data: [DONE]`; embeddings: POST .../embeddings.
Any path prefix is accepted, so base URLs with a path (Ollama-style "/v1",
proxies) work. The route is only used to shape generated answers and errors.

Start:
  fake_model_server.py [--scenario FILE] [--port-file FILE] [--record-dir DIR]
                       [--tls-cert PEM --tls-key PEM] [--watch-stdin] [--bind ADDRESS]
It prints "PORT <n>" on its first stdout line once it listens (and writes the
number to --port-file when given). With --watch-stdin it exits when its
standard input closes, so it never outlives the test that started it.

Scenario (JSON, from --scenario or POST /_fake/script):
  {"responses": [RESPONSE, ...],   served one per request, in order
   "default": RESPONSE,            served when the list is used up (else a 500)
   "validate": true,               check tool-call pairing like the real APIs
   "record": false}                keep no record of the requests (long runs)
A RESPONSE is an object:
  status (200), reason, headers [[name, value], ...] (added after the defaults)
  body source, one of:
    "body": text | "json": value | "lines": [text, ...] (each sent + "\n")
    "events": [{"event": name, "data": value-or-text} | {"raw": text}, ...]
    "anthropic": ANSWER | "openai": ANSWER   (JSON or a stream, following the
                                               request's "stream" member)
    "embeddings": {"vectors": [[...], ...]} or {"dimension": n} (base64 float32
                  when the request asks "encoding_format": "base64")
    "error": {"type": t, "message": m}       (the API's error body shape)
  "content_type": overrides the default (application/json, text/event-stream)
  "framing": "length" | "chunked" | "close"  (default: chunked for streams)
  "delay": seconds between body pieces; "pause_before_headers": seconds;
  "pause_after_headers": seconds; "hang": true (read the request, never answer)
  "cut_after": n  (close the connection after n body pieces: a cut-off body)
  "endless": {"openai": text} | {"anthropic": text} | {"keep_alive": true}
                  (a stream that never ends: the API's text delta, or a
                  ": keep-alive" comment, sent again and again until the client
                  goes; "every": seconds between them, 0 or absent: as fast as
                  the connection takes them)
  "raw": text     (written as the whole response, then the connection closes)
  "repeat": true  (stays at the head of the list)
  "after_tool": RESPONSE  (served instead when the request's last message
                  answers a tool call: an agent turn that calls a tool, then
                  answers, from one repeated response)
ANSWER (all optional): "model", "id", "text", "text_chunks" [..],
  "reasoning" (chat completions only), "tool_calls" [{"id", "name", "input"}],
  "stop_reason" / "finish_reason", "usage" (the API's own usage object),
  "args_chunks" n (pieces per tool-call argument text in streams),
  "calls_in_one_delta" (chat completions: every tool call whole in one stream delta).

Every request except the control ones is recorded: GET /_fake/requests gives
a JSON list of {"method", "target", "request_line", "headers": [[n, v]...],
"head", "body", "tls_server_name"} ("head" and "body" decoded as Latin-1, so
every byte is one character), and with --record-dir each request's raw bytes
go to DIR/<n>.req and the TLS server name (empty when none) to DIR/<n>.sni.
POST /_fake/append adds responses; POST /_fake/reset clears responses and records.
"""

import argparse
import base64
import hashlib
import http
import json
import os
import socket
import struct
import ssl
import sys
import threading
import time


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Request:
    def __init__(self, request_line, headers, head_bytes, body, raw, sni):
        self.request_line = request_line
        parts = request_line.split(" ")
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.headers = headers
        self.head_bytes = head_bytes
        self.body = body
        self.raw = raw
        self.sni = sni

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def path(self):
        return self.target.split("?", 1)[0]

    def json_body(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def record(self):
        return {
            "method": self.method,
            "target": self.target,
            "request_line": self.request_line,
            "headers": [[n, v] for n, v in self.headers],
            "head": self.head_bytes.decode("latin-1"),
            "body": self.body.decode("latin-1"),
            "tls_server_name": self.sni,
        }


def flavour_of(path):
    if path.endswith("/messages"):
        return "anthropic"
    if path.endswith("/chat/completions"):
        return "openai"
    if path.endswith("/embeddings"):
        return "embeddings"
    return None


# ---------------------------------------------------------------------------
# What the real APIs check before answering.

ANTHROPIC_ERROR_STATUS = {
    "invalid_request_error": 400, "authentication_error": 401, "permission_error": 403,
    "not_found_error": 404, "request_too_large": 413, "rate_limit_error": 429,
    "api_error": 500, "overloaded_error": 529,
}


def anthropic_error_body(kind, message):
    return {"type": "error", "error": {"type": kind, "message": message}}


def openai_error_body(kind, message, param=None, code=None):
    return {"error": {"message": message, "type": kind, "param": param, "code": code}}


def blocks_of(message):
    content = message.get("content") if isinstance(message, dict) else None
    return [b for b in content if isinstance(b, dict)] if isinstance(content, list) else []


def check_anthropic(body):
    """The Messages API's tool_use/tool_result pairing; an error text or None."""
    messages = body.get("messages") if isinstance(body, dict) else None
    if not isinstance(messages, list):
        return "messages: Field required"
    for i, message in enumerate(messages):
        previous = messages[i - 1] if i > 0 else None
        called = set()
        if isinstance(previous, dict) and previous.get("role") == "assistant":
            called = {b.get("id") for b in blocks_of(previous) if b.get("type") == "tool_use"}
        if isinstance(message, dict) and message.get("role") == "user":
            for k, block in enumerate(blocks_of(message)):
                if block.get("type") == "tool_result" and block.get("tool_use_id") not in called:
                    return ("messages.%d.content.%d: unexpected `tool_use_id` found in `tool_result` blocks: %s. "
                            "Each `tool_result` block must have a corresponding `tool_use` block in the previous message."
                            % (i, k, block.get("tool_use_id")))
        if isinstance(message, dict) and message.get("role") == "assistant":
            ids = [b.get("id") for b in blocks_of(message) if b.get("type") == "tool_use"]
            following = messages[i + 1] if i + 1 < len(messages) else None
            answered = set()
            if isinstance(following, dict) and following.get("role") == "user":
                answered = {b.get("tool_use_id") for b in blocks_of(following) if b.get("type") == "tool_result"}
            missing = [x for x in ids if x not in answered]
            if missing:
                return ("messages.%d: `tool_use` ids were found without `tool_result` blocks immediately after: %s. "
                        "Each `tool_use` block must have a corresponding `tool_result` block in the next message."
                        % (i + 1, ", ".join(str(x) for x in missing)))
    return None


def check_openai(body):
    """Chat completions' tool_calls/tool pairing; (message, param) or None."""
    messages = body.get("messages") if isinstance(body, dict) else None
    if not isinstance(messages, list):
        return ("Missing required parameter: 'messages'.", "messages")
    open_ids = None  # ids of the last assistant tool calls still answerable
    for i, message in enumerate(messages):
        role = message.get("role") if isinstance(message, dict) else None
        if role == "tool":
            if open_ids is None:
                return ("Invalid parameter: messages with role 'tool' must be a response to a preceeding "
                        "message with 'tool_calls'.", "messages.[%d].role" % i)
            open_ids.discard(message.get("tool_call_id"))
            continue
        if open_ids:
            return ("An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                    "'tool_call_id'. The following tool_call_ids did not have response messages: %s"
                    % ", ".join(sorted(str(x) for x in open_ids)), "messages.[%d].role" % i)
        open_ids = None
        calls = message.get("tool_calls") if role == "assistant" else None
        if isinstance(calls, list) and calls:
            open_ids = {c.get("id") for c in calls if isinstance(c, dict)}
    if open_ids:
        return ("An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                "'tool_call_id'. The following tool_call_ids did not have response messages: %s"
                % ", ".join(sorted(str(x) for x in open_ids)), "messages.[%d].role" % len(messages))
    return None


def answers_tool_call(body):
    """Whether the last message of a model request is a tool result."""
    messages = body.get("messages") if isinstance(body, dict) else None
    if not isinstance(messages, list) or not messages or not isinstance(messages[-1], dict):
        return False
    last = messages[-1]
    if last.get("role") == "tool":
        return True
    return last.get("role") == "user" and any(b.get("type") == "tool_result" for b in blocks_of(last))


def validation_error(request):
    """A (status, body) pair when the real API would refuse the request."""
    flavour = flavour_of(request.path())
    if flavour not in ("anthropic", "openai") or request.method != "POST":
        return None
    body = request.json_body()
    if flavour == "anthropic":
        if body is None:
            return 400, anthropic_error_body("invalid_request_error", "There was an error parsing the body.")
        problem = check_anthropic(body)
        return (400, anthropic_error_body("invalid_request_error", problem)) if problem else None
    if body is None:
        return 400, openai_error_body("invalid_request_error", "We could not parse the JSON body of your request.")
    problem = check_openai(body)
    if problem:
        return 400, openai_error_body("invalid_request_error", problem[0], param=problem[1])
    return None


# ---------------------------------------------------------------------------
# Generated answers in the APIs' own shapes.

def split_text(text, chunks):
    if chunks is not None:
        return list(chunks)
    if not text:
        return []
    size = max(1, len(text) // 3)
    return [text[i:i + size] for i in range(0, len(text), size)]


def split_n(text, n):
    n = max(1, int(n))
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


def anthropic_parts(answer, request_body):
    model = answer.get("model") or (request_body or {}).get("model") or "fake-model"
    usage = {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
    usage.update(answer.get("usage") or {})
    calls = answer.get("tool_calls") or []
    stop = answer.get("stop_reason") or ("tool_use" if calls else "end_turn")
    msg_id = answer.get("id") or "msg_fake_0001"
    return model, usage, calls, stop, msg_id


def anthropic_json(answer, request_body):
    model, usage, calls, stop, msg_id = anthropic_parts(answer, request_body)
    content = []
    if answer.get("text") is not None:
        content.append({"type": "text", "text": answer["text"]})
    for call in calls:
        content.append({"type": "tool_use", "id": call["id"], "name": call["name"], "input": call.get("input", {})})
    return {"id": msg_id, "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": stop, "stop_sequence": None, "usage": usage}


def anthropic_events(answer, request_body):
    model, usage, calls, stop, msg_id = anthropic_parts(answer, request_body)
    start_usage = dict(usage, output_tokens=1)
    events = [("message_start", {"type": "message_start", "message": {
        "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": start_usage}})]
    index = 0
    if answer.get("text") is not None:
        events.append(("content_block_start", {"type": "content_block_start", "index": index,
                                               "content_block": {"type": "text", "text": ""}}))
        events.append(("ping", {"type": "ping"}))
        for piece in split_text(answer["text"], answer.get("text_chunks")):
            events.append(("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "text_delta", "text": piece}}))
        events.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1
    for call in calls:
        events.append(("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
            "type": "tool_use", "id": call["id"], "name": call["name"], "input": {}}}))
        for piece in split_n(compact(call.get("input", {})), answer.get("args_chunks", 2)):
            events.append(("content_block_delta", {"type": "content_block_delta", "index": index,
                                                   "delta": {"type": "input_json_delta", "partial_json": piece}}))
        events.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1
    events.append(("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": usage["output_tokens"]}}))
    events.append(("message_stop", {"type": "message_stop"}))
    return [{"event": name, "data": data} for name, data in events]


def openai_parts(answer, request_body):
    model = answer.get("model") or (request_body or {}).get("model") or "fake-model"
    usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15,
             "prompt_tokens_details": {"cached_tokens": 0}}
    usage.update(answer.get("usage") or {})
    calls = answer.get("tool_calls") or []
    finish = answer.get("finish_reason") or ("tool_calls" if calls else "stop")
    return model, usage, calls, finish, answer.get("id") or "chatcmpl-fake0001"


def openai_tool_call(call):
    arguments = call.get("arguments")
    if arguments is None:
        arguments = compact(call.get("input", {}))
    return {"id": call["id"], "type": "function", "function": {"name": call["name"], "arguments": arguments}}


def openai_json(answer, request_body):
    model, usage, calls, finish, chat_id = openai_parts(answer, request_body)
    message = {"role": "assistant", "content": answer.get("text"), "refusal": None}
    if answer.get("reasoning") is not None:
        message["reasoning_content"] = answer["reasoning"]
    if calls:
        message["tool_calls"] = [openai_tool_call(c) for c in calls]
    return {"id": chat_id, "object": "chat.completion", "created": 1700000000, "model": model,
            "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish}],
            "usage": usage, "system_fingerprint": None}


def openai_events(answer, request_body):
    model, usage, calls, finish, chat_id = openai_parts(answer, request_body)
    with_usage = bool(((request_body or {}).get("stream_options") or {}).get("include_usage"))

    def chunk(delta, finish_reason=None, choices=True):
        out = {"id": chat_id, "object": "chat.completion.chunk", "created": 1700000000, "model": model,
               "system_fingerprint": None,
               "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}]
               if choices else []}
        if with_usage:
            out["usage"] = None
        return {"data": out}

    events = [chunk({"role": "assistant", "content": "", "refusal": None})]
    if answer.get("reasoning") is not None:
        for piece in split_text(answer["reasoning"], None):
            events.append(chunk({"reasoning_content": piece}))
    for piece in split_text(answer.get("text") or "", answer.get("text_chunks")):
        events.append(chunk({"content": piece}))
    if answer.get("calls_in_one_delta") and calls:
        # As some compatible servers send them: every call whole in one delta.
        events.append(chunk({"tool_calls": [dict(openai_tool_call(call), index=index)
                                            for index, call in enumerate(calls)]}))
        calls = []
    for index, call in enumerate(calls):
        full = openai_tool_call(call)
        events.append(chunk({"tool_calls": [{"index": index, "id": full["id"], "type": "function",
                                             "function": {"name": full["function"]["name"], "arguments": ""}}]}))
        for piece in split_n(full["function"]["arguments"], answer.get("args_chunks", 2)):
            events.append(chunk({"tool_calls": [{"index": index, "function": {"arguments": piece}}]}))
    events.append(chunk({}, finish_reason=finish))
    if with_usage:
        last = chunk(None, choices=False)
        last["data"]["usage"] = usage
        events.append(last)
    events.append({"data": "[DONE]"})
    return events


def embeddings_json(answer, request_body):
    inputs = (request_body or {}).get("input") or []
    if isinstance(inputs, str):
        inputs = [inputs]
    vectors = answer.get("vectors")
    if vectors is None:
        dim = int(answer.get("dimension", 8))
        vectors = []
        for text in inputs:
            digest = hashlib.sha256(str(text).encode("utf-8")).digest()
            vectors.append([round((digest[i % len(digest)] - 128) / 128.0, 6) for i in range(dim)])
    model = answer.get("model") or (request_body or {}).get("model") or "fake-embedding"
    tokens = sum(len(str(t).split()) for t in inputs)
    if (request_body or {}).get("encoding_format") == "base64":
        # Little-endian float32, as the real service encodes them.
        vectors = [base64.b64encode(struct.pack("<%df" % len(v), *v)).decode("ascii") for v in vectors]
    return {"object": "list", "model": model,
            "data": [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)],
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens}}


def error_body(flavour, answer):
    kind = answer.get("type", "invalid_request_error")
    message = answer.get("message", "fake error")
    if flavour == "anthropic":
        return anthropic_error_body(kind, message)
    return openai_error_body(kind, message, answer.get("param"), answer.get("code"))


# ---------------------------------------------------------------------------
# Responses on the wire.

def sse_text(event):
    if "raw" in event:
        return event["raw"]
    data = event.get("data")
    data = data if isinstance(data, str) else compact(data)
    prefix = "event: %s\n" % event["event"] if event.get("event") is not None else ""
    return "%sdata: %s\n\n" % (prefix, data)


def endless_pieces(spec):
    """(prelude, piece) of an endless stream: the prelude once, then the piece for ever."""
    if spec.get("keep_alive"):
        return "", ": keep-alive\n\n"
    if "anthropic" in spec:
        start = anthropic_events({"text": ""}, None)[:2]
        delta = {"event": "content_block_delta", "data": {"type": "content_block_delta", "index": 0,
                                                          "delta": {"type": "text_delta", "text": spec["anthropic"]}}}
        return "".join(sse_text(e) for e in start), sse_text(delta)
    chunk = {"id": "chatcmpl-endless", "object": "chat.completion.chunk", "created": 1700000000,
             "model": "fake-model", "choices": [{"index": 0, "delta": {"content": spec.get("openai", "x")},
                                                 "finish_reason": None}]}
    return "", sse_text({"data": chunk})


def body_pieces(response, request):
    """(pieces, content type, streamed) of a scripted response."""
    request_body = request.json_body()
    wants_stream = isinstance(request_body, dict) and request_body.get("stream") is True
    flavour = flavour_of(request.path())
    if "anthropic" in response:
        if wants_stream:
            return [sse_text(e) for e in anthropic_events(response["anthropic"], request_body)], "text/event-stream", True
        return [compact(anthropic_json(response["anthropic"], request_body))], "application/json", False
    if "openai" in response:
        if wants_stream:
            return [sse_text(e) for e in openai_events(response["openai"], request_body)], "text/event-stream", True
        return [compact(openai_json(response["openai"], request_body))], "application/json", False
    if "embeddings" in response:
        return [compact(embeddings_json(response["embeddings"], request_body))], "application/json", False
    if "error" in response:
        return [compact(error_body(flavour, response["error"]))], "application/json", False
    if "events" in response:
        return [sse_text(e) for e in response["events"]], "text/event-stream", True
    if "lines" in response:
        return [line + "\n" for line in response["lines"]], "text/event-stream", True
    if "json" in response:
        return [compact(response["json"])], "application/json", False
    return [response.get("body", "")], "text/plain", False


def default_status(response):
    if "status" in response:
        return int(response["status"])
    if "error" in response:
        return ANTHROPIC_ERROR_STATUS.get(response["error"].get("type"), 400)
    return 200


class Connection:
    def __init__(self, server, sock, sni):
        self.server = server
        self.sock = sock
        self.sni = sni
        self.buffer = bytearray()  # appended and cut in place: a large body is read in linear time

    def read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def read_until(self, marker):
        while marker not in self.buffer:
            self.read_more()
        index = self.buffer.index(marker) + len(marker)
        out = bytes(self.buffer[:index])
        del self.buffer[:index]
        return out

    def read_exactly(self, n):
        while len(self.buffer) < n:
            self.read_more()
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def read_request(self):
        head = self.read_until(b"\r\n\r\n")
        lines = head[:-4].decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        raw = head
        lower = {n.lower(): v for n, v in headers}
        if lower.get("expect", "").lower() == "100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if "chunked" in lower.get("transfer-encoding", "").lower():
            pieces, parts = [], []
            while True:
                size_line = self.read_until(b"\r\n")
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                data = self.read_exactly(size + 2)
                pieces += [size_line, data]
                parts.append(data[:-2])
                if size == 0:
                    break
            raw += b"".join(pieces)
            body = b"".join(parts)
        elif "content-length" in lower:
            body = self.read_exactly(int(lower["content-length"]))
            raw += body
        return Request(lines[0], headers, head, body, raw, self.sni)

    def serve(self):
        try:
            while True:
                request = self.read_request()
                if request.path().startswith("/_fake/"):
                    keep = self.control(request)
                else:
                    keep = self.answer(request)
                if not keep or (request.header("Connection") or "").lower() == "close":
                    break
        except (EOFError, OSError, ValueError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def send_simple(self, status, body, content_type="application/json", close=False):
        data = body.encode("utf-8")
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n" % (
            status, reason_of(status), content_type, len(data), "Connection: close\r\n" if close else "")
        self.sock.sendall(head.encode("latin-1") + data)
        return not close

    def control(self, request):
        action = request.path()[len("/_fake/"):]
        if action == "requests":
            return self.send_simple(200, compact(self.server.records()))
        body = request.json_body()
        if action == "script" and isinstance(body, dict):
            self.server.script(body)
        elif action == "append":
            self.server.append(body if isinstance(body, list) else [body])
        elif action == "reset":
            self.server.reset()
        else:
            return self.send_simple(404, compact({"error": "unknown control " + action}))
        return self.send_simple(200, compact({"ok": True}))

    def answer(self, request):
        refusal = validation_error(request) if self.server.validate else None
        self.server.record(request)
        if refusal:
            return self.send_simple(refusal[0], compact(refusal[1]))
        response = self.server.next_response()
        if response is not None and "after_tool" in response and answers_tool_call(request.json_body()):
            response = response["after_tool"]
        if response is None:
            return self.send_simple(500, compact({"error": {"message": "fake: no scripted response for %s %s" % (
                request.method, request.target), "type": "fake_error"}}))
        if response.get("hang"):
            self.hang()
            return False
        time.sleep(float(response.get("pause_before_headers", 0)))
        if "raw" in response:
            self.sock.sendall(response["raw"].encode("latin-1"))
            return False
        return self.write_response(response, request)

    def hang(self):
        # Wait for the client to give up (or the process to end).
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def write_endless(self, response):
        prelude, piece = endless_pieces(response["endless"])
        every = float(response.get("every", 0))
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        self.sock.sendall(head.encode("latin-1"))
        if prelude:
            self.sock.sendall(b"%x\r\n%s\r\n" % (len(prelude.encode()), prelude.encode()))
        data = piece.encode("utf-8")
        if not every:
            data = data * max(1, 65536 // len(data))  # large writes: a fast stream
        framed = b"%x\r\n%s\r\n" % (len(data), data)
        while True:  # until the client goes and the write fails
            self.sock.sendall(framed)
            if every:
                time.sleep(every)

    def write_response(self, response, request):
        if "endless" in response:
            self.write_endless(response)
            return False
        pieces, content_type, streamed = body_pieces(response, request)
        pieces = [p.encode("utf-8") for p in pieces]
        framing = response.get("framing", "chunked" if streamed else "length")
        status = default_status(response)
        head = ["HTTP/1.1 %d %s" % (status, response.get("reason", reason_of(status))),
                "Content-Type: " + response.get("content_type", content_type)]
        if framing == "length":
            head.append("Content-Length: %d" % sum(len(p) for p in pieces))
        elif framing == "chunked":
            head.append("Transfer-Encoding: chunked")
        if streamed:
            head.append("Cache-Control: no-cache")
        head += ["%s: %s" % (n, v) for n, v in response.get("headers", [])]
        if framing == "close":
            head.append("Connection: close")
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        time.sleep(float(response.get("pause_after_headers", 0)))
        cut_after = response.get("cut_after")
        delay = float(response.get("delay", 0))
        for i, piece in enumerate(pieces):
            if cut_after is not None and i >= int(cut_after):
                self.sock.shutdown(socket.SHUT_RDWR)
                return False
            if i > 0 and delay:
                time.sleep(delay)
            if framing == "chunked":
                if piece:
                    self.sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.sock.sendall(piece)
        if framing == "chunked":
            self.sock.sendall(b"0\r\n\r\n")
        return framing != "close"


def reason_of(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class Server:
    def __init__(self, record_dir):
        self.lock = threading.Lock()
        self.responses = []
        self.default = None
        self.validate = True
        self.recording = True
        self.requests = []
        self.record_dir = record_dir

    def script(self, scenario):
        with self.lock:
            self.responses = list(scenario.get("responses", []))
            self.default = scenario.get("default")
            self.validate = bool(scenario.get("validate", True))
            self.recording = bool(scenario.get("record", True))

    def append(self, responses):
        with self.lock:
            self.responses.extend(responses)

    def reset(self):
        with self.lock:
            self.responses, self.default, self.requests = [], None, []
            self.recording = True

    def next_response(self):
        with self.lock:
            if not self.responses:
                return self.default
            if self.responses[0].get("repeat"):
                return self.responses[0]
            return self.responses.pop(0)

    def record(self, request):
        with self.lock:
            if not self.recording:
                return
            self.requests.append(request.record())
            n = len(self.requests)
        if self.record_dir:
            write_file(os.path.join(self.record_dir, "%d.sni" % n), (request.sni or "").encode("utf-8"))
            write_file(os.path.join(self.record_dir, "%d.req" % n), request.raw)

    def records(self):
        with self.lock:
            return list(self.requests)


def write_file(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description="Fake model server for tests")
    parser.add_argument("--scenario")
    parser.add_argument("--port-file")
    parser.add_argument("--record-dir")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--watch-stdin", action="store_true")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (an IPv6 one too)")
    args = parser.parse_args()

    server = Server(args.record_dir)
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            server.script(json.load(f))

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

        def remember_server_name(sock, server_name, _context):
            sock.fake_sni = server_name
        context.sni_callback = remember_server_name

    listener = socket.socket(socket.AF_INET6 if ":" in args.bind else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    if args.port_file:
        write_file(args.port_file, str(port).encode("ascii"))
    print("PORT %d" % port, flush=True)

    if args.watch_stdin:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    def handle(sock):
        sni = None
        if context is not None:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                return
            sni = getattr(sock, "fake_sni", None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Connection(server, sock, sni).serve()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handle, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
