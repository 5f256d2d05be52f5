// Times the npm `argon2` package (its prebuilt binary) at the benchmark's costs and prints the
// median of the runs in milliseconds as JSON. Usage: node anchor.mjs <memory_kib> <passes> <lanes> <runs>
import argon2 from "argon2";

const [memoryCost, timeCost, parallelism, runs] = process.argv.slice(2).map(Number);
const salt = Buffer.from("0123456789abcdef");
const times = [];
let tag = "";
for (let i = 0; i < runs; i++) {
  const start = process.hrtime.bigint();
  const out = await argon2.hash("correct horse battery", {
    type: argon2.argon2id, memoryCost, timeCost, parallelism, hashLength: 32, salt, raw: true,
  });
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  tag = out.toString("hex");
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], runs: times, tag }));
