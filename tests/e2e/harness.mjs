// Starts the program headless in a private world and opens its pages in Debian's chromium.
//
// Each app gets a fresh folder with its own copy of the program and the core (so the leftover-core
// clean-up of one run never touches another's), data directory, OS stand-in state (XDG_CONFIG_HOME),
// HOME, TMPDIR and XDG_RUNTIME_DIR (its single-instance channel). The program prints the one-time
// address of its main window; the harness reads it from standard output.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const runtimeDir = process.env.QV_RUNTIME_DIR || path.resolve(here, "../../build/bin");
const CORE_DIR = "内核";

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const n of names) {
      const p = path.join(dir, n);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  return null;
}

export function chromiumPath() {
  const p = process.env.QV_CHROMIUM || findOnPath(["chromium", "chromium-browser"]);
  if (!p) throw new Error("chromium not found on PATH (install Debian's chromium: scripts/setup)");
  return p;
}

export async function launchBrowser() {
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

function copyInstall(dest) {
  fs.mkdirSync(path.join(dest, CORE_DIR), { recursive: true });
  fs.copyFileSync(path.join(runtimeDir, "quillvane"), path.join(dest, "quillvane"));
  fs.chmodSync(path.join(dest, "quillvane"), 0o755);
  // The desktop host's module sits beside the program, where it looks for it.
  const gtk = path.join(runtimeDir, "quillvane-gtk.so");
  if (fs.existsSync(gtk)) fs.copyFileSync(gtk, path.join(dest, "quillvane-gtk.so"));
  const core = path.join(runtimeDir, CORE_DIR);
  if (fs.existsSync(core)) fs.cpSync(core, path.join(dest, CORE_DIR), { recursive: true });
}

const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/\S*qv_ticket=[0-9a-f]+/g;

// The processes running this copy of the program (a restart's new instance is not our child).
function pidsRunning(exe) {
  const out = [];
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`) === exe) out.push(Number(d));
    } catch {}
  }
  return out;
}

// files: { "settings.json": "...", "subs/index.json": "...", ... } written into the data directory
// before the start. Without a settings.json of its own, and unless firstRun is set, the program finds
// one that says the disclaimer was accepted (its must-accept dialog would cover every page at a
// first start).
// args: the program's command line. awaitAddress false: answers at once, without waiting for the
// first address (a start that shows no window).
export async function startApp({ files = {}, env = {}, args = [], awaitAddress = true, timeoutMs = 20000, firstRun = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-"));
  const dirs = Object.fromEntries(["install", "data", "xdg", "tmp", "home", "run"].map((d) => [d, path.join(root, d)]));
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  copyInstall(dirs.install);
  if (!firstRun && files["settings.json"] === undefined) files = { ...files, "settings.json": JSON.stringify({ disclaimer_version: "1.0" }) };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dirs.data, name)), { recursive: true });
    fs.writeFileSync(path.join(dirs.data, name), text);
  }

  const exe = path.join(dirs.install, "quillvane");
  const appEnv = {
    PATH: process.env.PATH,
    QVANE_DATA_DIR: dirs.data,
    XDG_CONFIG_HOME: dirs.xdg,
    HOME: dirs.home,
    TMPDIR: dirs.tmp,
    XDG_RUNTIME_DIR: dirs.run,
    QVANE_UI_PORT: "0",
    ...env,
  };
  const proc = spawn(exe, args, { cwd: dirs.install, env: appEnv, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  // A restart's new instance writes to the same pipe.
  proc.stdout.on("data", (d) => (stdout += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  // A crash fails the test that started the program, with what it printed last, whatever the test
  // itself went on to see.
  let crashed = "";
  proc.on("exit", (code, signal) => {
    if (!["SIGSEGV", "SIGABRT", "SIGBUS", "SIGILL", "SIGFPE"].includes(signal)) return;
    crashed = `the program crashed (${signal}); the end of its output:\n${(stdout + stderr).slice(-4000)}`;
    process.stderr.write(crashed + "\n");
  });

  // The address number n (from 0) printed on standard output.
  async function address(n, ms = timeoutMs) {
    const end = Date.now() + ms;
    // A restart hands over through a moment when no process runs the file (an update swaps it
    // first): the program counts as ended once none has run it for a while.
    let goneSince = 0;
    for (;;) {
      const all = stdout.match(ADDRESS) || [];
      if (all.length > n) return all[n];
      if (Date.now() > end) throw new Error(`no address #${n} on stdout within ${ms} ms:\n${stdout}${stderr}`);
      if (proc.exitCode !== null && pidsRunning(exe).length === 0) {
        goneSince ||= Date.now();
        if (Date.now() - goneSince > 5000)
          throw new Error(`program ended (${proc.exitCode}) before address #${n}:\n${stdout}${stderr}`);
      } else {
        goneSince = 0;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const url = awaitAddress ? await address(0) : null;
  const origin = url && new URL(url).origin;

  const app = {
    url,
    origin,
    port: url && Number(new URL(url).port),
    root,
    dataDir: dirs.data,
    stateDir: path.join(dirs.xdg, "quillvane-os"),
    exe,
    proc,
    exited,
    address,
    get stdout() {
      return stdout;
    },
    get stderr() {
      return stderr;
    },
    pids: () => pidsRunning(exe),
    // A second start of the same copy in the same world; answers its exit code.
    startAgain(extraArgs = []) {
      const p = spawn(exe, [...args, ...extraArgs], { cwd: dirs.install, env: appEnv, stdio: "ignore" });
      return new Promise((resolve) => p.on("exit", (code, signal) => resolve(code ?? signal)));
    },
    // Every log line so far: app.log and the run log.
    log() {
      let text = "";
      const read = (p) => {
        try {
          text += fs.readFileSync(p, "utf8");
        } catch {}
      };
      read(path.join(dirs.data, "app.log"));
      const logs = path.join(dirs.data, "logs");
      if (fs.existsSync(logs)) for (const f of fs.readdirSync(logs).sort()) read(path.join(logs, f));
      return text;
    },
    async waitForLog(pattern, ms = 15000) {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        if (pattern.test(app.log())) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error("log never matched " + pattern + ":\n" + app.log());
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        const t = setTimeout(() => proc.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(t);
      }
      // Instances that are not our child (a restart's) end the same way.
      for (const pid of pidsRunning(exe)) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {}
      }
      const end = Date.now() + 10000;
      while (pidsRunning(exe).length && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      for (const pid of pidsRunning(exe)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {}
      }
      fs.rmSync(root, { recursive: true, force: true });
      if (crashed) throw new Error(crashed);
    },
  };
  return app;
}

// Opens the app's main window address in a fresh browser context; answers the context and page.
export async function openMain(browser, app) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(app.url);
  return { context, page };
}

// A raw request to the page server, headers exactly as given (Host included).
export function rawRequest(app, { method = "GET", path: p = "/index.html", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: app.port, method, path: p, headers: { Host: `127.0.0.1:${app.port}`, ...headers } },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (data += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      }
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A session of the test's own on a page server, from one of its launch addresses: the ticket is
// redeemed for the cookie, the page gives the invoke key. invoke answers {ok} or {err} as a page
// sees them; events(label) collects what the window's event stream carries.
export async function bridgeSession(address) {
  const u = new URL(address);
  const port = Number(u.port);
  const request = (method, p, headers = {}, body) =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port, method, path: p, headers: { Host: u.host, ...headers } }, (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (data += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      });
      req.on("error", reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  const first = await request("GET", u.pathname + u.search);
  const cookie = String(first.headers["set-cookie"] || "").split(";")[0];
  const page = await request("GET", u.pathname, { Cookie: cookie });
  const key = page.body.match(/"key":"([0-9a-f]+)"/)[1];
  return {
    port,
    async invoke(cmd, args = {}, window = "main") {
      const r = await request("POST", "/__qv/invoke", { Cookie: cookie, "X-Qv-Key": key, "Content-Type": "application/json" },
        JSON.stringify({ cmd, args, window }));
      const a = JSON.parse(r.body);
      return a.ok ? { ok: a.value } : { err: a.error };
    },
    async post(p, body) {
      const r = await request("POST", p, { Cookie: cookie, "X-Qv-Key": key, "Content-Type": "application/json" }, JSON.stringify(body));
      return JSON.parse(r.body);
    },
    // The window's event stream; stop() ends it and answers the events seen.
    events(label) {
      const seen = [];
      let buf = "";
      let isOpen;
      const opened = new Promise((r) => (isOpen = r));
      const req = http.request({ host: "127.0.0.1", port, path: `/__qv/events?window=${label}`, headers: { Host: u.host, Cookie: cookie } }, (res) => {
        isOpen();
        res.setEncoding("utf8");
        res.on("data", (d) => {
          buf += d;
          let at;
          while ((at = buf.indexOf("\n\n")) >= 0) {
            const frame = buf.slice(0, at);
            buf = buf.slice(at + 2);
            if (frame.startsWith("data: ")) seen.push(JSON.parse(frame.slice(6)));
          }
        });
      });
      req.on("error", () => {});
      req.end();
      // opened: the answer head is in, so the stream is registered and misses no event from then on.
      return { seen, opened, stop: () => (req.destroy(), seen) };
    },
  };
}

// The fake of the service's servers (tools/testpeers/README.md) on free loopback ports. It ends by
// itself when this process does; stop() ends it earlier.
export async function startFakeService() {
  const proc = spawn(path.join(runtimeDir, "qv-service"), [], { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const ports = await new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    proc.on("exit", (code) => reject(new Error(`qv-service ended (${code}) before listening: ${err}`)));
  });
  const origin = (role) => `http://127.0.0.1:${ports[role]}`;
  const control = async (method, p, body) => {
    const res = await fetch(origin("control") + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return res.json();
  };
  return {
    ports,
    origin,
    control,
    // Environment and files that point a started program at this fake.
    appOptions(root) {
      const file = path.join(root, "service.json");
      fs.writeFileSync(file, JSON.stringify({
        account_host: origin("account"), resource_host: origin("resource"), sub_site: origin("resource"), update_host: origin("update"),
      }));
      return { env: { QVANE_API_BASE: origin("account") + "/api/v1", QVANE_SERVICE_FILE: file } };
    },
    async requests(server) {
      return (await control("GET", "/requests" + (server ? "?server=" + server : ""))).requests;
    },
    fault: (what) => control("POST", "/faults", what),
    state: () => control("GET", "/state"),
    patchState: (patch) => control("POST", "/state", patch),
    stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
    },
  };
}
