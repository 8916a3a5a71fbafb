// The page bridge as pages meet it: in the real shell, and (for what the shell cannot be made
// to answer on demand) the same bridge source run in the page's engine against a scripted
// transport.

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// Checks the JavaScript bridge by running snippets in a page and comparing the JSON they return
// with literals. The fixture copies the bridge source into the app as a plain file, so a snippet
// can use the bridge the shell installed or build a second one with `lab` and inspect the
// transport calls it recorded. In both cases `start` has to run first, because it writes the pages
// and settings and then launches the shell that `main()` talks to. Tests of windows, frames and
// fullscreen go through the real shell, while those on argument shapes, reply decoding and
// callbacks mostly use the scripted transport.
std::string bridge_source() { return read_text(source_dir() / "resources/bridge.js"); }

// `lab(opts)` runs the bridge source with a fake window whose transport records every call and
// answers with `opts.invoke` (default: resolves null). It gives {desktop, win, calls, fire}.
const char* kLab = R"JS(
window.lab = async function (opts = {}) {
  const src = await (await fetch("/bridge-under-test.js")).text();
  const calls = [];
  const handlers = {};
  const doc = { fullscreenElement: null, addEventListener: (type, f) => { handlers[type] = f; } };
  const win = {
    __tessarinIpc: {
      invoke: (command, argument, options) => {
        calls.push({ command, argument, options });
        return opts.invoke ? opts.invoke(command, argument, options) : Promise.resolve(null);
      },
    },
  };
  win.top = opts.framed ? {} : win;
  if ("flags" in opts) win.__qsShellFlags = opts.flags;
  new Function("window", "document", src)(win, doc);
  const fire = (type) => handlers[type] && handlers[type]();
  return { desktop: win.tessarinDesktop, win, calls, doc, fire };
};
)JS";

// Shared setup for the tests below. Launching is left to `start` rather than done in a set-up
// hook, since the shell settings differ from test to test and have to be on disk before the
// launch.
class Bridge : public ShellTest {
 protected:
  // Writes the app, its optional shell settings and the lab script, then launches. It returns void
  // because gtest's fatal assertions, such as the one on the launch, compile only in functions
  // that return nothing.
  void start(const std::string& shell_json = "") {
    // `lab` fetches this copy by its address and evaluates it with a fake window and document, so
    // the lab tests exercise the same source text as the file in resources.
    box.write("app/root/bridge-under-test.js", bridge_source());
    box.write("app/root/lab.js", kLab);
    // The index page loads the lab script itself, so `lab` is a global of the main page by the
    // time a test's snippet calls it. The frame is there for the test on frames and pop-ups.
    box.write_app(server, "<script src=\"/lab.js\"></script><iframe id=\"frame\" src=\"framed.html\"></iframe>",
                  {{"popup.html", "<title>Popup</title>"}});
    // Written through `write_page` and not as a plain file, because a test later waits for a
    // channel named "framed" and runs code inside that frame.
    box.write_page(server, "framed.html", "framed");
    // Without an argument no settings file is written, so those tests see the shell's defaults:
    // account and cloud present, windows and control absent.
    if (!shell_json.empty()) box.write_shell_json(shell_json);
    ASSERT_TRUE(launch());
  }
};

