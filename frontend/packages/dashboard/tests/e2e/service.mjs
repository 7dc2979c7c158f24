// Starts the real local service (the development command) on a temporary
// workspace, serving dist/. It prints its port and session token.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { ROOT, DIST } from "./support.mjs";

export const SERVICE_BIN = process.env.QM_SERVICE_BIN ?? join(ROOT, "..", "..", "..", "build", "dev", "bin", "quillmarrow-service");

export function serviceAvailable() {
  return existsSync(SERVICE_BIN);
}

export async function startService({ workspace, env = {} }) {
  await mkdir(join(workspace, "data"), { recursive: true });
  await mkdir(join(workspace, "product"), { recursive: true });
  const child = spawn(SERVICE_BIN, [], {
    env: {
      PATH: process.env.PATH,
      HOME: workspace,
      TZ: "UTC",
      QUILLMARROW_SUPPORT_DIR: workspace,
      MARROWKIT_DATA_DIR: join(workspace, "data"),
      QUILLMARROW_PRODUCT_DATA_DIR: join(workspace, "product"),
      QUILLMARROW_STATIC_DIR: DIST,
      ASAN_OPTIONS: "detect_leaks=0",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start: ${err}`)), 20000);
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`service exited ${code}: ${err}`)); });
    child.stdout.on("data", (d) => {
      out += d;
      const port = /port (\d+)/.exec(out);
      const token = /token (\S+)/.exec(out);
      if (port && token) { clearTimeout(timer); resolve({ port: Number(port[1]), token: token[1] }); }
    });
  });
  const origin = `http://127.0.0.1:${info.port}`;
  return {
    origin,
    token: info.token,
    url: `${origin}/?session=${encodeURIComponent(info.token)}`,
    close: () => new Promise((r) => { child.removeAllListeners("exit"); child.on("exit", r); child.kill("SIGTERM"); }),
  };
}
