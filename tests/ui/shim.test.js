// The platform shim: inert on the desktop and in a plain browser, a bridge over AndroidBridge otherwise.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const SHIM = path.join(__dirname, "../../ui/platform-shim.js");

function load(globals) {
  delete require.cache[SHIM];
  delete globalThis.__QV__;
  delete globalThis.__QVR_MOBILE__;
  delete globalThis.AndroidBridge;
  Object.assign(globalThis, globals);
  require(SHIM);
  return globalThis.__QV__;
}

test("does nothing beside the desktop bridge or without AndroidBridge", () => {
  const desk = { invoke: () => Promise.resolve(1) };
  assert.equal(load({ __QV__: desk }), desk);
  assert.equal(globalThis.__QVR_MOBILE__, undefined);
  assert.equal(load({}), undefined);
});

test("maps AndroidBridge answers to one value or one error text", async () => {
  const calls = [];
  const answers = {
    plain: () => "42",
    wrapped: () => JSON.stringify({ ok: true, data: { a: 1 } }),
    refused: () => JSON.stringify({ ok: false, error: "不行" }),
    refusedBare: () => JSON.stringify({ ok: false }),
    notJson: () => "<html>",
    throws: () => {
      throw new Error("boom");
    },
    list: () => "[1,2]",
  };
  const shell = load({
    AndroidBridge: {
      invoke(cmd, json) {
        calls.push([cmd, json]);
        return answers[cmd]();
      },
    },
  });
  assert.equal(globalThis.__QVR_MOBILE__, true);
  assert.equal(await shell.invoke("plain", { x: 1 }), 42);
  assert.deepEqual(calls[0], ["plain", '{"x":1}']);
  assert.deepEqual(await shell.invoke("wrapped"), { a: 1 });
  assert.equal(calls[1][1], "{}");
  assert.deepEqual(await shell.invoke("list"), [1, 2]);
  const cases = [
    ["refused", "不行"],
    ["refusedBare", "操作失败"],
    ["notJson", "原生返回不是合法 JSON"],
    ["throws", "原生调用失败：boom"],
  ];
  for (const [cmd, text] of cases) await assert.rejects(shell.invoke(cmd), (e) => e === text, cmd);
  const off = await shell.event.listen("upd:progress", () => {});
  assert.equal(typeof off, "function");
});
