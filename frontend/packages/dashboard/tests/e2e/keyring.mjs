// A Secret Service of the test's own for the screen tests: a private session
// bus (dbus-daemon on a socket in a temporary folder, no activation) with
// GNOME Keyring on it, its login keyring made and unlocked from a password on
// standard input. A service started with `env` keeps its keys there; nothing
// of the session the tests run in is touched. Stopped by process id.

import { execFile, spawnSync } from "node:child_process";
import { mkdtemp, rm, writeFile, mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export function keyringTools() {
  for (const tool of ["dbus-daemon", "dbus-send", "gnome-keyring-daemon"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return false;
  }
  return true;
}

async function busCall(address, method, arg) {
  try {
    const { stdout } = await run("dbus-send", [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.DBus", "/", `org.freedesktop.DBus.${method}`, `string:${arg}`]);
    return stdout;
  } catch {
    return "";
  }
}

export async function startKeyring() {
  const root = await mkdtemp(join(tmpdir(), "qm-keyring-"));
  const runDir = join(root, "run");
  const home = join(root, "home");
  await mkdir(runDir, { recursive: true });
  await mkdir(home, { recursive: true });
  const config = join(root, "bus.conf");
  await writeFile(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${runDir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`);
  const bus = spawnSync("dbus-daemon", [`--config-file=${config}`, "--fork", "--print-address=1", "--print-pid=1"], { env: { PATH: process.env.PATH }, encoding: "utf8" });
  const [address, busPid] = bus.stdout.trim().split("\n");
  const keeper = spawnSync("gnome-keyring-daemon", ["--daemonize", "--unlock", "--components=secrets"], {
    input: "test-keyring-password",
    env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_RUNTIME_DIR: runDir, DBUS_SESSION_BUS_ADDRESS: address },
    encoding: "utf8",
  });
  if (bus.status !== 0 || keeper.status !== 0) throw new Error(`the keyring did not start: ${bus.stderr} ${keeper.stderr}`);
  let keeperPid = 0;
  for (let i = 0; i < 250 && !keeperPid; i++) {
    const reply = await busCall(address, "GetConnectionUnixProcessID", "org.freedesktop.secrets");
    keeperPid = Number(/uint32 (\d+)/.exec(reply)?.[1] ?? 0);
    if (!keeperPid) await new Promise((r) => setTimeout(r, 20));
  }
  if (!keeperPid) throw new Error("the keyring did not appear on its bus");
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    home,
    // The keeper stops answering (SIGSTOP), and answers again (SIGCONT).
    pause() { process.kill(keeperPid, "SIGSTOP"); },
    resume() { process.kill(keeperPid, "SIGCONT"); },
    async stop() {
      try { process.kill(keeperPid, "SIGCONT"); } catch { /* already gone */ }
      for (const pid of [keeperPid, Number(busPid)]) {
        try { process.kill(pid, "SIGTERM"); } catch { /* already gone */ }
      }
      await rm(root, { recursive: true, force: true });
    },
  };
}
