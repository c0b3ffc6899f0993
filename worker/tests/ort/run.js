// Runs an ONNX model in ONNX Runtime for Node on the CPU.
// node run.js <model.onnx> <input.bin> <d0,d1,...> [<input.bin> <dims> ...]
//   -> stdout: {"outputs": {"<name>": {"dims": [...], "type": "...", "data": [...]}}, "inputs": [...]}
// Each input.bin holds the float32 values (little-endian) of the model's inputs, in their order.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, ...rest] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    intraOpNumThreads: 2,
    interOpNumThreads: 1,
  });
  const feeds = {};
  for (let i = 0; i + 1 < rest.length; i += 2) {
    const buf = fs.readFileSync(rest[i]);
    const data = new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
    const shape = rest[i + 1].split(',').map(Number);
    feeds[session.inputNames[i / 2]] = new ort.Tensor('float32', data, shape);
  }
  const results = await session.run(feeds);
  const out = {};
  for (const name of session.outputNames) {
    const t = results[name];
    out[name] = { dims: t.dims, type: t.type, data: Array.from(t.data, Number) };
  }
  const meta = session.handler && session.handler.metadata;
  process.stdout.write(JSON.stringify({ outputs: out, inputs: session.inputNames, metadata: meta || null }));
}

main().catch((e) => {
  process.stderr.write(String((e && e.stack) || e) + '\n');
  process.exit(1);
});
