// A private X display for the desktop host's page tests.
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import { eventually } from "./pages.mjs";

// Xvfb on a display number it picks itself, and openbox on it. It listens on no socket file, only on
// the abstract socket of the test's own network namespace: a display of the same number elsewhere
// on the machine never meets it.
export async function startDisplay(home) {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-nolisten", "unix"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.on("exit", (code) => reject(new Error("Xvfb ended: " + code)));
    xvfb.on("error", reject);
  });
  const display = ":" + number;
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") };
  const wm = spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" });
  const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: "utf8" });
  await eventually(() => /window id/.test(x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")), 10000, "window manager");
  return {
    display,
    x,
    stop() {
      wm.kill("SIGTERM");
      xvfb.kill("SIGTERM");
    },
  };
}

// A top-level window of at least min pixels wide by its title: {id, w, h, x, y}, or null.
export function findWindow(screen, title, min = 200) {
  const tree = screen.x("xwininfo", "-root", "-tree");
  for (const line of tree.split("\n")) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (m && m[2] === title && Number(m[3]) >= min) return { id: m[1], w: +m[3], h: +m[4], x: +m[5], y: +m[6] };
  }
  return null;
}