// Pins the public surface, so adding, removing or reordering a member means changing the lists
// here. `Object.keys` gives names in creation order and arrays compare by position, which makes
// the order part of the check.
TEST_F(Bridge, TheApiIsFrozenAndComplete) {
  start();
  // In `attempt` the strict-mode directive matters: a write to a frozen object is silently dropped
  // in sloppy code and throws in strict code. The write to `d.info` throws first, so the second
  // assignment is not reached; the property descriptor covers that one.
  Json surface = main().eval(R"(
    const d = window.tessarinDesktop;
    const own = Object.getOwnPropertyDescriptor(window, "tessarinDesktop");
    const globals = {};
    for (const name of ["__qsDesktopOpen", "__qsDesktopAccount", "__qsDesktopWindows", "__qsDesktopControl"]) {
      const g = Object.getOwnPropertyDescriptor(window, name);
      globals[name] = [typeof g.value, g.writable, g.enumerable, g.configurable];
    }
    const attempt = () => { "use strict"; try { d.info = null; window.tessarinDesktop = null; return "no throw"; } catch (e) { return e.name; } };
    return {
      members: Object.keys(d),
      account: Object.keys(d.account), cloud: Object.keys(d.cloud), updates: Object.keys(d.updates),
      frozen: [d, d.account, d.cloud, d.updates].every(Object.isFrozen),
      descriptor: [own.enumerable, own.writable, own.configurable],
      version: d.version, globals, strictAssign: attempt(),
      still: typeof window.tessarinDesktop.info,
    };)");
  EXPECT_EQ(surface["members"],
            Json::parse(R"(["version","openDialog","saveDialog","openFolderDialog","readFile","writeFile","stat",
                            "listDir","launchFiles","onOpenFiles","info","account","cloud","updates"])"));
  EXPECT_EQ(surface["account"],
            Json::parse(R"(["status","signIn","cancel","signOut","openDevicePage","open","closeWindow","onChange"])"));
  EXPECT_EQ(surface["cloud"], Json::parse(R"(["request"])"));
  EXPECT_EQ(surface["updates"], Json::parse(R"(["status","check","setAuto"])"));
  EXPECT_EQ(surface["frozen"], true);
  // In the order enumerable, writable, configurable: pages can discover the object but can neither
  // replace nor redefine it.
  EXPECT_EQ(surface["descriptor"], Json::parse("[true,false,false]"));
  EXPECT_EQ(surface["version"], 1);
  // The entry points the shell calls exist whatever the features are: the ones for windows and
  // control are functions here too, although neither member is offered under the default settings.
  // They are hidden from enumeration and cannot be overwritten.
  for (auto& [name, g] : surface["globals"].items())
    EXPECT_EQ(g, Json::parse(R"(["function",false,false,false])")) << name;
  EXPECT_EQ(surface["strictAssign"], "TypeError");
  EXPECT_EQ(surface["still"], "function");
}

// Checks that `app` and `version` come from the settings file, while `shell` is the shell's own
// version. The key list is compared apart from the object so that the order of the keys is checked
// as well as their values.
TEST_F(Bridge, InfoWorksEndToEnd) {
  start(R"({"app":"glimmerstave","version":"2.1.0"})");
  Json info = main().eval("const i = await tessarinDesktop.info(); return {keys: Object.keys(i), info: i}");
  EXPECT_EQ(info["keys"], Json::parse(R"(["app","name","platform","shell","suite","version","windowId"])"));
  EXPECT_EQ(info["info"], Json::parse(R"({"app":"glimmerstave","name":"","platform":"linux","shell":"0.4.0",
                                          "suite":false,"version":"2.1.0","windowId":"main"})"));
}

// Two settings steer four members: `account` set to false takes away both account and cloud, and
// `suite` set to true adds both windows and control. The page sees the same two values in
// `__qsShellFlags`.
TEST_F(Bridge, FeaturesFollowTheShellFlags) {
  start(R"({"account":false,"suite":true})");
  Json got = main().eval(R"(
    const d = tessarinDesktop;
    return { account: "account" in d, cloud: "cloud" in d, windows: Object.keys(d.windows), control: Object.keys(d.control),
             flags: window.__qsShellFlags, info: await d.info() };)");
  EXPECT_EQ(got["account"], false);
  EXPECT_EQ(got["cloud"], false);
  EXPECT_EQ(got["windows"], Json::parse(R"(["open","list","focus","focusHub","closeSelf","onChange"])"));
  EXPECT_EQ(got["control"], Json::parse(R"(["start","stop","server","newToken","dropSession","onRequest"])"));
  EXPECT_EQ(got["flags"], Json::parse(R"({"account":false,"suite":true})"));
  EXPECT_EQ(got["info"]["suite"], true);
}

