// Loopback stand-ins for the outside services the dashboard and the proxy screen reach: the nine
// sites of the reachability check (HTTPS, one status each), the IP-information and check-IP
// services, the test origin (downloads and generate_204), and the service.json that points the
// program at them.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { runtimeDir } from "./harness.mjs";

// Parses as a subscription, but the core refuses it: its rule sends traffic to a group that is not there.
export const BROKEN_YAML = `proxies:
  - {name: 坏节点, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 选择, type: select, proxies: [坏节点]}
rules:
  - MATCH,不存在的组
`;

export const SITE_KEYS = ["google", "github", "youtube", "chatgpt", "claude", "gemini", "netflix", "disney", "prime"];

// A self-signed certificate for 127.0.0.1 in dir: {cert, key} file paths.
function testCert(dir) {
  const cert = path.join(dir, "cert.pem");
  const key = path.join(dir, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
  return { cert, key };
}

// Nine HTTPS sites. status[key] is a number to answer with, or "hang" to never answer.
export async function startSites(dir, status) {
  const { cert, key } = testCert(dir);
  const opts = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
  const hosts = {};
  const servers = [];
  const hits = Object.fromEntries(SITE_KEYS.map((k) => [k, 0]));
  for (const k of SITE_KEYS) {
    const srv = https.createServer(opts, (req, res) => {
      hits[k]++;
      const s = status[k] ?? 200;
      if (s === "hang") return;
      res.writeHead(s, { "Content-Type": "text/plain" });
      res.end(s === 204 ? undefined : "site " + k);
    });
    srv.on("tlsClientError", () => {});
    await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
    hosts[k] = "127.0.0.1:" + srv.address().port;
    servers.push(srv);
  }
  return {
    hosts,
    hits,
    caFile: cert,
    close: () => Promise.all(servers.map((s) => (s.closeAllConnections(), new Promise((ok) => s.close(ok))))),
  };
}

// The IP-information, exit-IP line and check-IP services on ip: every answer is about the caller's
// address, described by info[address] (countryCode, hosting, proxy, org, isp).
export async function startIpServices(ip, info) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    const peer = req.socket.remoteAddress.replace(/^::ffff:/, "");
    seen.push(peer + " " + req.url);
    const p = req.url.split("?")[0];
    if (p === "/json/") {
      const d = info[peer] || {};
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ status: "success", query: peer, country: d.country || "", countryCode: d.countryCode || "",
        isp: d.isp || "", org: d.org || "", as: d.as || "", hosting: d.hosting ?? false, proxy: d.proxy ?? false, mobile: false }));
    }
    if (p === "/line/" || p === "/checkip") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      return res.end(peer + "\n");
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((ok) => srv.listen(0, ip, ok));
  return { host: ip + ":" + srv.address().port, seen, close: () => (srv.closeAllConnections(), new Promise((ok) => srv.close(ok))) };
}

// The test origin program (generate_204, /__down?bytes=N, /1MB.zip) on 127.0.0.1.
export async function startOrigin() {
  const child = spawn(path.join(runtimeDir, "qv-origin"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const host = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening (\S+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (c) => reject(new Error("qv-origin ended: " + c)));
  });
  return { host, url: (p) => "http://" + host + p, stop: () => child.kill("SIGKILL") };
}

// A service.json in a fresh folder; answers its path and the folder (for certificates and such).
export function serviceFile(settings = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-svc-"));
  const file = path.join(dir, "service.json");
  const write = (v) => fs.writeFileSync(file, JSON.stringify(v, null, 2));
  write(settings);
  return { dir, file, write, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The Windows proxy settings as the program last wrote them (the registry stand-in).
export function proxyRegistry(app) {
  try {
    const store = JSON.parse(fs.readFileSync(path.join(app.stateDir, "registry.json"), "utf8"));
    const key = Object.keys(store).find((k) => /internet settings$/i.test(k));
    return key ? store[key] : {};
  } catch {
    return {};
  }
}
