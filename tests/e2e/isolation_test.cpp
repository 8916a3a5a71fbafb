// What a page can reach is what the person handed it: the bridge exists only in the
// application's own documents, links in a granted folder do not lead out of it, and no argument
// freezes the windows or slips a command through.

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

class Isolation : public ShellTest {
 protected:
  static constexpr const char* kWhatIsThere =
      "return {desktop: typeof window.tessarinDesktop, ipc: typeof window.__tessarinIpc, "
      "flags: typeof window.__qsShellFlags}";
};

TEST_F(Isolation, OnlyTheApplicationsOwnDocumentsGetTheBridge) {
  box.write_app(server);
  box.write_page(server, "other-host.html", "other-host");
  const std::string loopback = serve_foreign_page("/probe.html", "loopback");
  ASSERT_TRUE(launch());
  const Json none = Json::parse(R"({"desktop":"undefined","ipc":"undefined","flags":"undefined"})");
  const Json all = Json::parse(R"({"desktop":"object","ipc":"object","flags":"object"})");

  // A blob: document the page made shares its origin: it gets the bridge, and its calls are
  // answered.
  const std::string blob_page =
      "<!doctype html><title>Blob</title><script src=\"tessarin://localhost/driver.js\" data-channel=\"blob\">"
      "</script>";
  main().eval("const url = URL.createObjectURL(new Blob([" + Json(blob_page).dump() +
              "], {type: 'text/html'})); setTimeout(() => { location.href = url; }, 100); return null");
  ASSERT_TRUE(server.wait_for_channel("blob", 20s));
  Page blob = server.page("blob");
  EXPECT_TRUE(blob.eval("return location.href").get<std::string>().starts_with("blob:tessarin://localhost/"));
  EXPECT_EQ(blob.eval(kWhatIsThere), all);
  EXPECT_EQ(blob.eval("return (await tessarinDesktop.info()).windowId"), "main");

  // A page of whatever listens on a loopback port under the application's host name, then the
  // application's own files under another host of the private scheme: neither gets anything.
  struct Destination {
    std::string url, channel;
  };
  const std::vector<Destination> foreign = {
      {loopback, "loopback"},
      {"tessarin://other/other-host.html", "other-host"},
  };
  std::string from = "blob";
  for (const Destination& d : foreign) {
    SCOPED_TRACE(d.url);
    ASSERT_TRUE(navigate(from, d.url, d.channel));
    EXPECT_EQ(server.page(d.channel).eval("return location.href"), d.url);
    EXPECT_EQ(server.page(d.channel).eval(kWhatIsThere), none);
    from = d.channel;
  }
}

TEST_F(Isolation, AKeptTransportCallsNothingOnceAForeignPageTookTheWindow) {
  box.write_app(server);
  box.write_page(server, "popup.html", "popup");
  const std::string loopback = serve_foreign_page("/probe.html", "loopback");
  ASSERT_TRUE(launch());
  main().open_popup("popup.html", "width=400,height=300");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  Page popup = server.page("popup");
  // The pop-up keeps the main page's transport and can use it while that page is shown.
  EXPECT_EQ(popup.eval("window.kept = opener.__tessarinIpc.invoke; return (await kept('qs_info')).windowId"), "main");

  ASSERT_TRUE(navigate("main", loopback, "loopback"));
  const Json outcome = popup.eval(R"(
    const answer = kept("qs_info").then(() => "answered", (e) => "refused: " + e);
    return await Promise.race([answer, new Promise((r) => setTimeout(() => r("no answer"), 3000))]);)");
  EXPECT_NE(outcome, "answered");
}

TEST_F(Isolation, LinksInAGrantedFolderDoNotLeadOutside) {
  const fs::path granted = box.files() / "project";
  box.write(granted / "notes.txt", "mine");
  box.write(box.dir / "outside/secret.txt", "secret");
  fs::create_symlink("/etc/passwd", granted / "passwd");
  fs::create_symlink("/etc", granted / "etc");
  fs::create_symlink("../../outside", granted / "out");
  fs::create_symlink("notes.txt", granted / "alias.txt");
  Json store = {{"files", Json::array()}, {"dirs", {granted.string()}}};
  box.write(box.data_dir() / "grants.json", store.dump());
  box.write_app(server);
  ASSERT_TRUE(launch());

  const Json got = main().eval(R"(
    const d = tessarinDesktop, root = )" +
                               Json(granted.string()).dump() + R"(;
    const code = (p) => p.then(() => "ok", (e) => e.code);
    return {
      alias: new TextDecoder().decode(await d.readFile(root + "/alias.txt")),
      passwd: await code(d.readFile(root + "/passwd")),
      etc: await code(d.listDir(root + "/etc")),
      statOut: await code(d.stat(root + "/out/secret.txt")),
      writeOut: await code(d.writeFile(root + "/out/planted.txt", new TextEncoder().encode("x"))),
      writeEtc: await code(d.writeFile(root + "/etc/planted.conf", new TextEncoder().encode("x"))),
    };)");
  EXPECT_EQ(got, Json::parse(R"({"alias":"mine","passwd":"not_allowed","etc":"not_allowed","statOut":"not_allowed",
                                 "writeOut":"not_allowed","writeEtc":"not_allowed"})"));
  EXPECT_FALSE(fs::exists(box.dir / "outside/planted.txt"));
  EXPECT_FALSE(fs::exists("/etc/planted.conf"));
}

TEST_F(Isolation, HostileArgumentsNeitherFreezeNorSlipThrough) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  const Json got = main().eval(R"(
    const ipc = window.__tessarinIpc;
    const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({error: String(e)}));
    // Hundreds of thousands of members: read in linear time, off the main thread.
    const many = {};
    for (let i = 0; i < 300000; i++) many["k" + i] = i;
    const big = await outcome(ipc.invoke("qs_info", many));
    return {
      nul: await outcome(ipc.invoke("qs_info\0x")),
      huge: await outcome(ipc.invoke("qs_info", {path: "x".repeat(40 << 20)})),
      big: big.ok ? big.ok.windowId : big.error,
    };)",
                               60s);
  EXPECT_EQ(got["nul"], Json::parse(R"({"error":"Command qs_info\ufffdx not found"})"));
  EXPECT_EQ(got["huge"],
            Json::parse(R"({"error":"invalid args for command `qs_info`: the argument is larger than 32 MiB"})"));
  EXPECT_EQ(got["big"], "main");
}

}  // namespace
}  // namespace e2e
