// Reads the benchmark's event stream through the official `openai` npm SDK
// (raw chunk iteration, as an application consuming deltas does): once to warm
// up, then RUNS times, printing "events <n> bytes <b> seconds <wall> cpu <cpu>"
// for each timed run.
//
//   node benchmarks/providers_sdk.mjs PORT RUNS
import OpenAI from 'openai';

const port = Number(process.argv[2]);
const runs = Number(process.argv[3] ?? 1);
const client = new OpenAI({ apiKey: 'bench-key', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });

for (let run = 0; run <= runs; run++) {
  const cpu0 = process.cpuUsage();
  const start = process.hrtime.bigint();
  const stream = await client.chat.completions.create({
    model: 'bench-model',
    messages: [{ role: 'user', content: 'Count.' }],
    temperature: 0,
    stream: true,
    stream_options: { include_usage: true },
  });
  let events = 0;
  let bytes = 0;
  for await (const chunk of stream) {
    const content = chunk.choices[0]?.delta?.content;
    if (typeof content === 'string') {
      events += 1;
      bytes += content.length;
    }
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  if (run === 0) continue; // warm-up
  console.log(`events ${events} bytes ${bytes} seconds ${seconds.toFixed(6)} cpu ${((cpu.user + cpu.system) / 1e6).toFixed(6)}`);
}
