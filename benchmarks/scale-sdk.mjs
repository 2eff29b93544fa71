// The scale benchmark's peer: the official `@openai/agents` SDK runs N turns
// of the same agent (one weather tool, written in JavaScript, the SDK's own
// form of a tool) at once in one Node process, N `run` calls under
// Promise.all, against the same delayed chat-completions fake. Prints one line:
//
//   n <N> start <s> start_cpu <s> wall <s> cpu <s> maxrss <KiB> threads <peak> idle_threads 0
//
// start: time to make the N agents; wall and cpu: from the first run until
// every run has ended; maxrss: peak resident memory; threads: the most threads
// the process had while the runs went on.
//
//   node benchmarks/scale-sdk.mjs PORT N
import { readFileSync } from 'node:fs';
import { Agent, OpenAIProvider, Runner, setTracingDisabled, tool } from '@openai/agents';
import { z } from 'zod';

const port = Number(process.argv[2]);
const count = Number(process.argv[3]);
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

// The kernel's count, read in constant time: listing /proc/self/task costs in
// proportion to the threads, and the watcher's CPU is counted with the run's.
const threads = () => Number(/^Threads:\s+(\d+)/m.exec(readFileSync('/proc/self/status', 'utf8'))[1]);
const seconds = (cpu) => (cpu.user + cpu.system) / 1e6;

let cpu0 = process.cpuUsage();
let start = process.hrtime.bigint();
const agents = [];
for (let i = 0; i < count; i++) {
  agents.push(new Agent({
    name: 'assistant',
    instructions: 'You are a concise assistant. Use the get_weather tool for weather questions.',
    model: 'bench-model',
    modelSettings: { temperature: 0.0, maxTokens: 512 },
    tools: [getWeather],
  }));
}
const startWall = Number(process.hrtime.bigint() - start) / 1e9;
const startCpu = seconds(process.cpuUsage(cpu0));

let peak = threads();
const watcher = setInterval(() => { peak = Math.max(peak, threads()); }, 20);
cpu0 = process.cpuUsage();
start = process.hrtime.bigint();
const results = await Promise.all(agents.map((agent) => runner.run(agent, 'What is the weather in Paris right now?')));
const wall = Number(process.hrtime.bigint() - start) / 1e9;
const cpu = seconds(process.cpuUsage(cpu0));
clearInterval(watcher);
peak = Math.max(peak, threads());
for (const result of results) {
  if (result.finalOutput !== expected) throw new Error(`unexpected answer: ${result.finalOutput}`);
}
if (calls !== count) throw new Error(`the tool ran ${calls} times in ${count} turns`);
console.log(`n ${count} start ${startWall.toFixed(3)} start_cpu ${startCpu.toFixed(3)} wall ${wall.toFixed(3)} ` +
  `cpu ${cpu.toFixed(3)} maxrss ${process.resourceUsage().maxRSS} threads ${peak} idle_threads 0`);
