// Proves that the fake model server speaks the real wire formats: the official
// client SDKs (npm "openai" and "@anthropic-ai/sdk") read its JSON answers,
// event streams, embeddings and errors back into the text, tool calls, stop
// reasons and usage that were scripted.
//
// Run: node tests/fakes/sdk_conformance.mjs   (exit 77 when the SDKs are not installed)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, after, before } from 'node:test';

let OpenAI, Anthropic;
try {
  OpenAI = (await import('openai')).default;
  Anthropic = (await import('@anthropic-ai/sdk')).default;
} catch {
  console.log('SDKs not installed (run npm ci); skipping');
  process.exit(77);
}

const here = dirname(fileURLToPath(import.meta.url));
let server;
let base;

before(async () => {
  server = spawn(process.env.VEY_PYTHON3 || 'python3', [join(here, 'fake_model_server.py'), '--watch-stdin'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [line] = await once(server.stdout, 'data');
  const port = Number(String(line).match(/^PORT (\d+)/)[1]);
  base = `http://127.0.0.1:${port}`;
});

after(() => {
  server.stdin.end();
  server.kill();
});

async function script(responses) {
  const reply = await fetch(`${base}/_fake/script`, { method: 'POST', body: JSON.stringify({ responses }) });
  assert.equal(reply.status, 200);
}

const openai = () => new OpenAI({ apiKey: 'test-key', baseURL: `${base}/v1`, maxRetries: 0 });
const anthropic = () => new Anthropic({ apiKey: 'test-key', baseURL: base, maxRetries: 0 });

const toolCall = { id: 'call_1', name: 'get_weather', input: { city: 'Paris', days: [1, 2] } };
const chatAnswer = {
  text: 'It is sunny.',
  tool_calls: [toolCall, { id: 'call_2', name: 'get_time', input: {} }],
  usage: { prompt_tokens: 21, completion_tokens: 8, total_tokens: 29, prompt_tokens_details: { cached_tokens: 4 } },
};
const chatRequest = { model: 'test-model', messages: [{ role: 'user', content: 'Weather?' }] };

function checkChatMessage(message, finishReason) {
  assert.equal(message.content, chatAnswer.text);
  assert.deepEqual(
    message.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]),
    chatAnswer.tool_calls.map((c) => [c.id, c.name, c.input]),
  );
  assert.equal(finishReason, 'tool_calls');
}

test('chat completions: JSON answer', async () => {
  await script([{ openai: chatAnswer }]);
  const answer = await openai().chat.completions.create(chatRequest);
  checkChatMessage(answer.choices[0].message, answer.choices[0].finish_reason);
  assert.deepEqual(answer.usage, chatAnswer.usage);
  assert.equal(answer.model, 'test-model');
});

test('chat completions: event stream rebuilt by the SDK', async () => {
  await script([{ openai: { ...chatAnswer, args_chunks: 3 }, delay: 0.01 }]);
  const stream = openai().chat.completions.stream({ ...chatRequest, stream_options: { include_usage: true } });
  const answer = await stream.finalChatCompletion();
  checkChatMessage(answer.choices[0].message, answer.choices[0].finish_reason);
  assert.deepEqual(answer.usage, chatAnswer.usage);
});

test('chat completions: raw chunks end with [DONE]', async () => {
  await script([{ openai: { text: 'abc', text_chunks: ['a', 'bc'] } }]);
  const chunks = [];
  for await (const chunk of await openai().chat.completions.create({ ...chatRequest, stream: true })) chunks.push(chunk);
  assert.equal(chunks.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'abc');
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
});

test('embeddings, float and base64', async () => {
  const vectors = [[0.5, -0.25, 1], [0, 0.125, -1]];
  await script([{ embeddings: { vectors } }, { embeddings: { vectors } }]);
  const client = openai();
  const decoded = await client.embeddings.create({ model: 'embed', input: ['a', 'b'] });
  assert.deepEqual(decoded.data.map((d) => Array.from(d.embedding)), vectors);
  const floats = await client.embeddings.create({ model: 'embed', input: ['a', 'b'], encoding_format: 'float' });
  assert.deepEqual(floats.data.map((d) => [d.index, d.embedding]), vectors.map((v, i) => [i, v]));
});