// Runs the bridge against flags the real shell need not produce. In the `absent` case `lab` does
// not define the flags global at all, which must give the same members as the explicit defaults,
// account on and suite off.
TEST_F(Bridge, GatingWithAndWithoutShellFlags) {
  start();
  Json got = main().eval(R"(
    const keys = async (opts) => Object.keys((await lab(opts)).desktop).filter(k => ["account","cloud","windows","control"].includes(k));
    return {
      absent: await keys({}),
      defaults: await keys({ flags: { account: true, suite: false } }),
      off: await keys({ flags: { account: false, suite: true } }),
      truthy: await keys({ flags: { account: 0, suite: 1 } }),
    };)");
  EXPECT_EQ(got["absent"], Json::parse(R"(["account","cloud"])"));
  EXPECT_EQ(got["defaults"], Json::parse(R"(["account","cloud"])"));
  EXPECT_EQ(got["off"], Json::parse(R"(["windows","control"])"));
  EXPECT_EQ(got["truthy"], Json::parse(R"(["account","cloud"])"));  // only exactly false / exactly true count
}

// The bridge hands on the transport's failures as they come, with no second wrapping: an Error
// with the shell's whole text and the code the shell sent, "error" for one without a code
// whatever its text looks like, and for the transport's own (an argument that is no JSON).
TEST_F(Bridge, RejectionsBecomeErrorsWithACode) {
  start();
  // The first call uses a command name that itself looks like a coded refusal, to show that no
  // code is parsed out of text. The second passes an object that contains itself, which JSON
  // cannot express. Both must reject with an Error rather than throw something else or resolve.
  Json got = main().eval(R"J(
    const cyclic = {};
    cyclic.self = cyclic;
    const out = [];
    for (const f of [() => window.__tessarinIpc.invoke("not_allowed: qs_info"),
                     () => window.__tessarinIpc.invoke("qs_info", cyclic)]) {
      try { await f(); out.push("resolved"); } catch (e) { out.push([e instanceof Error, e.code, e.message !== ""]); }
    }
    return out;)J");
  EXPECT_EQ(got, Json::parse(R"J([[true,"error",true], [true,"error",true]])J"));

  // The same through the real shell: an unknown command and a missing argument.
  Json real = main().eval(R"J(
    const r = [];
    try { await window.__tessarinIpc.invoke("qs_nope"); } catch (e) { r.push(String(e)); }
    try { await window.__tessarinIpc.invoke("qs_set_fullscreen", {}); } catch (e) { r.push(String(e)); }
    try { await tessarinDesktop.readFile("/etc/passwd"); } catch (e) { r.push([e.code, e.message]); }
    for (const [command, argument] of [["qs_nope"], ["qs_read_file", { path: "/etc/passwd" }]]) {
      try { await window.__tessarinIpc.invoke(command, argument); } catch (e) { r.push([e instanceof Error, e.code, e.message]); }
    }
    return r;)J");
  // The first two entries come from `String(e)` and show the bare text without the usual "Error: "
  // in front, so these errors turn into strings as their message alone. The last two show the same
  // kind of failure as objects: no code sent gives "error", and a coded refusal keeps its prefix
  // in the message as well.
  EXPECT_EQ(real, Json::parse(R"J(["Command qs_nope not found", "command qs_set_fullscreen missing required key on",
      ["not_allowed","not_allowed: the app can reach only files you opened or saved, or folders you chose"],
      [true,"error","Command qs_nope not found"],
      [true,"not_allowed","not_allowed: the app can reach only files you opened or saved, or folders you chose"]])J"));
}

// The codes the shell gives without a service, through the real transport: the bridge run over
// it with members this build hides, whose commands the shell still refuses.
TEST_F(Bridge, RefusalsOfTheRealShellReachPagesWithTheirCodes) {
  // Sign-in is switched off and the suite is left unset, so the shell has a reason to refuse all
  // three calls made below.
  start(R"({"account":false})");
  // The lab's flags claim both features, which makes the bridge offer the members, while its
  // transport is the page's real one. `invoke` is handed over as a bare function and called as a
  // method of `opts`, so it must not depend on `this`.
  Json got = main().eval(R"J(
    const { desktop } = await lab({ invoke: window.__tessarinIpc.invoke, flags: { account: true, suite: true } });
    const out = [];
    for (const f of [() => desktop.windows.list(), () => desktop.account.signIn(), () => desktop.cloud.request({})]) {
      try { await f(); out.push("resolved"); } catch (e) { out.push([e instanceof Error, e.code, e.message]); }
    }
    return out;)J");
  EXPECT_EQ(got, Json::parse(R"J([[true,"off","off: not the suite"], [true,"off","off: this build has no sign-in"],
                                 [true,"off","off: this build has no sign-in"]])J"));
}

