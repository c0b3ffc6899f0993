// Serves one ONNX model from ONNX Runtime for Node, for a stand-in of Python's onnxruntime.
// node serve.js <model.onnx>
//   stdout, first line: {"inputs": [names], "outputs": [names]}
//   stdin, per request: one JSON line {"dims": [...]} and then the float32 values (little-endian)
//   of the model's first input; stdout, per answer: one JSON line
//   {"outputs": {"<name>": {"dims": [...], "type": "...", "data": [...]}}} or {"error": "..."}
'use strict';
const ort = require('onnxruntime-node');

async function main() {
  const session = await ort.InferenceSession.create(process.argv[2], {
    executionProviders: ['cpu'],
    intraOpNumThreads: 2,
    interOpNumThreads: 1,
  });
  process.stdout.write(JSON.stringify({ inputs: session.inputNames, outputs: session.outputNames }) + '\n');
  let buf = Buffer.alloc(0);
  let header = null;
  let busy = Promise.resolve();
  process.stdin.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (!header) {
        const nl = buf.indexOf(10);
        if (nl < 0) return;
        header = JSON.parse(buf.subarray(0, nl).toString('utf8'));
        buf = buf.subarray(nl + 1);
      }
      const n = header.dims.reduce((a, b) => a * b, 1) * 4;
      if (buf.length < n) return;
      const bytes = Buffer.from(buf.subarray(0, n));
      const dims = header.dims;
      buf = buf.subarray(n);
      header = null;
      busy = busy.then(() => answer(session, bytes, dims));
    }
  });
  process.stdin.on('end', () => busy.then(() => process.exit(0)));
}

async function answer(session, bytes, dims) {
  try {
    const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
    const results = await session.run({ [session.inputNames[0]]: new ort.Tensor('float32', data, dims) });
    const out = {};
    for (const name of session.outputNames) {
      const t = results[name];
      out[name] = { dims: t.dims, type: t.type, data: Array.from(t.data, Number) };
    }
    process.stdout.write(JSON.stringify({ outputs: out }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: String((e && e.message) || e) }) + '\n');
  }
}

main().catch((e) => {
  process.stderr.write(String((e && e.stack) || e) + '\n');
  process.exit(1);
});