test('chat completions: refusals of the real API', async () => {
  await script([]);
  const cases = [
    {
      messages: [
        { role: 'user', content: 'x' },
        { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'f', arguments: '{}' } }] },
        { role: 'user', content: 'y' },
      ],
      says: "The following tool_call_ids did not have response messages: c1",
    },
    {
      messages: [{ role: 'user', content: 'x' }, { role: 'tool', tool_call_id: 'c9', content: 'r' }],
      says: "messages with role 'tool' must be a response to a preceeding message with 'tool_calls'",
    },
  ];
  for (const c of cases) {
    await assert.rejects(openai().chat.completions.create({ model: 'm', messages: c.messages }), (e) => {
      assert.equal(e.status, 400);
      assert.equal(e.type, 'invalid_request_error');
      assert.match(e.message, new RegExp(c.says.replace(/[()[\]'.]/g, '.')));
      return true;
    });
  }
});

test('chat completions: error statuses', async () => {
  await script([{ status: 429, error: { type: 'rate_limit_exceeded', message: 'slow down' } }]);
  await assert.rejects(openai().chat.completions.create(chatRequest), (e) => {
    assert.equal(e.status, 429);
    assert.match(e.message, /slow down/);
    return true;
  });
});

const messagesAnswer = {
  text: 'Checking the weather.',
  tool_calls: [toolCall],
  usage: { input_tokens: 30, output_tokens: 12, cache_creation_input_tokens: 0, cache_read_input_tokens: 7 },
};
const messagesRequest = { model: 'test-model', max_tokens: 100, messages: [{ role: 'user', content: 'Weather?' }] };

function checkMessage(message) {
  assert.deepEqual(message.content.map((b) => (b.type === 'text' ? ['text', b.text] : [b.type, b.id, b.name, b.input])), [
    ['text', messagesAnswer.text],
    ['tool_use', toolCall.id, toolCall.name, toolCall.input],
  ]);
  assert.equal(message.stop_reason, 'tool_use');
  assert.equal(message.usage.input_tokens, 30);
  assert.equal(message.usage.output_tokens, 12);
  assert.equal(message.usage.cache_read_input_tokens, 7);
  assert.equal(message.model, 'test-model');
}

test('messages: JSON answer', async () => {
  await script([{ anthropic: messagesAnswer }]);
  checkMessage(await anthropic().messages.create(messagesRequest));
});

test('messages: event stream rebuilt by the SDK', async () => {
  await script([{ anthropic: { ...messagesAnswer, args_chunks: 4 }, delay: 0.01 }]);
  const stream = anthropic().messages.stream(messagesRequest);
  const texts = [];
  stream.on('text', (t) => texts.push(t));
  checkMessage(await stream.finalMessage());
  assert.equal(texts.join(''), messagesAnswer.text);
});

test('messages: refusals of the real API', async () => {
  await script([]);
  const cases = [
    {
      messages: [
        { role: 'user', content: 'x' },
        { role: 'assistant', content: [{ type: 'tool_use', id: 't1', name: 'f', input: {} }] },
        { role: 'user', content: [{ type: 'text', text: 'y' }] },
      ],
      says: '`tool_use` ids were found without `tool_result` blocks immediately after: t1',
    },
    {
      messages: [{ role: 'user', content: [{ type: 'tool_result', tool_use_id: 't9', content: 'r' }] }],
      says: 'unexpected `tool_use_id` found in `tool_result` blocks: t9',
    },
  ];
  for (const c of cases) {
    await assert.rejects(anthropic().messages.create({ model: 'm', max_tokens: 10, messages: c.messages }), (e) => {
      assert.equal(e.status, 400);
      assert.equal(e.error.error.type, 'invalid_request_error');
      assert.ok(e.message.includes(c.says), e.message);
      return true;
    });
  }
});

test('messages: error event inside a stream', async () => {
  await script([
    {
      events: [
        { event: 'message_start', data: { type: 'message_start', message: { id: 'msg_1', type: 'message', role: 'assistant', model: 'm', content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } } } },
        { event: 'error', data: { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } } },
      ],
    },
  ]);
  await assert.rejects(anthropic().messages.stream(messagesRequest).finalMessage(), /Overloaded/);
});