// Covers how the bridge normalises what pages pass before it reaches the transport, using the
// lab's call record as evidence.
TEST_F(Bridge, ArgumentsAndBytesReachTheTransportAsSpecified) {
  start();
  // `writeFile` is called without `await` in the first attempt, so the catch proves a synchronous
  // throw and not a rejected promise. The DataView spans bytes 1 to 3 of a five-byte buffer, so a
  // bridge that sent the whole underlying buffer would show the 9s at either end.
  Json got = main().eval(R"(
    const { desktop, calls } = await lab();
    let thrown = null;
    try { desktop.writeFile("/a", "not bytes"); } catch (e) { thrown = [e.name, e.message]; }
    const afterThrow = calls.length;
    const buffer = new Uint8Array([9, 1, 2, 3, 9]).buffer;
    await desktop.writeFile("/data/a b%.txt", new DataView(buffer, 1, 3));
    await desktop.writeFile(7, buffer);
    await desktop.openDialog();
    await desktop.openDialog({ multiple: 1, filters: [{ name: "P", extensions: ["pdf"] }], title: "T" });
    await desktop.saveDialog({ defaultPath: "" });
    await desktop.openFolderDialog({ title: "" });
    await desktop.stat(12);
    await desktop.updates.setAuto("yes");
    const summary = calls.map(c => ({
      command: c.command,
      argument: c.argument instanceof Uint8Array ? Array.from(c.argument) : c.argument === undefined ? "none" : c.argument,
      headers: c.options && c.options.headers,
    }));
    return { thrown, afterThrow, summary };)");
  EXPECT_EQ(got["thrown"], Json::parse(R"J(["TypeError","writeFile needs bytes (Uint8Array)"])J"));
  // Bad bytes are turned down before anything is sent, so the call record is still empty at that
  // point.
  EXPECT_EQ(got["afterThrow"], 0);
  // Paths travel percent-encoded in a header because the bytes take up the argument: "/data/a
  // b%.txt" becomes "%2Fdata%2Fa%20b%25.txt". Numbers given as paths become strings, `multiple: 1`
  // and "yes" become true, and absent or empty titles and default paths become null. Calls without
  // options have no headers entry, since JSON drops undefined values.
  EXPECT_EQ(got["summary"], Json::parse(R"([
    {"command":"qs_write_file","argument":[1,2,3],"headers":{"x-qs-path":"%2Fdata%2Fa%20b%25.txt"}},
    {"command":"qs_write_file","argument":[9,1,2,3,9],"headers":{"x-qs-path":"7"}},
    {"command":"qs_open_dialog","argument":{"opts":{"multiple":false,"filters":[],"title":null}}},
    {"command":"qs_open_dialog","argument":{"opts":{"multiple":true,"filters":[{"name":"P","extensions":["pdf"]}],"title":"T"}}},
    {"command":"qs_save_dialog","argument":{"opts":{"defaultPath":null,"filters":[],"title":null}}},
    {"command":"qs_open_folder_dialog","argument":{"opts":{"title":null}}},
    {"command":"qs_stat","argument":{"path":"12"}},
    {"command":"qs_updates_set_auto","argument":{"on":true}}])"));
}

