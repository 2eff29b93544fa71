// The agent-loop benchmark's peer: the official `@openai/agents` SDK runs the
// same agent (one weather tool) against the same local chat-completions fake.
// Every turn is one `run`: a model call that asks for the tool, the tool call,
// a model call that answers. Prints, after WARMUP untimed turns,
// "turns <n> wall <s> cpu <s> maxrss <KiB>" for TURNS timed turns (CPU and
// memory of this process only).
//
//   node benchmarks/agent-loop-sdk.mjs PORT WARMUP TURNS
import { Agent, OpenAIProvider, Runner, setTracingDisabled, tool } from '@openai/agents';
import { z } from 'zod';

const port = Number(process.argv[2]);
const warmup = Number(process.argv[3] ?? 50);
const turns = Number(process.argv[4] ?? 500);
const expected = 'It is sunny in Paris, 21 degrees.';

setTracingDisabled(true);
const runner = new Runner({
  modelProvider: new OpenAIProvider({ apiKey: 'bench-key', baseURL: `http://127.0.0.1:${port}/v1`, useResponses: false }),
  tracingDisabled: true,
});

let calls = 0;
const getWeather = tool({
  name: 'get_weather',
  description: 'Current weather of a city',
  parameters: z.object({ city: z.string().describe('Name of the city') }),
  execute: async ({ city }) => {
    calls += 1;
    return JSON.stringify({ city, sky: 'sunny', temperature_c: 21 });
  },
});
const agent = new Agent({
  name: 'assistant',
  instructions: 'You are a concise assistant. Use the get_weather tool for weather questions.',
  model: 'bench-model',
  modelSettings: { temperature: 0.0, maxTokens: 512 },
  tools: [getWeather],
});

async function turn() {
  const result = await runner.run(agent, 'What is the weather in Paris right now?');
  if (result.finalOutput !== expected) throw new Error(`unexpected answer: ${result.finalOutput}`);
}

for (let i = 0; i < warmup; i++) await turn();
calls = 0;
const cpu0 = process.cpuUsage();
const start = process.hrtime.bigint();
for (let i = 0; i < turns; i++) await turn();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const cpu = process.cpuUsage(cpu0);
if (calls !== turns) throw new Error(`the tool ran ${calls} times in ${turns} turns`);
console.log(`turns ${turns} wall ${seconds.toFixed(6)} cpu ${((cpu.user + cpu.system) / 1e6).toFixed(6)} maxrss ${process.resourceUsage().maxRSS}`);
