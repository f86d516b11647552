// Helpers of the account and notice page tests: one program pointed at the fake service, toasts
// waited for through the page's record, screenshots in both themes with a contrast check of each.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { launchBrowser, startApp, startFakeService } from "./harness.mjs";
import { assertNoOverflow, eventually, installContrastProbe, shot, waitBoot } from "./pages.mjs";

// The fake service and a program pointed at it, with its main window (1080×780) booted. files may be
// a function of the fake (its origins are known only once it runs).
export function serviceFixture({ files = {}, firstRun = false, clock = false } = {}) {
  const fx = { browser: null, fake: null, app: null, page: null, context: null, root: null };
  before(async () => {
    fx.fake = await startFakeService();
    fx.root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-acct-"));
    fx.browser = await launchBrowser();
    const given = typeof files === "function" ? files(fx.fake) : files;
    fx.app = await startApp({ ...fx.fake.appOptions(fx.root), files: given, firstRun });
    fx.context = await fx.browser.newContext({ viewport: { width: 1080, height: 780 } });
    if (clock) await fx.context.clock.install();
    fx.page = await fx.context.newPage();
    await fx.page.goto(fx.app.url);
    await waitBoot(fx.page);
  });
  after(async () => {
    await fx.browser?.close();
    await fx.app?.stop();
    fx.fake?.stop();
    if (fx.root) fs.rmSync(fx.root, { recursive: true, force: true });
  });
  return fx;
}

export function toastSeen(page, msg, ms = 10000) {
  return eventually(() => page.evaluate((m) => S.logs.some((l) => l.msg === m), msg), ms, "toast " + msg);
}

// The newest toast that starts with prefix.
export function lastToast(page, prefix) {
  return page.evaluate((p) => (S.logs.find((l) => l.msg.startsWith(p)) || {}).msg || "", prefix);
}

// The fake's records of one server whose path ends with suffix (and of the method, when given).
export async function hits(fake, server, suffix, method) {
  return (await fake.requests(server)).filter((r) => r.path.endsWith(suffix) && (!method || r.method === method));
}

// Screenshots of the page as it stands in the dark and the light theme; every small text of the
// visible screen and dialogs must keep 4.5:1 in each, and nothing may spill sideways.
export async function bothThemes(page, name) {
  await installContrastProbe(page);
  await page.evaluate(() => ($("toast").hidden = true));
  const low = [];
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(400);
    await shot(page, `${name}-${theme}`);
    const found = await page.evaluate(() => __qvContrast("body"));
    for (const f of found) low.push({ theme, ...f });
    await assertNoOverflow(page, assert, `${name} ${theme}`);
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  assert.deepEqual(low, [], `${name}: texts below 4.5:1\n` + low.map((l) => JSON.stringify(l)).join("\n"));
}

// Signs the seeded user in through the form, unless the page is signed in already.
export async function signIn(page, email = "user@example.com", password = "pass1234") {
  if (await page.evaluate(() => ACCT.loggedIn)) return;
  await page.click("#sbAcct");
  await page.click('#acctTabs [data-tab="login"]');
  const [local, domain] = email.split("@");
  await page.fill("#lgLocal", local);
  await page.selectOption("#lgDomain", domain);
  await page.fill("#lgPw", password);
  await page.press("#lgPw", "Enter");
  await eventually(() => page.evaluate(() => ACCT.loggedIn && !!$("acctProfile")), 10000, "signed in");
}