TEST_F(Bridge, TheCloudReplyIsDecoded) {
  start();
  // A reply is a two-byte status, a four-byte header length, the headers as JSON from offset 6,
  // then the body; both numbers are big-endian, DataView's default. The first frame is 6 + 35 + 11
  // = 52 bytes. One reply is an ArrayBuffer and the other a Uint8Array, and the bridge has to take
  // both.
  Json got = main().eval(R"(
    const frame = (status, headerText, body) => {
      const h = new TextEncoder().encode(headerText);
      const out = new Uint8Array(6 + h.length + body.length);
      const v = new DataView(out.buffer);
      v.setUint16(0, status); v.setUint32(2, h.length);
      out.set(h, 6); out.set(body, 6 + h.length);
      return out;
    };
    const results = [];
    const replies = [
      frame(200, '{"content-type":"application/json"}', new TextEncoder().encode('{"ok":true}')).buffer,
      frame(204, "{}", new Uint8Array(0)),
    ];
    const { desktop, calls } = await lab({ invoke: () => Promise.resolve(replies.shift()) });
    const a = await desktop.cloud.request({ method: "post", path: "/v1/sheets", body: { a: 1 }, contentType: "text/plain" });
    results.push({ status: a.status, headers: a.headers, json: a.json(), own: a.body.buffer.byteLength === a.body.length });
    const b = await desktop.cloud.request({ body: "héllo" });
    let threw = null; try { b.json(); } catch (e) { threw = e.name; }
    results.push({ status: b.status, headers: b.headers, length: b.body.length, isU8: b.body instanceof Uint8Array, threw });
    const sent = calls.map(c => ({ body: new TextDecoder().decode(c.argument), headers: c.options.headers }));
    return { results, sent };)");
  // `own` means the body sits in a buffer of exactly its length, 11 bytes in the first reply, and
  // is not a view into the 52-byte frame. An empty body is still a Uint8Array, and parsing it
  // fails only when the page calls `json()`.
  EXPECT_EQ(got["results"], Json::parse(R"([
    {"status":200,"headers":{"content-type":"application/json"},"json":{"ok":true},"own":true},
    {"status":204,"headers":{},"length":0,"isU8":true,"threw":"SyntaxError"}])"));
  // An object body is sent as JSON and its content type overrides the caller's "text/plain". A
  // string body goes out as UTF-8 text. The method is put in upper case and defaults to GET, even
  // when there is a body.
  EXPECT_EQ(got["sent"], Json::parse(R"([
    {"body":"{\"a\":1}","headers":{"x-qs-method":"POST","x-qs-path":"/v1/sheets","x-qs-content-type":"application/json"}},
    {"body":"héllo","headers":{"x-qs-method":"GET","x-qs-path":"","x-qs-content-type":"text/plain; charset=utf-8"}}])"));
}

