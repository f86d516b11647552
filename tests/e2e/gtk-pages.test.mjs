// The tray panel and the simple interface as the program's own windows under the desktop host
// (Xvfb with openbox), clicked the way a user clicks them; screenshots of the screen go to the
// output folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeSession, runtimeDir, startApp } from "./harness.mjs";
import { findWindow, startDisplay } from "./display.mjs";
import { eventually, outputDir, proxyKey, readJson, subscriptionFiles } from "./pages.mjs";

const xtool = path.join(runtimeDir, "qv_xtool");
const skip = !fs.existsSync(xtool) && "the program was built without the desktop host";

describe("the panel and the simple interface as desktop windows", { skip }, () => {
  let screen, home;
  const mapped = (id) => /Map State: IsViewable/.test(screen.x("xwininfo", "-id", id));
  const click = (x, y) => screen.x("xdotool", "mousemove", String(x), String(y), "click", "1", "sleep", "0.2");
  const shoot = (name) => {
    fs.mkdirSync(outputDir, { recursive: true });
    screen.x(xtool, "shot", path.join(outputDir, name + ".png"));
  };
  const start = (files) =>
    startApp({ args: ["--host=gtk"], files, env: { DISPLAY: screen.display, QVANE_HOST_TEST_HOOKS: "1", NO_AT_BRIDGE: "1" } });

  before(async () => {
    home = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || "/tmp"), "qv-x-"));
    screen = await startDisplay(home);
  });
  after(() => {
    screen?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test("the panel: a mode entry, the proxy toggle and 打开主界面", async () => {
    const app = await start(subscriptionFiles());
    try {
      const s = await bridgeSession(app.url);
      const main = await eventually(() => findWindow(screen, "QuillvaneClash"), 15000, "the main window");
      await eventually(() => mapped(main.id), 10000, "the main window on screen");
      await app.waitForLog(/\[ui\] page_load Finished http:\/\/127\.0\.0\.1:\d+\/index\.html\?panel=1/, 20000);
      await s.invoke("win_close");
      await eventually(() => !mapped(main.id), 5000, "the main window hidden");
      await s.invoke("panel_show");
      const panel = await eventually(() => {
        const p = findWindow(screen, "Quillvane面板");
        return p && mapped(p.id) && p;
      }, 5000, "the panel on screen");
      await new Promise((r) => setTimeout(r, 1800));

      // The mode segment's last entry sits at the header's right end.
      click(panel.x + 219, panel.y + 28);
      await eventually(() => readJson(app, "settings.json").mode === "direct", 5000, "mode direct");
      // The menu is pushed to the foot: 打开主界面, the toggle, the exit entry, 32 px each.
      click(panel.x + 80, panel.y + 344);
      await eventually(() => proxyKey(app).ProxyEnable === 1, 8000, "the proxy on");
      await new Promise((r) => setTimeout(r, 1800));
      shoot("gtk-panel-view");
      click(panel.x + 80, panel.y + 312);
      await eventually(() => mapped(main.id) && !mapped(panel.id), 5000, "main shown, panel hidden");
      const shown = await s.post("/__qv/window", { window: "panel", op: "is_visible" });
      assert.equal(shown.value, false);
    } finally {
      await app.stop();
    }
  });

  test("the simple interface: a 480×680 window whose ring connects", async () => {
    const app = await start({ "settings.json": JSON.stringify({ ui_mode: "simple", disclaimer_version: "1.0" }), ...subscriptionFiles() });
    try {
      const main = await eventually(() => findWindow(screen, "QuillvaneClash"), 15000, "the main window");
      await eventually(() => mapped(main.id), 10000, "the main window on screen");
      assert.deepEqual([main.w, main.h], [480, 680]);
      await app.waitForLog(/\[ui\] page_load Finished http:\/\/127\.0\.0\.1:\d+\/simple\/index\.html/, 20000);
      await new Promise((r) => setTimeout(r, 1500));
      // The ring's middle: below the 46 px title bar and the screen's top padding. A loaded machine
      // may still be drawing the page: one more click after a long wait is not a second click.
      for (let i = 0; i < 3 && proxyKey(app).ProxyEnable !== 1; i++) {
        const at = findWindow(screen, "QuillvaneClash");
        click(at.x + 240, at.y + 182);
        await eventually(() => proxyKey(app).ProxyEnable === 1, 6000, "the proxy on").catch(() => {});
      }
      assert.equal(proxyKey(app).ProxyEnable, 1);
      await new Promise((r) => setTimeout(r, 2500));
      shoot("gtk-simple-connected");
    } finally {
      await app.stop();
    }
  });
});
