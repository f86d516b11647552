// Loopback peers for the page tests: a scripted subscription server, microsocks landing nodes, a
// server that holds connections open, and tunnels through the core's mixed port.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";

// Clash YAML with `n` SOCKS5 nodes named "<tag> 1".."<tag> n" (dead ports) in one select group;
// everything else goes direct.
export function subYaml(tag, n) {
  const names = Array.from({ length: n }, (_, i) => `${tag} ${i + 1}`);
  return (
    "proxies:\n" +
    names.map((x) => `  - {name: '${x}', type: socks5, server: 127.0.0.1, port: 9}`).join("\n") +
    `\nproxy-groups:\n  - {name: 节点选择, type: select, proxies: [${names.map((x) => `'${x}'`).join(", ")}]}\n` +
    "rules:\n  - MATCH,DIRECT\n"
  );
}

// The data files of one active subscription (subYaml nodes, everything direct), for startApp.
export function subFiles({ id = "s1", name = "直连订阅", yaml = subYaml("节点", 2) } = {}) {
  const item = { id, name, url: "https://example.com/sub", updated: Math.floor(Date.now() / 1000), nodes: 2, groups: 1,
                 flow_used: null, flow_total: null, flow_expire: null };
  return { "subs/index.json": JSON.stringify({ active: id, items: [item] }, null, 2), [`subs/${id}.yaml`]: yaml };
}

// A subscription server: routes[path] = {body, headers, status}; every request target is kept.
export async function startSubServer() {
  const routes = {};
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const r = routes[req.url.split("?")[0]];
    if (!r) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      return res.end("not found");
    }
    try {
      res.writeHead(r.status || 200, { "Content-Type": "text/plain; charset=utf-8", ...(r.headers || {}) });
      res.end(r.body);
    } catch (e) {
      // A header a test got wrong (say, raw non-ASCII) answers 500 instead of leaving the client waiting.
      res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    routes,
    seen,
    url: (p) => base + p,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// The subscription-userinfo header for `used` of `total` bytes (expire in seconds since 1970).
export function userinfo(used, total, expire = 0) {
  return { "subscription-userinfo": `upload=0; download=${used}; total=${total}; expire=${expire}` };
}

// A TCP server that accepts and keeps every connection open until it is closed.
export async function startHoldServer(host = "127.0.0.1") {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    s.on("error", () => {});
  });
  await new Promise((ok) => server.listen(0, host, ok));
  return {
    port: server.address().port,
    sockets,
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((ok) => server.close(ok));
    },
  };
}

// Opens a CONNECT tunnel through the HTTP proxy at proxyPort to host:port; answers the open socket.
export function tunnel(proxyPort, host, port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(proxyPort, "127.0.0.1");
    let head = "";
    const fail = (e) => {
      s.destroy();
      reject(e);
    };
    s.setTimeout(10000, () => fail(new Error("tunnel timed out")));
    s.once("error", fail);
    s.on("data", function onData(d) {
      head += d.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      s.off("data", onData);
      s.setTimeout(0);
      s.off("error", fail);
      s.on("error", () => {});
      if (!/^HTTP\/1\.[01] 200/.test(head)) return fail(new Error("CONNECT refused: " + head.split("\r\n")[0]));
      resolve(s);
    });
    s.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
  });
}

// A plain GET of url through the HTTP proxy at proxyPort: "<status> <body>", or "error: ..." when the
// proxy refuses or the request does not end within 8 s.
export function getThrough(proxyPort, url) {
  return new Promise((resolve) => {
    const u = new URL(url);
    const req = http.request({ host: "127.0.0.1", port: proxyPort, method: "GET", path: url, headers: { Host: u.host }, timeout: 8000 }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(res.statusCode + " " + body));
    });
    req.on("error", (e) => resolve("error: " + e.message));
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.end();
  });
}

// Debian's microsocks on ip (a free port), leaving from bindIp (the same address when not given),
// with user and password when user is given.
export async function startMicrosocks(ip, user, pass, bindIp = ip) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 30000);
    const args = ["-i", ip, "-p", String(port), "-b", bindIp];
    if (user) args.push("-u", user, "-P", pass);
    const child = spawn("/usr/bin/microsocks", args, { stdio: "ignore" });
    const up = await waitPort(ip, port, 3000, child);
    if (up) return { ip, port, child, stop: () => child.kill("SIGKILL") };
    child.kill("SIGKILL");
  }
  throw new Error("microsocks did not start on " + ip);
}

async function waitPort(host, port, ms, child) {
  const end = Date.now() + ms;
  while (Date.now() < end && child.exitCode === null) {
    const ok = await new Promise((r) => {
      const s = net.connect(port, host, () => (s.destroy(), r(true)));
      s.on("error", () => r(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

// A native command without a body answers "{name} 尚未实现". Probes only with commands that change
// nothing; answers that text, or "" when the command is there.
export async function missingCommand(page, cmd, args = {}) {
  const err = await page.evaluate(([c, a]) => raw(c, a).then(() => "", (e) => String(e)), [cmd, args]);
  return err.endsWith(" 尚未实现") ? err : "";
}

// The answer of the next call of cmd the page makes: {ok, value} or {ok: false, error}.
export async function nextAnswer(page, cmd, ms = 30000) {
  const res = await page.waitForResponse(
    (r) => r.url().endsWith("/__qv/invoke") && JSON.parse(r.request().postData() || "{}").cmd === cmd,
    { timeout: ms },
  );
  const a = await res.json();
  return a.ok ? { ok: true, value: a.value } : { ok: false, error: a.error };
}