// Each request must get exactly one answer, whether the listener is absent, replies, throws or
// replies late. Setting a listener replaces the one before it, which is how the test moves from
// case to case.
TEST_F(Bridge, TheControlCallbackRepliesOnce) {
  start(R"({"suite":true})");
  Json got = main().eval(R"(
    const { desktop, win, calls } = await lab({ flags: { suite: true } });
    const replies = () => calls.filter(c => c.command === "qs_control_reply").map(c => c.argument);
    win.__qsDesktopControl(1, { jsonrpc: "2.0", id: 5 }, { id: "s" });            // no listener
    desktop.control.onRequest((msg, session, reply) => { reply({ ok: 1 }); throw new Error("after"); });
    win.__qsDesktopControl(2, { id: 6 }, { id: "s" });
    desktop.control.onRequest(() => { throw new Error("boom"); });
    win.__qsDesktopControl(3, { jsonrpc: "2.0", id: null }, { id: "s" });
    win.__qsDesktopControl(4, null, { id: "s" });
    let later;
    desktop.control.onRequest((msg, session, reply) => { later = reply; });
    win.__qsDesktopControl(5, { id: 7 }, { id: "s" });
    later(); later("second");
    return replies();)");
  // Request 2 keeps its first answer although the listener throws afterwards. In 3 and 4 the throw
  // comes before a reply, so the bridge answers with JSON-RPC's internal error, -32603, taking the
  // inner id from the message or null when there is no message. In 5 a reply without a value
  // becomes null and the second call is dropped.
  EXPECT_EQ(got, Json::parse(R"([
    {"id":1,"answer":null,"missing":true},
    {"id":2,"answer":{"ok":1}},
    {"id":3,"answer":{"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}}},
    {"id":4,"answer":{"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}}},
    {"id":5,"answer":null}])"));
}

// Files may be opened before the page has a listener, so they are held back until one is set.
// Passing null removes the listener and starts the holding again, which is why "/e" reaches the
// next one.
TEST_F(Bridge, OpenedFilesQueueUntilAListenerTakesThem) {
  start();
  Json got = main().eval(R"(
    const seen = [];
    __qsDesktopOpen(["/a"]); __qsDesktopOpen([]); __qsDesktopOpen("nope"); __qsDesktopOpen(["/b", "/c"]);
    tessarinDesktop.onOpenFiles(list => seen.push(list));
    __qsDesktopOpen(["/d"]);
    tessarinDesktop.onOpenFiles(null);
    __qsDesktopOpen(["/e"]);
    tessarinDesktop.onOpenFiles(list => seen.push(["again"].concat(list)));
    return seen;)");
  // Held batches arrive one by one in their original order and are not merged: "/a" comes apart
  // from "/b" and "/c". The empty list and the value that is no list leave no trace.
  EXPECT_EQ(got, Json::parse(R"([["/a"],["/b","/c"],["/d"],["again","/e"]])"));
}

TEST_F(Bridge, FramesAndPopUpsGetNoBridgeAndNoWayToTheShell) {
  start();
  ASSERT_TRUE(server.wait_for_channel("framed"));
  // The frame can read its parent's object, so the first two results are about what was installed
  // in the frame's own window and not about a barrier between origins.
  Json framed = server.page("framed").eval(
      "return [typeof window.tessarinDesktop, typeof window.__tessarinIpc, typeof window.parent.tessarinDesktop]");
  EXPECT_EQ(framed, Json::parse(R"(["undefined","undefined","object"])"));

  // Replaces the plain pop-up page from `start` with one that opens a channel. It must be written
  // before the pop-up is opened, or there would be nothing to wait for.
  box.write_page(server, "popup.html", "popup");
  main().open_popup("popup.html", "width=400,height=300");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  Json popup = server.page("popup").eval(R"(
    return [typeof window.tessarinDesktop, typeof window.__tessarinIpc, typeof window.__qsShellFlags,
            typeof (window.webkit && window.webkit.messageHandlers)];)");
  EXPECT_EQ(popup[0], "undefined");
  EXPECT_EQ(popup[1], "undefined");
  EXPECT_EQ(popup[2], "undefined");
}

TEST_F(Bridge, ArgumentsOfEveryWrongShapeGetTextsAndTheShellCarriesOn) {
  start();
  // Calls the transport directly, past the bridge's own clean-up of arguments. A call that
  // resolves is stored as an array, so it cannot be mistaken for an expected text, and the final
  // `info` call shows that the shell still answers after all of them.
  Json got = main().eval(R"J(
    const ipc = window.__tessarinIpc;
    let deep = []; for (let i = 0; i < 5000; i++) deep = [deep];
    const cases = {
      array: () => ipc.invoke("qs_stat", [1, 2]),
      text: () => ipc.invoke("qs_stat", "path"),
      number: () => ipc.invoke("qs_set_fullscreen", 3),
      nullArgument: () => ipc.invoke("qs_set_fullscreen", null),
      wrongType: () => ipc.invoke("qs_stat", { path: 7 }),
      deep: () => ipc.invoke("qs_stat", { path: deep }),
      huge: () => ipc.invoke("qs_stat", { path: "/" + "x".repeat(16 << 20) }),
      writeWithoutPath: () => ipc.invoke("qs_write_file", new Uint8Array([1])),
      writeLoneSurrogate: () => ipc.invoke("qs_write_file", new Uint8Array([1]), { headers: { "x-qs-path": "/tmp/\ud800" } }),
      writeJson: () => ipc.invoke("qs_write_file", { path: "/tmp/x" }, { headers: { "x-qs-path": "%2Ftmp%2Fx" } }),
      dialogFilters: () => ipc.invoke("qs_open_dialog", { opts: { filters: [{ name: "x" }] } }),
    };
    const out = {};
    for (const [name, f] of Object.entries(cases)) {
      try { out[name] = ["resolved", await f()]; } catch (e) { out[name] = String(e && e.message || e); }
    }
    out.after = (await tessarinDesktop.info()).windowId;
    return out;)J");
  EXPECT_EQ(got["array"], "invalid args for command `qs_stat`: invalid type: sequence, expected a map");
  EXPECT_EQ(got["text"], "invalid args for command `qs_stat`: invalid type: string \"path\", expected a map");
  EXPECT_EQ(got["number"], "invalid args for command `qs_set_fullscreen`: invalid type: integer `3`, expected a map");
  // Null counts as an empty set of arguments, so the complaint is about the missing key; the
  // number 3 in the case above fails earlier because it is no map.
  EXPECT_EQ(got["nullArgument"], "command qs_set_fullscreen missing required key on");
  EXPECT_EQ(got["wrongType"],
            "invalid args `path` for command `qs_stat`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(got["deep"], "invalid args for command `qs_stat`: JSON nested too deeply");
  // A path of 16 MiB gets the ordinary refusal, so it is its permission and not its length that
  // turns it down.
  EXPECT_EQ(got["huge"], "not_allowed: the app can reach only files you opened or saved, or folders you chose");
  EXPECT_EQ(got["writeWithoutPath"], "missing path");
  // Half of a surrogate pair has no UTF-8 form, so such a header is reported just like a missing
  // one.
  EXPECT_EQ(got["writeLoneSurrogate"], "missing path");
  // The path header is valid in this case, which leaves the JSON argument as the thing refused.
  EXPECT_EQ(got["writeJson"], "expected raw bytes");
  EXPECT_EQ(got["dialogFilters"], "invalid args `opts` for command `qs_open_dialog`: missing field `extensions`");
  EXPECT_EQ(got["after"], "main");
}

TEST_F(Bridge, ElementFullscreenMakesTheWindowFullscreen) {
  start();
  // Browsers grant `requestFullscreen` only after a user gesture, so the page gets a button to be
  // clicked for real instead of the snippet making the request itself.
  main().eval(R"(
    const b = document.createElement("button");
    b.id = "go"; b.textContent = "Full screen";
    b.style = "position:fixed;left:0;top:0;width:300px;height:200px";
    b.onclick = () => document.documentElement.requestFullscreen();
    document.body.append(b);
    return null;)");
  // The window id found here is used for the click and for both polls, so the test stops if the
  // window does not appear.
  auto win = wait_for_window("^Fixture$");
  ASSERT_TRUE(win);
  // Coordinates are relative to the window; 100, 100 lies inside the button, which covers 300 by
  // 200 from the top left corner.
  run_command("xdotool mousemove --window " + win->id + " 100 100 click 1");
  // The window manager applies the change in its own time, so the state is polled. A poll that
  // finds no window information counts as not yet.
  EXPECT_TRUE(eventually([&] {
    auto now = window_info(win->id);
    return now && now->fullscreen;
  })) << "the window did not follow the page into fullscreen";
  EXPECT_EQ(main().eval("return !!document.fullscreenElement"), true);
  main().eval("await document.exitFullscreen(); return null");
  EXPECT_TRUE(eventually([&] {
    auto now = window_info(win->id);
    return now && !now->fullscreen;
  }));
}

TEST_F(Bridge, TheFullscreenFollowUpAsksTheShell) {
  start();
  // The transport rejects both calls, so the second change also shows that a failed request does
  // not stop later ones. The short pause lets the rejections settle before the record is read.
  Json got = main().eval(R"(
    const { doc, fire, calls } = await lab({ invoke: () => Promise.reject("ignored") });
    doc.fullscreenElement = {}; fire("fullscreenchange");
    doc.fullscreenElement = null; fire("fullscreenchange");
    await new Promise(r => setTimeout(r, 50));
    return calls.map(c => [c.command, c.argument]);)");
  EXPECT_EQ(got, Json::parse(R"([["qs_set_fullscreen",{"on":true}],["qs_set_fullscreen",{"on":false}]])"));
}

}  // namespace
}  // namespace e2e
