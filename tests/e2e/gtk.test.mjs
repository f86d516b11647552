// The desktop host on a real X display: Xvfb with a window manager (openbox), the program with the
// gtk host. Its windows are read the way a desktop sees them (xwininfo, xprop), its page's boot
// milestones come from the WebKitGTK view, and a screenshot of the screen goes to the output folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeSession, runtimeDir, startApp } from "./harness.mjs";
import { findWindow, startDisplay } from "./display.mjs";
import { eventually, outputDir, readText } from "./pages.mjs";

const xtool = path.join(runtimeDir, "qv_xtool");
const skip = !fs.existsSync(xtool) && "the program was built without the desktop host";

describe("gtk window host", { skip }, () => {
  let screen, app, s, home;
  // The program's top-level window by its title (the tray icon's window has the same one).
  const find = (title, min = 200) => findWindow(screen, title, min);
  const info = (id) => screen.x("xwininfo", "-id", id);
  const prop = (id, name) => screen.x("xprop", "-id", id, name);
  const mapped = (id) => /Map State: IsViewable/.test(info(id));
  const shoot = (name) => {
    fs.mkdirSync(outputDir, { recursive: true });
    screen.x(xtool, "shot", path.join(outputDir, name + ".png"));
  };

  before(async () => {
    home = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || "/tmp"), "qv-x-"));
    screen = await startDisplay(home);
    app = await startApp({
      args: ["--host=gtk"],
      env: { DISPLAY: screen.display, QVANE_HOST_TEST_HOOKS: "1", NO_AT_BRIDGE: "1" },
    });
    s = await bridgeSession(app.url);
  });
  after(async () => {
    await app?.stop();
    screen?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test("the main window appears at the mode's size, undecorated, and its page boots", async () => {
    const main = await eventually(() => find("QuillvaneClash"), 15000, "the main window");
    await eventually(() => mapped(main.id), 10000, "the main window on screen");
    const diag = await eventually(() => /C:boot-ok subs=\d+/.test(readText(app, "diag.log")) && readText(app, "diag.log"), 20000, "the boot milestones");
    for (const m of ["A:script0-start bridge=ok", "B:bindings-ok", "C:boot-ok subs="]) assert.ok(diag.includes(m), diag);
    const now = find("QuillvaneClash");
    assert.deepEqual([now.w, now.h], [1080, 780]);
    assert.deepEqual([now.x, now.y], [(1920 - 1080) / 2, (1080 - 780) / 2]);
    // No frame of the window manager's: the page draws its own title bar.
    assert.match(prop(main.id, "_MOTIF_WM_HINTS"), /= 0x2, 0x0, 0x0/);
    assert.match(prop(main.id, "_NET_FRAME_EXTENTS"), /= 0, 0, 0, 0/);
    await app.waitForLog(/\[host\] 首帧已绘制：main/);
    await new Promise((r) => setTimeout(r, 800));
    shoot("gtk-main");
  });

  test("win_max, win_min and win_show change the real window", async () => {
    const { id } = find("QuillvaneClash");
    assert.deepEqual(await s.invoke("win_max"), { ok: null });
    await eventually(() => /_NET_WM_STATE_MAXIMIZED_HORZ/.test(prop(id, "_NET_WM_STATE")), 5000, "maximised");
    await eventually(() => find("QuillvaneClash").w === 1920, 5000, "the whole width");
    await s.invoke("win_max");
    await eventually(() => find("QuillvaneClash").w === 1080, 5000, "restored");
    assert.doesNotMatch(prop(id, "_NET_WM_STATE"), /MAXIMIZED/);

    await s.invoke("win_min");
    await eventually(() => /Iconic/.test(prop(id, "WM_STATE")), 5000, "minimised");
    await s.invoke("win_show");
    await eventually(() => /Normal/.test(prop(id, "WM_STATE")) && mapped(id), 5000, "shown again");
  });

  test("the resize band and the title bar size and move the window", async () => {
    const at = find("QuillvaneClash");
    const model = async () => (await s.post("/__qv/window", { window: "main", op: "inner_size" })).value;
    const drag = (from, to) =>
      screen.x("xdotool", "mousemove", String(from[0]), String(from[1]), "mousedown", "1", "sleep", "0.4",
        "mousemove", String((from[0] + to[0]) >> 1), String((from[1] + to[1]) >> 1), "sleep", "0.2",
        "mousemove", String(to[0]), String(to[1]), "sleep", "0.4", "mouseup", "1", "sleep", "0.2");
    // Within 8 pixels of the bottom-right corner.
    drag([at.x + at.w - 3, at.y + at.h - 3], [at.x + at.w + 97, at.y + at.h + 67]);
    const grown = await eventually(() => {
      const w = find("QuillvaneClash");
      return w.w > at.w + 50 && w;
    }, 5000, "a larger window");
    assert.ok(Math.abs(grown.w - (at.w + 100)) <= 4 && Math.abs(grown.h - (at.h + 70)) <= 4, JSON.stringify(grown));
    assert.deepEqual([grown.x, grown.y], [at.x, at.y]);
    await eventually(async () => (await model()).width === grown.w, 5000, "the model told of the new size");
    // Never below the mode's minimum.
    drag([grown.x + grown.w - 3, grown.y + grown.h - 3], [grown.x + 100, grown.y + 100]);
    await eventually(() => find("QuillvaneClash").w === 900, 5000, "the minimum width");
    assert.equal(find("QuillvaneClash").h, 620);
    // The page's title bar moves the window.
    drag([at.x + 700, at.y + 14], [at.x + 800, at.y + 64]);
    await eventually(() => {
      const w = find("QuillvaneClash");
      return w.x === at.x + 100 && w.y === at.y + 50;
    }, 5000, "the moved window");
  });

  test("the clipboard commands go through the desktop's clipboard", async () => {
    assert.deepEqual(await s.invoke("clipboard_write", { text: "trojan://节点 ✓" }), { ok: null });
    assert.deepEqual(await s.invoke("clipboard_read"), { ok: "trojan://节点 ✓" });
    assert.deepEqual(await s.invoke("clip_get_text"), { ok: "trojan://节点 ✓" });
    // Not the headless store: nothing was written there.
    assert.ok(!fs.existsSync(path.join(app.stateDir, "clipboard.bin")));
  });

  // Drags file from a window of another program and lets it go at (965, 545); awaits what then()
  // awaits, then the source's end.
  const dragIn = async (file, then) => {
    const source = spawn(xtool, ["drag-source", file], { env: { ...process.env, DISPLAY: screen.display }, stdio: "ignore" });
    const ended = new Promise((r) => source.on("exit", r));
    try {
      await eventually(() => {
        const w = find("qv drag source", 50);
        return w && mapped(w.id);
      }, 5000, "the drag source");
      await new Promise((r) => setTimeout(r, 300));
      screen.x("xdotool", "mousemove", "50", "50", "mousedown", "1", "sleep", "0.2", "mousemove", "150", "150", "sleep", "0.2",
        "mousemove", "600", "400", "sleep", "0.3", "mousemove", "960", "540", "sleep", "0.3", "mousemove", "965", "545", "sleep", "0.3",
        "mouseup", "1");
      await then();
      await ended;
    } finally {
      source.kill();
      screen.x("xdotool", "mousemove", "960", "540");
    }
  };

  test("files dragged from another program onto the main window reach its page as the drop event", async () => {
    const main = find("QuillvaneClash");
    const file = path.join(home, "订阅 a.yaml");
    fs.writeFileSync(file, "proxies: []\n");
    const events = s.events("main");
    await dragIn(file, async () => {
      await eventually(() => events.seen.some((e) => e.payload.type === "drop"), 5000, "the drop event");
      const drag = events.stop().filter((e) => e.event === "qv://drag-drop");
      assert.deepEqual(drag.find((e) => e.payload.type === "enter").payload.paths, [file]);
      const drop = drag.find((e) => e.payload.type === "drop").payload;
      assert.deepEqual(drop.paths, [file]);
      assert.deepEqual(drop.position, { x: 965 - main.x, y: 545 - main.y });
    });
  });

  test("a subscription file dropped on the window is imported by the page", async () => {
    const file = path.join(home, "拖进来的.yaml");
    fs.writeFileSync(file, "proxies:\n  - {name: 甲, type: socks5, server: 127.0.0.1, port: 9}\n  - {name: 乙, type: socks5, server: 127.0.0.1, port: 9}\n");
    await dragIn(file, () =>
      eventually(async () => {
        const rows = (await s.invoke("subs_list")).ok || [];
        return rows.some((r) => r.url === "file://" + file && r.name === "拖进来的" && r.nodes === 2 && r.active);
      }, 10000, "the dropped file imported and active"),
    );
    await new Promise((r) => setTimeout(r, 800));
    shoot("gtk-dropped-subscription");
  });

  test("win_close hides the main window; panel_show shows the panel on top, out of the task bar", async () => {
    const { id } = find("QuillvaneClash");
    await s.invoke("win_close");
    await eventually(() => !mapped(id), 5000, "hidden");
    assert.deepEqual(await s.invoke("panel_show"), { ok: null });
    const panel = await eventually(() => {
      const p = find("Quillvane面板");
      return p && mapped(p.id) && p;
    }, 5000, "the panel on screen");
    assert.deepEqual([panel.w, panel.h], [256, 400]);
    const state = prop(panel.id, "_NET_WM_STATE");
    assert.match(state, /_NET_WM_STATE_ABOVE/);
    assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
    // Beside the pointer, which Xvfb keeps at the middle of the screen: above it, its left edge there.
    assert.deepEqual([panel.x, panel.y], [960, 540 - 402]);
    await app.waitForLog(/\[panel\] 鼠标=\(960,540\)/);
    await new Promise((r) => setTimeout(r, 500));
    shoot("gtk-panel");
    await s.invoke("panel_hide");
    await eventually(() => !mapped(panel.id), 5000, "the panel hidden");
    // A click elsewhere puts it away: a click as long as a hand makes one (the watch looks every
    // 70 ms), soon after the panel appeared (a focus loss then is not yet enough).
    await s.invoke("panel_show");
    await eventually(() => mapped(panel.id), 5000, "the panel shown again");
    screen.x("xdotool", "mousemove", "200", "900", "mousedown", "1", "sleep", "0.3", "mouseup", "1", "mousemove", "960", "540");
    await eventually(() => !mapped(panel.id), 5000, "the panel hidden by a click outside");
    await app.waitForLog(/\[panel\] 点击面板外部，自动收起/);
  });
});
