// Open dialogs keep the keyboard: Tab and Shift+Tab cycle inside the must-accept disclaimer and the
// payment sheet and never reach the sidebar or the window buttons behind them, Enter acts only on
// the dialog's own buttons, and Escape closes the sync dialog, the pop-up menus, the address dialog
// and the payment sheet but not the must-accept disclaimer. Against the fake service, on a first
// start.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { hits, serviceFixture, signIn, toastSeen } from "./account-pages.mjs";
import { eventually, readJson, recordInvokes } from "./pages.mjs";

const PLAN = {
  id: 1, name: "个人月付", category: "personal", tier_no: 1, price_low: 1500, days: 30, traffic: "100GB", traffic_tiers: "",
  buy_mode: "direct", title: "", emoji: "", color_main: "", color_sub: "", specs: "", note_text: "",
};

describe("dialogs keep the keyboard", () => {
  const fx = serviceFixture({ firstRun: true });
  // Where the focus is after each of n presses of key: the id (else the class) of the focused
  // element, marked "OUTSIDE" when it is not inside the layer.
  const trail = async (layer, key, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      await fx.page.keyboard.press(key);
      out.push(await fx.page.evaluate((sel) => {
        const a = document.activeElement;
        const name = a.id || String(a.className) || a.tagName;
        return document.querySelector(sel)?.contains(a) ? name : "OUTSIDE " + name;
      }, layer));
    }
    return out;
  };

  test("the must-accept disclaimer: Tab cycles inside, Escape and Enter elsewhere leave it open", async () => {
    const { page } = fx;
    await page.waitForSelector("#dlgMask", { state: "visible" });
    assert.deepEqual(await trail("#dlgMask", "Tab", 5), ["dlgBody", "dlgReject", "dlgBody", "dlgReject", "dlgBody"]);
    assert.deepEqual(await trail("#dlgMask", "Shift+Tab", 3), ["dlgReject", "dlgBody", "dlgReject"]);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Enter");
    assert.equal(await page.isVisible("#dlgMask"), true, "Escape and Enter on the text leave the disclaimer open");

    // Read to the end, the confirm button joins the cycle and Enter on it accepts.
    await page.$eval("#dlgBody", (b) => (b.scrollTop = b.scrollHeight));
    await eventually(() => page.evaluate(() => !$("dlgOk").disabled), 10000, "the confirm button enabled");
    assert.deepEqual(await trail("#dlgMask", "Tab", 3), ["dlgReject", "dlgOk", "dlgBody"]);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "dlgOk");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlgMask", { state: "hidden" });
    await eventually(() => readJson(fx.app, "settings.json").disclaimer_version === "1.0", 5000, "the acceptance stored");
  });

  test("the payment sheet: Tab stays inside, Enter does not reach the sync button behind, Escape leaves it", async () => {
    const { page, fake } = fx;
    await fake.patchState({ shop: { enabled: true, items: [PLAN] } });
    await signIn(page);
    await page.click("#acctFoldHd");
    await page.waitForSelector('.plan-card[data-plan="1"] .pc-buy');
    const calls = recordInvokes(page);
    await page.locator('.plan-card[data-plan="1"] .pc-buy').click();
    await eventually(() => page.evaluate(() => SHOP_PAY.stage === "wait"), 10000, "the payment sheet");
    const no = await page.evaluate(() => SHOP_PAY.no);
    const inside = await trail("#payMask", "Tab", 4);
    assert.ok(inside.every((t) => !t.startsWith("OUTSIDE")), "Tab: " + inside.join(", "));
    assert.ok(inside.includes("btn"), "the sheet's own button takes the focus: " + inside.join(", "));
    const back = await trail("#payMask", "Shift+Tab", 3);
    assert.ok(back.every((t) => !t.startsWith("OUTSIDE")), "Shift+Tab: " + back.join(", "));

    // A focus put behind the sheet comes back to it, and Enter there starts nothing.
    await page.focus("#syDown");
    assert.equal(await page.evaluate(() => $("payMask").contains(document.activeElement)), true);
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => SHOP_PAY.stage), "wait");
    assert.equal(calls.filter((c) => c.cmd.startsWith("sync_")).length, 0, "no sync started behind the sheet");

    await page.keyboard.press("Escape");
    await page.waitForSelector("#payMask", { state: "detached" });
    await eventually(async () => (await hits(fake, "resource", "/res/api/v1/shop/order/" + no + "/cancel", "POST")).length === 1, 5000, "the order cancelled");
  });

  test("Escape closes the sync dialog, the add menu, the address dialog, the toast record and the pop-up menu", async () => {
    const { page, fake } = fx;
    await signIn(page);
    await page.click("#syUp");
    await toastSeen(page, "已上传到云端（v1）");
    await fake.patchState({ sync: { "user@example.com": { revision: 5, size: 2048, updated_at: "2030-01-02 03:04:05" } } });
    const calls = recordInvokes(page);
    await page.click("#syUp");
    await page.waitForSelector("#synMask", { state: "visible" });
    assert.equal(await page.evaluate(() => $("synMask").contains(document.activeElement)), true, "the dialog has the focus");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#synMask", { state: "hidden" });
    assert.equal(calls.filter((c) => c.cmd === "sync_push" && c.args.force).length, 0, "Escape forces no push");

    await page.click(".sb-item[data-page=subs]");
    await page.click("#subAddDetails > summary");
    assert.equal(await page.evaluate(() => $("subAddDetails").open), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => $("subAddDetails").open), false);

    // The address dialog made on demand: its example names the configured subscription site, and
    // Escape removes it.
    await page.click("#subAddDetails > summary");
    await page.click('#subAddMenu [data-act="url"]');
    assert.equal(await page.getAttribute("#subUrlMask input", "placeholder"), fake.origin("resource") + "/sub/xxxxxxxx");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#subUrlMask", { state: "detached" });

    await page.click(".sb-item[data-page=dash]");
    await page.click("#btnLogs");
    await page.waitForSelector("#logMask", { state: "visible" });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#logMask", { state: "hidden" });

    await page.click(".sb-item[data-page=proxy]");
    await page.click("#btnMore");
    await page.waitForSelector("#ctxMenu", { state: "visible" });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#ctxMenu", { state: "hidden" });
  });
});
