// The account and shop commands through the page bridge against the fake service: sign-in, its
// state, the profile and the plans, as a page would call them.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openMain, startApp, startFakeService } from "./harness.mjs";
import { waitBoot } from "./pages.mjs";

describe("service commands through the bridge", () => {
  let browser, app, page, fake, root;
  const invoke = (cmd, args) =>
    page.evaluate(
      ([c, a]) => window.__QV__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: e })),
      [cmd, args ?? {}],
    );

  before(async () => {
    fake = await startFakeService();
    root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-svc-"));
    browser = await launchBrowser();
    app = await startApp(fake.appOptions(root));
    ({ page } = await openMain(browser, app));
    // The page's own start-up reads the sign-in state; the calls below come after it.
    await waitBoot(page);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    fake?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test("signed out, then signed in: the page sees the profile but never the token", async () => {
    assert.deepEqual(await invoke("auth_state"), { ok: { logged_in: false } });
    assert.deepEqual(await invoke("auth_login", { email: "user@example.com", password: "wrong" }), {
      err: "INVALID_CREDENTIALS|邮箱或密码错误",
    });
    const login = await invoke("auth_login", { email: "user@example.com", password: "pass1234" });
    assert.deepEqual(Object.keys(login.ok), ["user"]);
    assert.equal(login.ok.user.email, "user@example.com");
    const state = await invoke("auth_state");
    assert.deepEqual(state, { ok: { logged_in: true, user: login.ok.user } });

    const tokens = Object.keys((await fake.state()).tokens);
    assert.equal(tokens.length, 1);
    const authFile = fs.readFileSync(path.join(app.dataDir, "auth.json"));
    assert.equal(authFile[0], 0, "auth.json is in the protected form");
    assert.ok(!authFile.includes(tokens[0]));
    assert.ok(!app.log().includes(tokens[0]) && !app.log().includes("pass1234"));
  });

  test("the profile and the plans come from the service with the token", async () => {
    await fake.patchState({ users: { "user@example.com": { profile: { nickname: "页面测试" } } } });
    const before = (await fake.requests()).length;
    const me = await invoke("auth_me");
    assert.equal(me.ok.nickname, "页面测试");
    assert.equal((await invoke("auth_state")).ok.user.nickname, "页面测试");

    const plans = await invoke("shop_plans");
    assert.deepEqual(plans.ok, (await fake.state()).shop);
    const token = Object.keys((await fake.state()).tokens)[0];
    // The page checks for updates on its own every few seconds; those requests are not ours.
    const last = (await fake.requests()).slice(before).filter((r) => r.server !== "update");
    assert.deepEqual(
      last.map((r) => [r.server, r.target, r.via_proxy]),
      [
        ["account", "/api/v1/me", false],
        ["resource", "/res/api/v1/shop/plans", false],
      ],
    );
    for (const r of last) assert.ok(r.headers.some(([k, v]) => k.toLowerCase() === "authorization" && v === "Bearer " + token));
  });
});
